// The far end of a socket pair in the transfer and clipboard tests: frames
// read on a thread of their own and waited for by predicate.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "transport/connection.h"
#include "transport/socket.h"

namespace bw::test {

// Frames read from the far end of a socket pair, on a thread of their own.
class FarEnd {
 public:
  explicit FarEnd(Socket socket) : conn_(wrap_connection(std::move(socket))) {
    thread_ = std::thread([this] {
      for (;;) {
        auto r = recv_message(conn_);
        if (!r || !r->has_value()) break;
        std::lock_guard lock(mutex_);
        frames_.push_back(std::move(**r));
        changed_.notify_all();
      }
      std::lock_guard lock(mutex_);
      ended_ = true;
      changed_.notify_all();
    });
  }
  ~FarEnd() {
    (void)conn_.socket().shutdown_both();
    thread_.join();
  }
  // Waits until `done` holds for the frames so far (at most `timeout`).
  template <class Pred>
  bool wait(Pred done, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return done(frames_) || ended_; }) &&
           done(frames_);
  }
  std::vector<PeerMessage> frames() {
    std::lock_guard lock(mutex_);
    return frames_;
  }

 private:
  Connection conn_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<PeerMessage> frames_;
  bool ended_ = false;
  std::thread thread_;
};

template <class T>
inline bool has(const std::vector<PeerMessage>& frames) {
  return std::any_of(frames.begin(), frames.end(), [](const PeerMessage& m) { return is<T>(m); });
}

}  // namespace bw::test
