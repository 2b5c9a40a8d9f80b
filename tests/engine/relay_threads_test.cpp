// The relay path's thread plumbing: a companion thread that an exception
// cannot leave joinable, and a call that gives way to the engine's stop.
#include "engine/relay/relay_threads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>

namespace bw {
namespace {

using namespace std::chrono_literals;

TEST(RelayThreads, AnExceptionLeavingTheScopeWindsTheCompanionDownAndJoinsIt) {
  // The shape of a pump: a companion that runs until told to end, and the
  // owner's work failing while it runs. A bare joinable std::thread here
  // would end the process.
  std::atomic<bool> told{false};
  std::atomic<bool> finished{false};
  const auto run = [&] {
    CompanionThread companion(
        [&] {
          while (!told.load()) std::this_thread::sleep_for(1ms);
          std::this_thread::sleep_for(20ms);  // a companion that takes a moment to end
          finished = true;
        },
        [&] { told = true; });
    throw std::bad_alloc();
  };
  EXPECT_THROW(run(), std::bad_alloc);
  EXPECT_TRUE(finished.load());  // joined before the exception went on

  // A wind-down that throws still ends in the join.
  std::atomic<bool> ended{false};
  {
    CompanionThread companion([&] { ended = true; }, [] { throw std::runtime_error("wind-down failed"); });
    companion.join();
    companion.join();  // a second join does nothing
  }
  EXPECT_TRUE(ended.load());
}

// A step that fails by an exception while the engine runs is that failure,
// with or without a stop flag; only a raised stop gives none.
TEST(RelayThreads, AStepThatThrowsIsItsFailureNotAStop) {
  std::atomic<bool> stop{false};
  const std::atomic<bool>* const flags[] = {&stop, nullptr};
  for (const std::atomic<bool>* flag : flags) {
    const auto got = call_unless_stopped<Result<std::string>>(
        flag, []() -> Result<std::string> { throw std::runtime_error("no space left"); });
    ASSERT_TRUE(got.has_value()) << "reported as a stop";
    ASSERT_FALSE(got->has_value());
    EXPECT_EQ(got->error().text, std::string(RELAY_STEP_FAILED) + "no space left");
  }
}

TEST(RelayThreads, ACallGivesWayToTheStopAndRunsInlineWithoutOne) {
  std::atomic<bool> stop{false};
  EXPECT_EQ(call_unless_stopped<int>(&stop, [] { return 7; }), 7);
  EXPECT_EQ(call_unless_stopped<std::string>(nullptr, [] { return std::string("inline"); }), "inline");

  // A job that takes long: the stop ends the wait within the poll, and the
  // job finishes on its own thread afterwards.
  auto release = std::make_shared<std::atomic<bool>>(false);
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::thread raiser([&] {
    std::this_thread::sleep_for(50ms);
    stop = true;
  });
  const auto started = std::chrono::steady_clock::now();
  const auto result = call_unless_stopped<int>(&stop, [release, done] {
    while (!release->load()) std::this_thread::sleep_for(1ms);
    *done = true;
    return 1;
  });
  const auto took = std::chrono::steady_clock::now() - started;
  raiser.join();
  EXPECT_FALSE(result.has_value());
  EXPECT_LT(took, 1s);
  release->store(true);
  for (int i = 0; i < 2000 && !done->load(); ++i) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(done->load());

  // Once raised, nothing is started.
  bool ran = false;
  EXPECT_FALSE(call_unless_stopped<int>(&stop, [&ran] {
                 ran = true;
                 return 0;
               }).has_value());
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace bw
