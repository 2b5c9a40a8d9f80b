#include "engine/transfer/bulk_worker.h"

#include <exception>
#include <utility>

#include "engine/transfer/file_send.h"
#include "foundation/engine_log.h"

namespace bw {

using namespace std::chrono_literals;

QueueResult BulkJobQueue::try_send(BulkJob& job) {
  {
    std::lock_guard lock(mutex_);
    if (worker_gone_) return QueueResult::Gone;
    if (jobs_.size() >= BULK_QUEUE_CAPACITY) return QueueResult::Full;
    jobs_.emplace_back(std::move(job));
  }
  ready_.notify_one();
  return QueueResult::Queued;
}

std::optional<BulkJob> BulkJobQueue::recv_timeout(std::chrono::milliseconds wait) {
  std::unique_lock lock(mutex_);
  ready_.wait_for(lock, wait, [this] { return !jobs_.empty() || closed_; });
  if (jobs_.empty()) return std::nullopt;
  BulkJob job = std::move(jobs_.front());
  jobs_.pop_front();
  return job;
}

void BulkJobQueue::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  ready_.notify_all();
}

bool BulkJobQueue::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

void BulkJobQueue::worker_gone() {
  std::deque<BulkJob> dropped;
  std::lock_guard lock(mutex_);
  worker_gone_ = true;
  dropped.swap(jobs_);
}

Status bulk_send_frame(const std::atomic<bool>& stop, SharedWriter& writer, const PeerMessage& message) {
  if (stop.load()) return fail(ErrorKind::Other, "bulk transfer stopped");
  return writer.send_bulk(message);  // yields to the pump's heartbeat and input between chunks
}

void bulk_worker_loop(std::shared_ptr<BulkJobQueue> jobs, std::shared_ptr<std::atomic<bool>> failed,
                      std::shared_ptr<std::atomic<bool>> stop, std::shared_ptr<SharedWriter> writer) {
  // However the loop ends (an exception included), later jobs find the worker gone.
  struct Gone {
    BulkJobQueue& jobs;
    ~Gone() { jobs.worker_gone(); }
  } gone{*jobs};
  const FrameSink sink = [&stop, &writer](const PeerMessage& message) {
    return bulk_send_frame(*stop, *writer, message);
  };
  while (!stop->load()) {
    auto job = jobs->recv_timeout(100ms);
    if (!job) {
      if (jobs->closed()) break;
      continue;
    }
    Status outcome;
    if (job->kind == BulkJob::Kind::Blob) {
      auto sent = send_blob(sink, job->bytes);
      if (!sent) outcome = std::unexpected(sent.error());
    } else {
      auto sent = send_files(sink, job->paths);
      if (!sent) outcome = std::unexpected(sent.error());
    }
    if (!outcome) {
      if (!stop->load()) {
        elog_append("bulk transfer failed: " + outcome.error().text);
        failed->store(true);
      }
      break;
    }
  }
}

BulkWorker start_bulk_worker(const std::shared_ptr<SharedWriter>& writer,
                             const std::shared_ptr<EngineShared>& shared) {
  BulkWorker worker{std::make_shared<BulkJobQueue>(), std::make_shared<std::atomic<bool>>(false),
                    std::make_shared<std::atomic<bool>>(false), {}};
  auto body = [jobs = worker.jobs, failed = worker.failed, stop = worker.stop, writer] {
    bulk_worker_loop(jobs, failed, stop, writer);
  };
  if (shared) {
    worker.thread = spawn_engine_thread(shared, "bulk-worker", body);
  } else {
    worker.thread = std::thread([body] {
      try {
        body();
      } catch (const std::exception& e) {
        elog_append(std::string("engine thread bulk-worker failed: ") + e.what());
      } catch (...) {
        elog_append("engine thread bulk-worker failed");
      }
    });
  }
  return worker;
}

void stop_bulk_worker(BulkWorker& worker) {
  if (worker.stop) worker.stop->store(true);
  if (worker.jobs) worker.jobs->close();
  if (worker.thread.joinable()) worker.thread.join();
}

}  // namespace bw
