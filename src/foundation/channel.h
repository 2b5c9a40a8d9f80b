// An unbounded channel between threads: any number of senders, one receiver.
//
// `make_channel<T>()` gives a Sender and a Receiver sharing one queue. Senders
// are copyable; the channel is "closed" for the receiver once every sender is
// gone and the queue is empty. Sending never waits; it fails (and the value is
// destroyed) once the receiver is gone. Items still queued when the receiver
// goes away are destroyed then, on the thread that drops the receiver, so an
// item that owns a resource (a tap, a socket) is always released exactly once.
//
// Threads: every member may be called from any thread; one internal lock per
// channel, held only to move an item in or out (never while an item is
// destroyed). A send wakes the receiver after the lock is released.
//
// A waiting receiver blocks at once; it does not spin first. Captured input
// arrives a millisecond or more apart, so a short spin never catches the next
// item, and measured end to end it made input slower (docs/architecture.md,
// "Input latency").
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace bw {

enum class RecvError { Timeout, Closed, Empty };

namespace detail {
template <class T>
struct ChannelCore {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<T> queue;
  std::size_t senders = 0;
  bool receiver_alive = true;
};
}  // namespace detail

template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) { attach(); }
  Sender(const Sender& o) : core_(o.core_) { attach(); }
  Sender(Sender&& o) noexcept : core_(std::move(o.core_)) {}
  Sender& operator=(Sender o) noexcept {
    std::swap(core_, o.core_);
    return *this;
  }
  ~Sender() { reset(); }

  // Queues the value; false (value destroyed) when the receiver is gone or
  // this sender is empty.
  bool send(T value) const {
    if (!core_) return false;
    {
      std::lock_guard lock(core_->mu);
      if (!core_->receiver_alive) return false;
      core_->queue.push_back(std::move(value));
    }
    core_->cv.notify_one();
    return true;
  }

  // Lets go of the channel (what the destructor does); the receiver sees the
  // channel closed once no sender is left.
  void reset() {
    if (!core_) return;
    bool last;
    {
      std::lock_guard lock(core_->mu);
      last = --core_->senders == 0;
    }
    if (last) core_->cv.notify_all();
    core_.reset();
  }

  explicit operator bool() const { return core_ != nullptr; }

 private:
  void attach() {
    if (!core_) return;
    std::lock_guard lock(core_->mu);
    ++core_->senders;
  }
  std::shared_ptr<detail::ChannelCore<T>> core_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      close();
      core_ = std::move(o.core_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { close(); }

  // Waits for the next item; none once the channel is closed and drained.
  std::optional<T> recv() {
    std::unique_lock lock(core_->mu);
    core_->cv.wait(lock, [&] { return !core_->queue.empty() || core_->senders == 0; });
    return take(lock);
  }

  // Waits at most `timeout` for the next item.
  template <class Rep, class Period>
  std::expected<T, RecvError> recv_timeout(std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock lock(core_->mu);
    bool ready = core_->cv.wait_for(lock, timeout, [&] { return !core_->queue.empty() || core_->senders == 0; });
    if (!ready) return std::unexpected(RecvError::Timeout);
    auto item = take(lock);
    if (!item) return std::unexpected(RecvError::Closed);
    return std::move(*item);
  }

  // The next item if one is queued now.
  std::expected<T, RecvError> try_recv() {
    std::unique_lock lock(core_->mu);
    if (core_->queue.empty()) return std::unexpected(core_->senders == 0 ? RecvError::Closed : RecvError::Empty);
    return std::move(*take(lock));
  }

 private:
  std::optional<T> take(std::unique_lock<std::mutex>&) {
    if (core_->queue.empty()) return std::nullopt;
    std::optional<T> item(std::move(core_->queue.front()));
    core_->queue.pop_front();
    return item;
  }
  void close() {
    if (!core_) return;
    std::deque<T> left;
    {
      std::lock_guard lock(core_->mu);
      core_->receiver_alive = false;
      left.swap(core_->queue);
    }
    core_.reset();
    // `left` is destroyed here, outside the lock.
  }
  std::shared_ptr<detail::ChannelCore<T>> core_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel() {
  auto core = std::make_shared<detail::ChannelCore<T>>();
  Sender<T> tx(core);
  Receiver<T> rx(std::move(core));
  return {std::move(tx), std::move(rx)};
}

}  // namespace bw
