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
    window_waited_ = Clock::duration::zero();
  }
  window_bytes_ += len;
  window_waited_ += waited;
  const Clock::duration elapsed = now - start_;
  // A window also ends once it carried the whole budget's worth: a fast link
  // shows itself in far less than a window, and waiting the window out
  // would hold the first second of every transfer to a small budget.
  if (elapsed < RELAY_DRAIN_WINDOW && window_bytes_ < max_) return false;
  // Only a window in which the link kept the io thread waiting for most of
  // it measures the link. Otherwise what we offered was the limit (a small
  // budget, a pause on our side, a receiver that just caught up), and a rate
  // taken from it would hold the budget at its own size for good: a session
  // slowed once by a pausing reader would stay slow on a fast link. Such a
  // window lets the budget grow.
  const bool link_held_us = window_waited_ * 2 >= elapsed;
  if (window_bytes_ < RELAY_DRAIN_SAMPLE_BYTES) {
    // Too few bytes to tell by themselves. Without waits they are an idle
    // session's heartbeats and tell nothing. With them the link is slow, and
    // the window stays open until it carried a sample (a link below
    // 160 kB/s drains less than one in RELAY_DRAIN_WINDOW: ended there, its
    // windows would never measure it, and a budget grown on a fast link
    // would stay when the link slows), or until RELAY_DRAIN_WINDOW_MAX shows
    // a link so slow that it gets the least budget whatever its exact rate.
    if (!link_held_us) {
      open_ = false;
      return false;
    }
    if (elapsed < RELAY_DRAIN_WINDOW_MAX) return false;
  }
  const std::uint64_t carried = window_bytes_;
  // Wall time, not only the time sends kept us waiting: a link that takes
  // bursts (a window update after a pause) lets some sends go at once, and
  // counting only the waits would take it for a faster one.
  const double elapsed_s = std::chrono::duration<double>(elapsed).count();
  open_ = false;
  const std::size_t current = bytes();
  std::size_t next = current * 2;
  if (link_held_us) {
    const double hold_s = std::chrono::duration<double>(RELAY_WAIT_AHEAD).count();
    rate_ = static_cast<double>(carried) / elapsed_s;
    const double target = std::min(rate_ * hold_s, static_cast<double>(max_));
    next = std::min(static_cast<std::size_t>(target), next);
  }
  next = std::clamp(next, RELAY_BUDGET_MIN_BYTES, max_);
  if (next == current) return false;
  bytes_.store(next, std::memory_order_relaxed);
  return true;
}

}  // namespace bw
