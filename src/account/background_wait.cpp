#include "account/background_wait.h"

#include <algorithm>
#include <thread>

namespace bw {

std::chrono::steady_clock::time_point steady_now() { return std::chrono::steady_clock::now(); }

bool stop_requested(const AccountStopFlag& stop) { return stop && stop->load(); }

bool pause_unless_stopped(std::chrono::milliseconds wait, const AccountStopFlag& stop, const AccountSleeper& sleeper) {
  if (stop_requested(stop)) return false;
  if (sleeper) {
    sleeper(wait);
    return !stop_requested(stop);
  }
  constexpr std::chrono::milliseconds kSlice{50};
  const auto deadline = saturating_deadline(steady_now(), wait);
  for (;;) {
    const auto now = steady_now();
    if (now >= deadline) break;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
    std::this_thread::sleep_for(std::clamp(left, std::chrono::milliseconds{1}, kSlice));
    if (stop_requested(stop)) return false;
  }
  return !stop_requested(stop);
}

std::chrono::steady_clock::time_point saturating_deadline(std::chrono::steady_clock::time_point start,
                                                          std::chrono::milliseconds wait) {
  using Clock = std::chrono::steady_clock;
  if (wait.count() <= 0) return start;
  const auto longest = std::chrono::floor<std::chrono::milliseconds>(Clock::duration::max());
  const auto step = std::chrono::duration_cast<Clock::duration>(std::min(wait, longest));
  if (start.time_since_epoch() > Clock::duration::max() - step) return Clock::time_point::max();
  return start + step;
}

}  // namespace bw
