#include "transport/relay/relay_send_budget.h"

#include <algorithm>

namespace bw {

RelaySendBudget::RelaySendBudget(std::size_t max_bytes)
    : max_(std::max(max_bytes, RELAY_BUDGET_MIN_BYTES)), bytes_(RELAY_BUDGET_MIN_BYTES) {}

bool RelaySendBudget::sent(std::size_t len, Clock::duration waited, Clock::time_point now) {
  if (!open_) {
    open_ = true;
    start_ = now - waited;
    window_bytes_ = 0;
    window_waited_ = {};
  }
  window_bytes_ += len;
  window_waited_ += std::max(waited, Clock::duration::zero());
  if (now - start_ < RELAY_DRAIN_WINDOW) return false;
  const std::uint64_t carried = window_bytes_;
  const double waited_s = std::chrono::duration<double>(window_waited_).count();
  open_ = false;
  if (carried < RELAY_DRAIN_SAMPLE_BYTES) return false;
  // A link that never kept us waiting drains faster than anything measured
  // here: as good as unbounded.
  const double hold_s = std::chrono::duration<double>(RELAY_WAIT_AHEAD).count();
  const double window_s = std::chrono::duration<double>(RELAY_DRAIN_WINDOW).count();
  rate_ = static_cast<double>(carried) / std::max(waited_s, window_s / 1000.0);
  const double target = std::min(rate_ * hold_s, static_cast<double>(max_));
  const std::size_t current = bytes();
  const std::size_t next =
      std::clamp(std::min(static_cast<std::size_t>(target), current * 2), RELAY_BUDGET_MIN_BYTES, max_);
  if (next == current) return false;
  bytes_.store(next, std::memory_order_relaxed);
  return true;
}

}  // namespace bw
