// Waits of the account's background threads: deadlines never overflow, and
// a set stop flag ends even a long wait.
#include "account/background_wait.h"

#include <gtest/gtest.h>

#include <future>
#include <limits>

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

TEST(BackgroundWait, AStopFlagEndsALongWait) {
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto waiting = std::async(std::launch::async, [&] { return pause_unless_stopped(24h, stop, {}); });
  stop->store(true);
  EXPECT_FALSE(waiting.get());
  // Already set: no wait at all, and a given sleeper is not called.
  bool slept = false;
  EXPECT_FALSE(pause_unless_stopped(1s, stop, [&](std::chrono::milliseconds) { slept = true; }));
  EXPECT_FALSE(slept);
  // Without a flag a given sleeper decides the wait.
  std::chrono::milliseconds asked{0};
  EXPECT_TRUE(pause_unless_stopped(1s, nullptr, [&](std::chrono::milliseconds w) { asked = w; }));
  EXPECT_EQ(asked, 1s);
}

}  // namespace
}  // namespace bw
