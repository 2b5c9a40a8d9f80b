/*
 * Counts the engine's threads and publishes status so that nothing lands after the stop. Each
 * engine thread comes from spawn_engine_thread, which takes a count token before the thread starts
 * and gives it back only after the body and its captures are released, so wait_idle sees the
 * engine fully gone. Every conditional publish checks `stop` under publish_mutex. The stop sets
 * the flag before engine_publish_stopped takes that lock, so a publish either finishes before
 * "stopped" or sees the flag and does nothing.
 */
#include "engine/engine_shared.h"

#include <exception>

#include "foundation/engine_log.h"
#include "foundation/system_calls.h"

namespace bw {

EngineThreadCount::Token EngineThreadCount::enter() {
  std::lock_guard lock(mutex_);
  ++count_;
  return Token(this);
}

void EngineThreadCount::leave() {
  std::lock_guard lock(mutex_);
  // Waiters are woken only when the count reaches zero.
  if (--count_ == 0) idle_.notify_all();
}

std::size_t EngineThreadCount::count() const {
  std::lock_guard lock(mutex_);
  return count_;
}

bool EngineThreadCount::wait_idle(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  // The predicate guards against spurious wakeups; the result is false only when the timeout
  // passes with threads still running.
  return idle_.wait_for(lock, timeout, [this] { return count_ == 0; });
}

bool engine_publish(EngineShared& shared, EngineStatus status) {
  std::lock_guard lock(shared.publish_mutex);
  // The flag is checked under the lock, so no publish can slip in after the stop's "stopped".
  if (shared.stopping()) return false;
  publish_engine_status(shared.status, shared.config_dir_path, std::move(status));
  return true;
}

bool engine_publish_connecting(EngineShared& shared, std::string_view peer_id, std::string_view peer_name,
                               std::string_view detail) {
  std::lock_guard lock(shared.publish_mutex);
  if (shared.stopping()) return false;
  publish_status_connecting(shared.status, shared.config_dir_path, peer_id, peer_name, detail);
  return true;
}

bool engine_publish_if(EngineShared& shared, const std::function<bool(const EngineStatus&)>& want,
                       const std::function<EngineStatus(const EngineStatus&)>& make) {
  std::lock_guard lock(shared.publish_mutex);
  if (shared.stopping()) return false;
  // The read, the test and the replacement happen under one lock, so no other publish can come
  // between them.
  const EngineStatus current = engine_status_snapshot(shared.status);
  if (!want(current)) return false;
  publish_engine_status(shared.status, shared.config_dir_path, make(current));
  return true;
}

void engine_publish_stopped(EngineShared& shared) {
  std::lock_guard lock(shared.publish_mutex);
  // No stop check: this is the publish the stop itself makes.
  publish_engine_status(shared.status, shared.config_dir_path, engine_status_new("stopped"));
}

std::thread spawn_engine_thread(const std::shared_ptr<EngineShared>& shared, std::string name,
                                std::function<void()> body) {
  // The token is taken before the thread exists, so the count cannot read zero between the spawn
  // and the thread's start.
  EngineThreadCount::Token token = shared->threads.enter();
  // `keep` holds the state (and with it the count) until the thread is gone:
  // the body may hold the last other reference.
  return std::thread([keep = shared, token = std::move(token), name = std::move(name),
                      body = std::move(body)]() mutable {
    (void)set_thread_name(name);
    // Exceptions are logged and swallowed, so the thread still releases its captures and its
    // count.
    try {
      body();
    } catch (const std::exception& e) {
      elog_append("engine thread " + name + " failed: " + e.what());
    } catch (...) {
      elog_append("engine thread " + name + " failed: unknown exception");
    }
    // Let go of everything the body captured before the count drops, so a
    // waiter that sees the engine idle sees its state released too.
    body = nullptr;
    { EngineThreadCount::Token leaving = std::move(token); }
  });
}

}  // namespace bw
