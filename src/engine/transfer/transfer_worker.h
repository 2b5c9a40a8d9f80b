// A thread that runs steps of a file transfer beside the session's own I/O:
// hashing the bytes, writing them to the part file. Both ends of a transfer
// hash every byte, and done in line with the reads and writes that alone
// took as long as the rest of the transfer put together.
//
// The owner queues tasks; they run one at a time, strictly in the order
// queued. Whatever a task uses (buffers, hash contexts, descriptors) the
// owner keeps alive and leaves alone until the task is done: `wait` for its
// ticket, or `wait_all`. At most `max_queued` tasks wait at once: `queue`
// waits for room, so the memory behind them stays the owner's fixed set of
// buffers and a slow disk slows the session down instead of growing a queue.
// A full queue lets its owner go on once half of it is done, and the thread
// wakes its owner only when what the owner waits for is done: on a busy
// machine every wake-up costs a wait for a processor, so they are kept few.
//
// The thread starts with the first task (an owner that never queues costs
// nothing) and ends when the worker is dropped; tasks still waiting then are
// dropped without running. When no thread can be started, or the thread
// ends by an exception, the owner's own calls run what waits, in order.
//
// Threads: one owner thread calls queue, wait and wait_all; tasks run on the
// worker's thread. One mutex guards the queue; it is never held while a task
// runs.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace bw {

class TransferWorker {
 public:
  explicit TransferWorker(std::size_t max_queued);
  TransferWorker(const TransferWorker&) = delete;
  TransferWorker& operator=(const TransferWorker&) = delete;
  ~TransferWorker();

  // Queues `task`; its ticket. Waits while `max_queued` tasks wait.
  std::uint64_t queue(std::function<void()> task);
  // Waits until the task with this ticket, and every task before it, is done.
  void wait(std::uint64_t ticket);
  // Whether the task with this ticket is done (without waiting).
  bool is_done(std::uint64_t ticket);
  // Waits until every task queued so far is done.
  void wait_all();

 private:
  void run();
  void wait_locked(std::unique_lock<std::mutex>& lock, std::uint64_t ticket);
  // Runs what waits on the owner's thread, from now on (lock held).
  void take_over_locked();

  std::mutex mutex_;
  std::condition_variable work_;       // the thread: a task waits, or stop
  std::condition_variable done_;       // the owner: a task is done, or room
  std::vector<std::function<void()>> ring_;  // task of ticket t at (t - 1) % size
  std::uint64_t queued_count_ = 0;     // tickets handed out
  std::uint64_t done_count_ = 0;       // tasks done, in ticket order
  std::uint64_t owner_wants_ = 0;      // the owner waits until done_count_ reaches this (0: it does not wait)
  bool stop_ = false;
  bool inline_ = false;                // no thread (none started, or it died): the owner runs tasks
  std::atomic<bool> dead_{false};      // the thread ended by an exception
  std::thread thread_;
};

}  // namespace bw
