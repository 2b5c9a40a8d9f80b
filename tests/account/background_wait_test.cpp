// Waits of the account's background threads: deadlines never overflow, a
// wait sleeps through without waking to look at its stop, and a stop ends
// even a long wait.
#include "account/background_wait.h"

#include <gtest/gtest.h>

#include <future>
#include <limits>

#include "support/thread_probe.h"

namespace bw {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

TEST(BackgroundWait, DeadlinesSaturateInsteadOfOverflowing) {
  const Clock::time_point start(5s);
  EXPECT_EQ(saturating_deadline(start, 1500ms), start + 1500ms);
  EXPECT_EQ(saturating_deadline(start, -5s), start);
  EXPECT_EQ(saturating_deadline(Clock::time_point::max() - 1s, 1h), Clock::time_point::max());
  const auto longest = std::chrono::milliseconds(std::numeric_limits<std::chrono::milliseconds::rep>::max());
  EXPECT_EQ(saturating_deadline(start, longest), Clock::time_point::max());
  // From before the epoch the longest wait still lands near the end, not past it.
  EXPECT_GT(saturating_deadline(Clock::time_point(-10s), longest), Clock::time_point::max() - 11s);
}

TEST(BackgroundWait, ALongWaitSleepsUntilItsStopWhichEndsItAtOnce) {
  auto stop = std::make_shared<StopSignal>();
  std::promise<long> tid;
  auto waiting = std::async(std::launch::async, [&] {
    tid.set_value(test::current_tid());
    return pause_unless_stopped(24h, stop, {});
  });
  const long waiter = tid.get_future().get();
  ASSERT_TRUE(test::wait_until_sleeping(waiter));
  // Asleep for the whole wait: nothing wakes it to look at the stop.
  EXPECT_LE(test::sleeps_during(waiter, 300ms).value_or(99), 1);
  stop->request();
  ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(waiting.get());

  // Already stopped: no wait at all, and a given sleeper is not called.
  bool slept = false;
  EXPECT_FALSE(pause_unless_stopped(1s, stop, [&](std::chrono::milliseconds) { slept = true; }));
  EXPECT_FALSE(slept);
  // Without a stop a given sleeper decides the wait...
  std::chrono::milliseconds asked{0};
  EXPECT_TRUE(pause_unless_stopped(1s, nullptr, [&](std::chrono::milliseconds w) { asked = w; }));
  EXPECT_EQ(asked, 1s);
  // ... and without either the thread sleeps the wait through in one go.
  const auto before = test::own_thread(test::current_tid());
  EXPECT_TRUE(pause_unless_stopped(300ms, nullptr, {}));
  const auto after = test::own_thread(test::current_tid());
  ASSERT_TRUE(before && after);
  EXPECT_LE(after->voluntary_switches - before->voluntary_switches, 2);
}

}  // namespace
}  // namespace bw
