// The stop that background threads wait on: a waiter sleeps until the stop
// or its deadline, whichever comes first, and is woken by nothing else.
#include "foundation/stop_signal.h"

#include <gtest/gtest.h>

#include <future>
#include <limits>
#include <thread>

#include "support/thread_probe.h"

namespace bw {
namespace {

using namespace std::chrono_literals;

TEST(StopSignal, AStopEndsEveryLongWaitAndNothingElseWakesThem) {
  StopSignal stop;
  std::promise<long> first_tid;
  auto first = std::async(std::launch::async, [&] {
    first_tid.set_value(test::current_tid());
    return stop.wait_for(24h);
  });
  // The longest wait there is waits for the stop alone.
  auto second = std::async(std::launch::async, [&] { return stop.wait_for(std::chrono::milliseconds::max()); });
  const long waiter = first_tid.get_future().get();
  ASSERT_TRUE(test::wait_until_sleeping(waiter));
  EXPECT_LE(test::sleeps_during(waiter, 300ms).value_or(99), 1);
  EXPECT_FALSE(stop.requested());

  stop.request();
  ASSERT_EQ(first.wait_for(10s), std::future_status::ready);
  ASSERT_EQ(second.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(first.get());
  EXPECT_TRUE(second.get());
  // It stays set: later waits end at once.
  EXPECT_TRUE(stop.requested());
  EXPECT_TRUE(stop.wait_for(24h));
}

TEST(StopSignal, WithoutAStopTheWaitRunsOut) {
  StopSignal stop;
  EXPECT_FALSE(stop.wait_for(20ms));
  EXPECT_FALSE(stop.wait_for(0ms));
  EXPECT_FALSE(stop.wait_for(-5s));
  EXPECT_FALSE(stop.requested());
}

}  // namespace
}  // namespace bw
