// The inbound connections that wait for their first frame.
//
// The listener admits every accepted connection into the room before its
// session thread starts; the session leaves it once its first frame is in
// (or it ends). When `capacity` connections already wait, the one that has
// waited longest is shut down to make room for the newcomer: its session
// sees the end of its stream at once and ends without a log line of its own.
// A connection whose first frame may already be here is passed over: one
// with bytes in its socket not yet read, or one whose session is reading its
// first bytes (FirstFrameSlot::set_reading), so that a real peer whose Auth
// arrived just before a burst is not the one shut down.
// So a flood of idle or trickling connections cannot keep a real peer out;
// it would have to fill every place in the moment a real peer needs to send
// its Auth. Threads and descriptors stay bounded: at most `capacity`
// connections wait, and at most `capacity` more that were shut down and whose
// sessions have not yet ended; with both full, the newcomer is closed
// instead.
//
// Threads: admit is called by the listener; slots are released by session
// threads; one lock guards the room, held briefly (a shutdown is one
// system call). The room keeps a second handle of every waiting socket, so
// it never shuts down a descriptor a session has already closed.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>

#include "transport/socket.h"

namespace bw {

class FirstFrameRoom;

// One connection's place in the room, held by its session thread until the
// first frame is in. Move-only; an empty slot (no room) belongs to nobody.
class FirstFrameSlot {
 public:
  FirstFrameSlot() = default;
  FirstFrameSlot(std::shared_ptr<FirstFrameRoom> room, std::uint64_t id) : room_(std::move(room)), id_(id) {}
  FirstFrameSlot(FirstFrameSlot&& other) noexcept : room_(std::move(other.room_)), id_(other.id_) {}
  FirstFrameSlot& operator=(FirstFrameSlot&&) = delete;
  FirstFrameSlot(const FirstFrameSlot&) = delete;
  FirstFrameSlot& operator=(const FirstFrameSlot&) = delete;
  ~FirstFrameSlot() { (void)release(); }

  // Leaves the room. False when the listener had shut this connection down
  // to make room (the session then ends silently); true otherwise, also for
  // an empty slot. Later calls return true.
  bool release();
  // The listener shut this connection down to make room.
  bool evicted() const;
  // While on, the connection is not shut down to make room: its session is
  // taking in bytes that may be its whole first frame.
  void set_reading(bool on);

 private:
  std::shared_ptr<FirstFrameRoom> room_;
  std::uint64_t id_ = 0;
};

class FirstFrameRoom : public std::enable_shared_from_this<FirstFrameRoom> {
 public:
  // `counter`, when given, is kept equal to the number of connections whose
  // sessions still wait for a first frame, evicted ones included.
  static std::shared_ptr<FirstFrameRoom> make(std::size_t capacity, std::atomic<std::size_t>* counter = nullptr);

  struct Admission {
    // The newcomer's place; none when it must be closed (the room and its
    // wind-down are both full, or no waiting connection can be shut down).
    std::optional<FirstFrameSlot> slot;
    // The peer address of the connection shut down to make room, if any.
    std::optional<std::string> evicted;
  };
  Admission admit(const Socket& socket, std::string peer_addr);

  std::size_t capacity() const { return capacity_; }
  // Connections waiting now (not counting evicted ones).
  std::size_t waiting() const;

 private:
  friend class FirstFrameSlot;
  FirstFrameRoom(std::size_t capacity, std::atomic<std::size_t>* counter)
      : capacity_(capacity == 0 ? 1 : capacity), counter_(counter) {}
  bool leave(std::uint64_t id);
  bool was_evicted(std::uint64_t id) const;
  void set_reading(std::uint64_t id, bool on);
  void count();

  struct Waiting {
    std::uint64_t id;
    Socket handle;  // a second handle, to shut the connection down (none when no descriptor was free)
    std::string peer_addr;
    bool reading = false;
  };

  const std::size_t capacity_;
  std::atomic<std::size_t>* const counter_;
  mutable std::mutex mutex_;
  std::deque<Waiting> waiting_;               // oldest first
  std::unordered_set<std::uint64_t> evicted_;  // shut down, session not yet gone
  std::uint64_t next_id_ = 1;
};

}  // namespace bw
