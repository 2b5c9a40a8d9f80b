#include "shell/task_runtime.h"

#include "foundation/engine_log.h"

namespace bw {

ThreadPool::ThreadPool(std::string name, std::size_t max_threads)
    : name_(std::move(name)), max_threads_(max_threads == 0 ? 1 : max_threads) {}

ThreadPool::~ThreadPool() { shutdown(); }

bool ThreadPool::submit(std::function<void()> work) {
  std::lock_guard lock(mutex_);
  if (stopping_) return false;
  queue_.push_back(std::move(work));
  // Every queued piece of work has an idle thread of its own, or a new one.
  if (queue_.size() > idle_ && threads_.size() < max_threads_) {
    try {
      threads_.emplace_back([this] { worker(); });
    } catch (const std::system_error&) {
      // No new thread: the work waits for one of the threads there are.
      if (threads_.empty()) {
        queue_.pop_back();
        return false;
      }
    }
  }
  wake_.notify_one();
  return true;
}

void ThreadPool::shutdown() {
  std::vector<std::thread> threads;
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    dropped.swap(queue_);
    threads.swap(threads_);
  }
  wake_.notify_all();
  dropped.clear();  // outside the lock: dropping a job breaks its promise
  for (auto& t : threads) {
    if (t.joinable()) t.join();
  }
}

void ThreadPool::worker() {
  for (;;) {
    std::function<void()> work;
    {
      std::unique_lock lock(mutex_);
      ++idle_;
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      --idle_;
      if (queue_.empty()) return;  // stopping
      work = std::move(queue_.front());
      queue_.pop_front();
    }
    try {
      work();
    } catch (const std::exception& e) {
      elog_append(name_ + " thread: work failed: " + e.what());
    } catch (...) {
      elog_append(name_ + " thread: work failed with an unknown exception");
    }
  }
}

ThreadTaskRuntime::ThreadTaskRuntime(TaskRuntimeOptions options)
    : blocking_("blocking pool", options.max_blocking), workers_("task", options.max_workers) {}

ThreadTaskRuntime::~ThreadTaskRuntime() {
  // Queued jobs are dropped first, so no task waits for a job that will never run.
  blocking_.shutdown();
  workers_.shutdown();
}

bool ThreadTaskRuntime::spawn(std::function<void()> task) { return workers_.submit(std::move(task)); }

bool ThreadTaskRuntime::spawn_blocking(std::function<void()> job) { return blocking_.submit(std::move(job)); }

}  // namespace bw
