// How much of our data may wait on its way to the relay, in time rather than
// in bytes: a message written behind a file (a heartbeat, an input event)
// waits for everything ahead of it, so on a slow link every byte ahead
// delays it and on a fast one large buffers keep the link busy.
//
// The io thread tells the budget of every Data item it has sent and how long
// the send kept it waiting; over windows of RELAY_DRAIN_WINDOW it takes the
// rate the link drains at (bytes per second, from the first send's start)
// and allows RELAY_WAIT_AHEAD of that rate at each stage that holds our data
// (the outbound queue, the socket's unsent bytes; the pump's local
// connection grows only for a budget of a fast link).
//
// RELAY_WAIT_AHEAD is short: the bytes in flight are TCP's, and the stages
// need only keep the socket fed, which our threads do within microseconds.
// What the stages hold when the link slows drains at the slower rate: with a
// fifth of a second per stage, a link that fell from 1 MB/s to 100 kB/s
// held four seconds and more of data ahead of the next heartbeat, and the
// session could end. At a fiftieth, every stage of a link up to about
// 1 MB/s stays at or near its least (RELAY_BUDGET_MIN_BYTES), so a tenfold
// drop leaves about as much waiting as a link that was always slow.
//
// A window that carried less than RELAY_DRAIN_SAMPLE_BYTES
// without waiting tells nothing (an idle session's heartbeats) and leaves
// the budget as it was; one that waited stays open until it carried that
// much, or for RELAY_DRAIN_WINDOW_MAX at most.
//
// Only a window in which sends kept the io thread waiting for at least half
// of it measures the link; any other window shows the link took all it was
// given, and the budget grows.
//
// A window ends after RELAY_DRAIN_WINDOW, or sooner once it carried the
// most the budget reaches.
//
// The budget starts at its least and at most doubles per window: the first
// sends of a transfer go into empty buffers at once, and a rate taken from
// them would fill every stage with seconds of data for a slow link before
// the next window corrects it. It falls to a lower rate at once.
//
// One thread (the io thread) calls sent(); bytes() may be read from any
// thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace bw {

inline constexpr std::chrono::milliseconds RELAY_DRAIN_WINDOW{200};
inline constexpr std::chrono::seconds RELAY_DRAIN_WINDOW_MAX{2};
inline constexpr std::chrono::milliseconds RELAY_WAIT_AHEAD{20};
inline constexpr std::size_t RELAY_DRAIN_SAMPLE_BYTES = 32 * 1024;
// The least any stage is given: one relay record of 16 KiB and its overhead
// fits, so the stages never cut the stream into smaller pieces.
inline constexpr std::size_t RELAY_BUDGET_MIN_BYTES = 16 * 1024 + 64;

class RelaySendBudget {
 public:
  using Clock = std::chrono::steady_clock;

  // `max_bytes`: the most the budget reaches (RELAY_BUDGET_MIN_BYTES at least).
  explicit RelaySendBudget(std::size_t max_bytes);

  // A Data item of `len` bytes was sent; the send kept the io thread waiting for
  // `waited`, and ended at `now`. True when the budget changed.
  bool sent(std::size_t len, Clock::duration waited, Clock::time_point now);

  // Bytes each stage may hold now.
  std::size_t bytes() const { return bytes_.load(std::memory_order_relaxed); }
  // The last rate measured, bytes per second; 0 before the first.
  double drain_rate() const { return rate_; }

 private:
  std::size_t max_;
  std::atomic<std::size_t> bytes_;
  double rate_ = 0;
  bool open_ = false;
  Clock::time_point start_{};
  std::uint64_t window_bytes_ = 0;
  Clock::duration window_waited_{};
};

}  // namespace bw
