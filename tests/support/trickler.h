// A peer that sends its bytes one at a time with a gap between them, as a
// slow or hostile host would, on a thread of its own. It stops at the end of
// its bytes, at a failed write (the other end closed) or when destroyed.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "transport/socket.h"

namespace bw::test {

class Trickler {
 public:
  Trickler(Socket socket, std::vector<std::uint8_t> bytes, std::chrono::milliseconds gap)
      : socket_(std::move(socket)), bytes_(std::move(bytes)), gap_(gap), thread_([this] { run(); }) {}
  ~Trickler() {
    stop_ = true;
    thread_.join();
  }
  Trickler(const Trickler&) = delete;
  Trickler& operator=(const Trickler&) = delete;

  // Bytes written so far.
  std::size_t sent() const { return sent_.load(); }
  bool finished() const { return sent_.load() == bytes_.size(); }

 private:
  void run() {
    for (std::size_t i = 0; i < bytes_.size() && !stop_; ++i) {
      if (i > 0) {
        // Sleep in small steps so a destroyed trickler ends promptly.
        const auto until = std::chrono::steady_clock::now() + gap_;
        while (!stop_ && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (stop_) break;
      }
      if (!socket_.write_all({&bytes_[i], 1})) break;
      sent_.store(i + 1);
    }
  }

  Socket socket_;
  std::vector<std::uint8_t> bytes_;
  std::chrono::milliseconds gap_;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> sent_{0};
  std::thread thread_;
};

}  // namespace bw::test
