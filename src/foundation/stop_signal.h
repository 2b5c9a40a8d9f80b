// A stop that a waiting thread notices at once.
//
// The long-lived background threads (the account's heartbeat and code-pairing
// poll, the beacon sender) wait seconds between rounds and must still end
// promptly when stopped. Looking at a flag every few dozen milliseconds
// wakes the thread for nothing, again and again, all day; a thread that waits
// here sleeps through the whole wait and is woken only by the stop.
//
// Threads: every member may be called from any thread. `request` takes the
// lock briefly; `requested` reads an atomic without it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace bw {

class StopSignal {
 public:
  StopSignal() = default;
  StopSignal(const StopSignal&) = delete;
  StopSignal& operator=(const StopSignal&) = delete;

  // Sets the stop (it stays set) and wakes every waiter.
  void request();
  bool requested() const { return stopped_.load(); }

  // Waits `wait` (none for a negative one) unless the stop comes first; true
  // when the stop was requested, before or during the wait.
  bool wait_for(std::chrono::milliseconds wait) const;

 private:
  std::atomic<bool> stopped_{false};
  mutable std::mutex mutex_;
  mutable std::condition_variable wake_;
};

}  // namespace bw
