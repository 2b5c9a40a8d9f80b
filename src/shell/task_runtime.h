// The asynchronous task runtime the shell offers its commands: tasks (the
// task commands run in them) and a blocking pool for their slow work.
//
// A task is a detached unit of work on one of the runtime's worker threads.
// A task awaits slow work with run_blocking: the job runs on a thread of the
// blocking pool while the task's worker waits for it. A job that throws, or
// that the runtime can no longer run (it is shutting down), "could not
// complete": run_blocking then gives the runtime's description of that
// failure instead of a value, and the caller adds its own prefix.
//
// ThreadTaskRuntime is the toolkit-free implementation every shell adapter
// uses: two pools of plain threads made on demand up to a bound (work beyond
// it waits in a queue), kept until the runtime goes away. Its destructor lets
// running work finish and joins every thread; work still queued is dropped
// (a waiting run_blocking then reports it as cancelled).
//
// Threads: spawn and run_blocking may be called from any thread, run_blocking
// from inside a task. Every piece of work runs with all exceptions caught.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <expected>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace bw {

class TaskRuntime {
 public:
  virtual ~TaskRuntime() = default;
  // Starts a detached task. False when the runtime no longer takes work.
  virtual bool spawn(std::function<void()> task) = 0;
  // Queues a job on the blocking pool. False when the runtime no longer takes work.
  virtual bool spawn_blocking(std::function<void()> job) = 0;
};

// The description of a job that could not complete.
using JobFailure = std::string;

template <class T>
using JobResult = std::expected<T, JobFailure>;

// Runs `job` on the blocking pool and waits for it.
template <class T>
JobResult<T> run_blocking(TaskRuntime& runtime, std::function<T()> job) {
  auto promise = std::make_shared<std::promise<T>>();
  std::future<T> future = promise->get_future();
  const bool queued = runtime.spawn_blocking([promise, job = std::move(job)]() mutable {
    try {
      promise->set_value(job());
    } catch (...) {
      promise->set_exception(std::current_exception());
    }
  });
  if (!queued) return std::unexpected(JobFailure("job cancelled: the task runtime is shutting down"));
  try {
    return future.get();
  } catch (const std::future_error&) {
    return std::unexpected(JobFailure("job cancelled before it ran"));
  } catch (const std::exception& e) {
    return std::unexpected(JobFailure(std::string("job failed: ") + e.what()));
  } catch (...) {
    return std::unexpected(JobFailure("job failed with an unknown exception"));
  }
}

// A pool of plain threads, made on demand up to `max_threads`; each thread is
// named `name` (at most THREAD_NAME_MAX bytes kept), as are its log lines.
class ThreadPool {
 public:
  ThreadPool(std::string name, std::size_t max_threads);
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  bool submit(std::function<void()> work);
  // Stops taking work, drops what is queued, waits for running work.
  void shutdown();

 private:
  // Shared with the threads, so that a thread left running after the pool
  // (work that dropped the last holder of the pool) touches nothing freed.
  struct Shared {
    std::string name;
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::function<void()>> queue;
    std::size_t idle = 0;
    bool stopping = false;
  };
  static void worker(std::shared_ptr<Shared> shared);

  const std::size_t max_threads_;
  std::shared_ptr<Shared> shared_;
  std::vector<std::thread> threads_;  // guarded by shared_->mutex
};

struct TaskRuntimeOptions {
  std::size_t max_workers = 64;
  std::size_t max_blocking = 128;
};

class ThreadTaskRuntime final : public TaskRuntime {
 public:
  explicit ThreadTaskRuntime(TaskRuntimeOptions options = {});
  ~ThreadTaskRuntime() override;

  bool spawn(std::function<void()> task) override;
  bool spawn_blocking(std::function<void()> job) override;

 private:
  // Declared so that the workers go first: a task waiting on a job is
  // released by the blocking pool's shutdown (its job is dropped).
  ThreadPool blocking_;
  ThreadPool workers_;
};

}  // namespace bw
