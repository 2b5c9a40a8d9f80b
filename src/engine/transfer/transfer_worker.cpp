#include "engine/transfer/transfer_worker.h"

#include <exception>
#include <string>
#include <system_error>
#include <utility>

#include "foundation/engine_log.h"

namespace bw {

TransferWorker::TransferWorker(std::size_t max_queued) : ring_(max_queued == 0 ? 1 : max_queued) {}

TransferWorker::~TransferWorker() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  work_.notify_one();
  if (thread_.joinable()) thread_.join();
}

void TransferWorker::take_over_locked() {
  for (; done_count_ < queued_count_; ++done_count_) {
    auto task = std::move(ring_[done_count_ % ring_.size()]);
    task();
  }
  inline_ = true;
}

std::uint64_t TransferWorker::queue(std::function<void()> task) {
  std::unique_lock lock(mutex_);
  if (queued_count_ - done_count_ >= ring_.size()) {
    owner_wants_ = queued_count_ - ring_.size() / 2;
    done_.wait(lock, [this] { return inline_ || dead_ || done_count_ >= owner_wants_; });
    owner_wants_ = 0;
  }
  if (dead_) take_over_locked();
  if (!inline_ && !thread_.joinable()) {
    try {
      thread_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
      inline_ = true;  // no thread to be had: the owner runs every task
    }
  }
  if (inline_) {
    // Nothing waits: the tasks before this one ran in earlier calls.
    lock.unlock();
    task();
    lock.lock();
    done_count_ = ++queued_count_;
    return queued_count_;
  }
  ring_[queued_count_ % ring_.size()] = std::move(task);
  const std::uint64_t ticket = ++queued_count_;
  lock.unlock();
  work_.notify_one();
  return ticket;
}

void TransferWorker::wait(std::uint64_t ticket) {
  std::unique_lock lock(mutex_);
  wait_locked(lock, ticket);
}

void TransferWorker::wait_locked(std::unique_lock<std::mutex>& lock, std::uint64_t ticket) {
  if (done_count_ < ticket && !dead_) {
    owner_wants_ = ticket;
    done_.wait(lock, [this, ticket] { return done_count_ >= ticket || dead_; });
    owner_wants_ = 0;
  }
  if (dead_) take_over_locked();
}

bool TransferWorker::is_done(std::uint64_t ticket) {
  std::lock_guard lock(mutex_);
  return done_count_ >= ticket;
}

void TransferWorker::wait_all() {
  std::unique_lock lock(mutex_);
  wait_locked(lock, queued_count_);
}

void TransferWorker::run() {
  try {
    std::unique_lock lock(mutex_);
    for (;;) {
      work_.wait(lock, [this] { return stop_ || queued_count_ > done_count_; });
      if (stop_) return;
      auto& task = ring_[done_count_ % ring_.size()];
      lock.unlock();
      task();
      task = nullptr;  // its captures go now, not when the slot is reused
      lock.lock();
      ++done_count_;
      if (owner_wants_ != 0 && done_count_ >= owner_wants_) done_.notify_one();
    }
  } catch (const std::exception& e) {
    elog_append(std::string("transfer worker failed: ") + e.what());
  } catch (...) {
    elog_append("transfer worker failed");
  }
  // The owner runs what is left. A task that threw is run again there; the
  // transfer's own checks (write errors, the digest) then decide its fate.
  try {
    std::lock_guard lock(mutex_);
    dead_ = true;
  } catch (...) {
    dead_ = true;
  }
  done_.notify_all();
}

}  // namespace bw
