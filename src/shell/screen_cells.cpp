/*
 * Keeps the remote-input queue rule in one function and holds the viewing flag and a queue guarded
 * by its own mutex.
 */
#include "shell/screen_cells.h"

namespace bw {

bool coalesce_remote_input(std::deque<ScreenInputRecord>& queue, const ScreenInputRecord& record,
                           std::size_t capacity) {
  // With the queue [Button, Move(1,2)], Move(5,6) rewrites the last entry to (5,6) and the size
  // stays 2; this merge happens even when the queue is full.
  if (record.kind == ScreenInputRecord::Move && !queue.empty() && queue.back().kind == ScreenInputRecord::Move) {
    queue.back().first = record.first;
    queue.back().second = record.second;
    return true;
  }
  if (queue.size() >= capacity) return false;
  queue.push_back(record);
  return true;
}

bool PlaceholderScreenCells::queue_remote_input(const ScreenInputRecord& record) {
  std::lock_guard lock(queue_mutex_);
  // The default capacity of 256 applies.
  return coalesce_remote_input(queue_, record);
}

std::deque<ScreenInputRecord> PlaceholderScreenCells::queued() const {
  std::lock_guard lock(queue_mutex_);
  // Returns a copy taken under the lock.
  return queue_;
}

}  // namespace bw
