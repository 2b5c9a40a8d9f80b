// The controlling computer's bulk worker: the thread that sends clipboard
// files and images for the controller pump, so the pump never waits for a
// transfer. Jobs wait in a queue of at most 4; every frame goes through the
// session's shared writer, whose lock is held for one frame only, so the
// pump's input and heartbeats go out between the chunks.
//
// Threads: the pump owns the BulkWorker (queues jobs, reads `failed`, sets
// `stop`, joins); the worker thread runs bulk_worker_loop. The queue has its
// own lock; `failed` and `stop` are atomics.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/engine_shared.h"
#include "foundation/error.h"
#include "transport/connection.h"

namespace bw {

// Jobs the queue holds at most.
inline constexpr std::size_t BULK_QUEUE_CAPACITY = 4;

// One job: a list of files (`paths`) or an image (`bytes`).
struct BulkJob {
  enum class Kind { Files, Blob };
  Kind kind = Kind::Files;
  std::vector<std::string> paths;
  std::vector<std::uint8_t> bytes;

  static BulkJob files(std::vector<std::string> paths) { return {Kind::Files, std::move(paths), {}}; }
  static BulkJob blob(std::vector<std::uint8_t> bytes) { return {Kind::Blob, {}, std::move(bytes)}; }
};

enum class QueueResult { Queued, Full, Gone };

// A bounded job queue between the pump (sender) and the worker (receiver).
class BulkJobQueue {
 public:
  // Queued; Full (the job is handed back untouched in `job`); Gone (the worker ended).
  QueueResult try_send(BulkJob& job);
  // The next job; none on timeout; closed() tells whether the sender let go.
  std::optional<BulkJob> recv_timeout(std::chrono::milliseconds wait);
  // The sender lets go: the worker ends once it sees this.
  void close();
  bool closed() const;
  // The worker lets go: later sends answer Gone; queued jobs are dropped.
  void worker_gone();

 private:
  mutable std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<BulkJob> jobs_;
  bool closed_ = false;
  bool worker_gone_ = false;
};

struct BulkWorker {
  std::shared_ptr<BulkJobQueue> jobs;
  std::shared_ptr<std::atomic<bool>> failed;
  std::shared_ptr<std::atomic<bool>> stop;
  std::thread thread;
};

// The worker's frame sink: fails with "bulk transfer stopped" once `stop` is
// set, else sends the frame through the shared writer as a bulk frame (one
// frame per turn, after any control frame that waits).
Status bulk_send_frame(const std::atomic<bool>& stop, SharedWriter& writer, const PeerMessage& message);

// The worker thread's body. Ends when `stop` is set, when the queue is closed,
// or after a failed job (logged "bulk transfer failed: <error>" and `failed`
// set, unless it was being stopped).
void bulk_worker_loop(std::shared_ptr<BulkJobQueue> jobs, std::shared_ptr<std::atomic<bool>> failed,
                      std::shared_ptr<std::atomic<bool>> stop, std::shared_ptr<SharedWriter> writer);

// Starts the worker on an engine thread of `shared` (a plain thread when
// `shared` is null, for tests).
BulkWorker start_bulk_worker(const std::shared_ptr<SharedWriter>& writer,
                             const std::shared_ptr<EngineShared>& shared);

// Sets `stop`, closes the queue and joins the thread. The caller shuts the
// connection down first when a send may be blocked on the peer.
void stop_bulk_worker(BulkWorker& worker);

}  // namespace bw
