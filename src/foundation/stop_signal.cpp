#include "foundation/stop_signal.h"

namespace bw {

void StopSignal::request() {
  {
    // Set under the lock: a waiter between its look at the flag and its
    // sleep cannot miss the wake-up.
    std::lock_guard lock(mutex_);
    stopped_.store(true);
  }
  wake_.notify_all();
}

bool StopSignal::wait_for(std::chrono::milliseconds wait) const {
  using Clock = std::chrono::steady_clock;
  if (requested()) return true;
  if (wait.count() <= 0) return false;
  // A deadline past the clock's end waits for the stop alone.
  const auto now = Clock::now();
  const auto longest = std::chrono::floor<std::chrono::milliseconds>(Clock::time_point::max() - now);
  const Clock::time_point deadline =
      wait >= longest ? Clock::time_point::max() : now + std::chrono::duration_cast<Clock::duration>(wait);
  std::unique_lock lock(mutex_);
  if (deadline == Clock::time_point::max()) {
    wake_.wait(lock, [this] { return stopped_.load(); });
    return true;
  }
  return wake_.wait_until(lock, deadline, [this] { return stopped_.load(); });
}

}  // namespace bw
