/*
 * Keeps the room's bookkeeping under one mutex: admit appends each newcomer to a deque and, when
 * the deque is full, shuts down the oldest entry that can be spared and moves its id into the
 * evicted set. Slots reach the room by id through leave, was_evicted and set_reading. Every change
 * that admits or removes an entry ends with count, which mirrors waiting plus evicted into the
 * optional counter.
 */
#include "engine/inbound_waiting.h"

#include <sys/socket.h>

#include <algorithm>

namespace bw {

namespace {

// Bytes have arrived on the connection that nobody has read yet.
bool waiting_bytes_unread(const Socket& handle) {
  // MSG_PEEK leaves the byte for the session to read, and MSG_DONTWAIT keeps the listener from
  // blocking while it holds the room's lock; both 0 (peer closed) and -1 (nothing yet) count as no
  // unread bytes.
  std::uint8_t byte = 0;
  return ::recv(handle.fd(), &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
}

}  // namespace

bool FirstFrameSlot::release() {
  // Resetting room_ afterwards makes later calls, including the destructor's, take this branch and
  // return true.
  if (!room_) return true;
  const bool kept = room_->leave(id_);
  room_.reset();
  return kept;
}

bool FirstFrameSlot::evicted() const { return room_ && room_->was_evicted(id_); }

void FirstFrameSlot::set_reading(bool on) {
  if (room_) room_->set_reading(id_, on);
}

std::shared_ptr<FirstFrameRoom> FirstFrameRoom::make(std::size_t capacity, std::atomic<std::size_t>* counter) {
  return std::shared_ptr<FirstFrameRoom>(new FirstFrameRoom(capacity, counter));
}

FirstFrameRoom::Admission FirstFrameRoom::admit(const Socket& socket, std::string peer_addr) {
  Admission out;
  // Without a descriptor to spare for the second handle the connection still
  // waits; it just cannot be made to leave early.
  auto handle = socket.try_clone();
  std::optional<Waiting> gone;
  {
    std::lock_guard lock(mutex_);
    // Example with capacity 2: A is reading and B is idle when C arrives; B is shut down, waiting
    // becomes A, C, evicted becomes {B}, and the counter reads 3.
    if (waiting_.size() >= capacity_) {
      // With the evicted set also full, the newcomer gets no slot, so at most twice the capacity
      // of sessions wait at once.
      if (evicted_.size() >= capacity_) return out;
      // The front of the deque is the oldest, so the first match is the longest-waiting connection
      // that can be spared; an entry without a second handle cannot be shut down and is skipped.
      const auto oldest = std::find_if(waiting_.begin(), waiting_.end(), [](const Waiting& w) {
        return w.handle.valid() && !w.reading && !waiting_bytes_unread(w.handle);
      });
      if (oldest == waiting_.end()) return out;
      gone.emplace(std::move(*oldest));
      waiting_.erase(oldest);
      (void)gone->handle.shutdown_both();
      evicted_.insert(gone->id);
      out.evicted = gone->peer_addr;
    }
    const std::uint64_t id = next_id_++;
    waiting_.push_back(Waiting{id, handle ? std::move(*handle) : Socket(), std::move(peer_addr)});
    out.slot.emplace(shared_from_this(), id);
    count();
  }
  return out;  // `gone` closes its handle here, outside the lock
}

std::size_t FirstFrameRoom::waiting() const {
  std::lock_guard lock(mutex_);
  return waiting_.size();
}

bool FirstFrameRoom::leave(std::uint64_t id) {
  std::optional<Waiting> left;
  bool kept = true;
  {
    std::lock_guard lock(mutex_);
    // An evicted id is no longer in the deque, so only the set needs erasing; release reports it
    // as false.
    if (evicted_.erase(id) > 0) {
      kept = false;
    } else {
      const auto it = std::find_if(waiting_.begin(), waiting_.end(), [id](const Waiting& w) { return w.id == id; });
      if (it != waiting_.end()) {
        left.emplace(std::move(*it));
        waiting_.erase(it);
      }
    }
    count();
  }
  return kept;
}

bool FirstFrameRoom::was_evicted(std::uint64_t id) const {
  std::lock_guard lock(mutex_);
  return evicted_.contains(id);
}

void FirstFrameRoom::set_reading(std::uint64_t id, bool on) {
  std::lock_guard lock(mutex_);
  const auto it = std::find_if(waiting_.begin(), waiting_.end(), [id](const Waiting& w) { return w.id == id; });
  if (it != waiting_.end()) it->reading = on;
}

void FirstFrameRoom::count() {
  if (counter_ != nullptr) counter_->store(waiting_.size() + evicted_.size());
}

}  // namespace bw
