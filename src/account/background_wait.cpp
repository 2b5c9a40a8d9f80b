/*
 * Waits that a stop signal or a test sleeper can end, plus deadline arithmetic that saturates.
 * pause_unless_stopped chooses how to wait from what the caller hands in.
 */
#include "account/background_wait.h"

#include <algorithm>
#include <thread>

namespace bw {

std::chrono::steady_clock::time_point steady_now() { return std::chrono::steady_clock::now(); }

bool stop_requested(const AccountStopFlag& stop) { return stop && stop->requested(); }

bool pause_unless_stopped(std::chrono::milliseconds wait, const AccountStopFlag& stop, const AccountSleeper& sleeper) {
  if (stop_requested(stop)) return false;
  if (sleeper) {
    sleeper(wait);
    return !stop_requested(stop);
  }
  // wait_for's result is negated, so a stop during the wait gives false here.
  if (stop) return !stop->wait_for(wait);
  // Nothing can end this wait early: one sleep, one wake-up.
  std::this_thread::sleep_until(saturating_deadline(steady_now(), wait));
  return true;
}

std::chrono::steady_clock::time_point saturating_deadline(std::chrono::steady_clock::time_point start,
                                                          std::chrono::milliseconds wait) {
  using Clock = std::chrono::steady_clock;
  if (wait.count() <= 0) return start;
  // Capping the wait at the largest whole-millisecond clock duration keeps the cast from
  // overflowing. The check below then gives the clock's end instead of wrapping past it.
  const auto longest = std::chrono::floor<std::chrono::milliseconds>(Clock::duration::max());
  const auto step = std::chrono::duration_cast<Clock::duration>(std::min(wait, longest));
  if (start.time_since_epoch() > Clock::duration::max() - step) return Clock::time_point::max();
  return start + step;
}

}  // namespace bw
