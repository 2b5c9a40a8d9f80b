// The outbound side of a relay connection: what callers queue for the io
// thread. Bounded twice, by RELAY_OUTBOUND_CAPACITY items and by
// RELAY_OUTBOUND_BYTE_LIMIT bytes of data waiting, so a slow relay pushes
// back on the senders instead of growing memory. Queuing never waits.
//
// Threads: any number of senders and one consumer (the io thread), at once;
// one lock guards the items, the byte count is atomic. The wake callback is
// called after an item is queued, outside the lock.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "foundation/error.h"
#include "foundation/json.h"
#include "transport/relay/relay_event.h"

namespace bw {

// Items the outbound queue holds at most.
inline constexpr std::size_t RELAY_OUTBOUND_CAPACITY = 512;
// Bytes of queued Data items at most (not yet taken by the io thread; a
// single item larger than this is let into an otherwise empty budget). Kept
// small: whatever the engine writes behind a file's records (a heartbeat, an
// input event) waits behind all of them, and on a link of 1 MB/s every
// 256 KiB is a quarter of a second. A fast link is kept busy all the same,
// since senders wait for room (wait_for_room) rather than for a fixed pause.
// A relay connection lowers it further to what its link drains in a
// fiftieth of a second (set_byte_limit, RelaySendBudget): 20 kB at 1 MB/s,
// and never below one record.
inline constexpr std::uint64_t RELAY_OUTBOUND_BYTE_LIMIT = 262'144;
// Sent buffers kept for reuse (about what a sender refills after one of its
// retry pauses at full speed), and the largest one kept.
inline constexpr std::size_t RELAY_SPARE_BUFFERS = 64;
inline constexpr std::size_t RELAY_SPARE_BUFFER_MAX_BYTES = 64 * 1024;

class RelayOutboundQueue {
 public:
  explicit RelayOutboundQueue(std::function<void()> wake = {}) : wake_(std::move(wake)) {}

  // --- senders ---
  // WouldBlock "relay outbound queue full" when the bytes would pass the
  // budget or the queue holds its capacity; BrokenPipe "relay connection is
  // gone" once the consumer has ended. On failure the byte count is as before.
  Status try_send_data(std::span<const std::uint8_t> bytes);
  // The same, taking the caller's buffer instead of a copy: on success
  // `bytes` is moved into the queue (and left empty), on failure it is left
  // as it was so the caller can offer it again.
  Status try_send_owned_data(std::vector<std::uint8_t>& bytes);
  Status try_send_signal(JsonValue payload);
  // Queues Close even when the queue is full, so that a close request is
  // never lost; ignored once the consumer has ended.
  void push_close();
  // The owner has let go: the consumer ends once the queue is empty.
  void mark_owner_gone();
  // A buffer a sent message left behind, to build the next message in
  // (its size and contents are left over: resize it); empty when there is
  // none. Reusing them spares the allocator and keeps the memory warm.
  std::vector<std::uint8_t> spare_buffer();
  // Waits until a Data item of `len` bytes would fit (by bytes and by
  // items), the consumer has ended, or `limit` has passed, whichever is
  // first; true when it would fit. Nothing is reserved: the sender still
  // tries, and may find the room taken by another sender.
  bool wait_for_room(std::uint64_t len, std::chrono::milliseconds limit);
  // The byte budget from now on (RELAY_OUTBOUND_BYTE_LIMIT at first). Data
  // already queued stays; a raised budget wakes senders waiting for room.
  void set_byte_limit(std::uint64_t bytes);
  std::uint64_t byte_limit() const { return byte_limit_.load(); }

  // --- the consumer ---
  struct Taken {
    std::optional<RelayOutbound> item;  // none: the queue is empty
    bool owner_gone = false;
  };
  // The next item without waiting; a Data item's bytes leave the count.
  Taken take();
  // The consumer has ended: items still queued are dropped, later sends fail.
  void end();
  // Keeps a sent Data item's buffer for spare_buffer (up to
  // RELAY_SPARE_BUFFERS of them, none larger than RELAY_SPARE_BUFFER_MAX_BYTES).
  void recycle(std::vector<std::uint8_t> bytes);

  std::uint64_t queued_bytes() const { return queued_bytes_.load(); }

 private:
  enum class Push { Ok, Full, Gone };
  // Moves `item` into the queue only when the outcome is Ok.
  Push push(RelayOutbound& item, bool bounded);
  // Takes `len` bytes of the byte budget; false (nothing taken) past it.
  bool reserve_bytes(std::uint64_t len);
  // Queues a Data item whose bytes were reserved; gives the reservation
  // back when it is refused.
  Status push_reserved(RelayOutbound& item, std::uint64_t len);

  std::function<void()> wake_;
  mutable std::mutex mu_;
  std::condition_variable room_;  // told when the consumer takes an item or ends
  std::deque<RelayOutbound> items_;
  std::vector<std::vector<std::uint8_t>> spare_;
  bool consumer_ended_ = false;
  bool owner_gone_ = false;
  std::atomic<std::uint64_t> queued_bytes_{0};
  std::atomic<std::uint64_t> byte_limit_{RELAY_OUTBOUND_BYTE_LIMIT};
};

}  // namespace bw
