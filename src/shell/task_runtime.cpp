#include "shell/task_runtime.h"

#include "foundation/engine_log.h"
#include "foundation/system_calls.h"

namespace bw {

ThreadPool::ThreadPool(std::string name, std::size_t max_threads)
    : max_threads_(max_threads == 0 ? 1 : max_threads), shared_(std::make_shared<Shared>()) {
  shared_->name = std::move(name);
}

ThreadPool::~ThreadPool() { shutdown(); }

bool ThreadPool::submit(std::function<void()> work) {
  std::lock_guard lock(shared_->mutex);
  if (shared_->stopping) return false;
  shared_->queue.push_back(std::move(work));
  // Every queued piece of work has an idle thread of its own, or a new one.
  if (shared_->queue.size() > shared_->idle && threads_.size() < max_threads_) {
    try {
      threads_.emplace_back(worker, shared_);
    } catch (const std::system_error&) {
      // No new thread: the work waits for one of the threads there are.
      if (threads_.empty()) {
        shared_->queue.pop_back();
        return false;
      }
    }
  }
  shared_->wake.notify_one();
  return true;
}

void ThreadPool::shutdown() {
  std::vector<std::thread> threads;
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(shared_->mutex);
    shared_->stopping = true;
    dropped.swap(shared_->queue);
    threads.swap(threads_);
  }
  shared_->wake.notify_all();
  dropped.clear();  // outside the lock: dropping a job breaks its promise
  for (auto& t : threads) {
    // The last holder of the pool may be work on one of its own threads.
    if (t.get_id() == std::this_thread::get_id()) t.detach();
    else if (t.joinable()) t.join();
  }
}

void ThreadPool::worker(std::shared_ptr<Shared> shared) {
  (void)set_thread_name(shared->name);
  for (;;) {
    std::function<void()> work;
    {
      std::unique_lock lock(shared->mutex);
      ++shared->idle;
      shared->wake.wait(lock, [&] { return shared->stopping || !shared->queue.empty(); });
      --shared->idle;
      if (shared->queue.empty()) return;  // stopping
      work = std::move(shared->queue.front());
      shared->queue.pop_front();
    }
    try {
      work();
      work = nullptr;
    } catch (const std::exception& e) {
      elog_append(shared->name + " thread: work failed: " + e.what());
    } catch (...) {
      elog_append(shared->name + " thread: work failed with an unknown exception");
    }
  }
}

ThreadTaskRuntime::ThreadTaskRuntime(TaskRuntimeOptions options)
    : blocking_("blocking pool", options.max_blocking), workers_("task worker", options.max_workers) {}

ThreadTaskRuntime::~ThreadTaskRuntime() {
  // Queued jobs are dropped first, so no task waits for a job that will never run.
  blocking_.shutdown();
  workers_.shutdown();
}

bool ThreadTaskRuntime::spawn(std::function<void()> task) { return workers_.submit(std::move(task)); }

bool ThreadTaskRuntime::spawn_blocking(std::function<void()> job) { return blocking_.submit(std::move(job)); }

}  // namespace bw
