// Thread plumbing of the relay path and the relay responder: waiting on a
// step that must give way to the engine's stop, and a companion thread that
// a scope always winds down and joins.
//
// The engine's stop flag has to end relay setup within a second, so that an
// old engine's relay client cannot linger for minutes and knock the new
// engine's out. Most setup waits look at the flag themselves (every
// RELAY_STOP_POLL); call_unless_stopped serves a step that blocks in a call
// which cannot (an account request runs curl until its own time limit).
//
// Threads: both helpers may be used from any thread. A job handed to
// call_unless_stopped must own everything it touches: once the stop is
// raised its thread finishes alone, after the caller has gone on.
#pragma once

#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>

#include "foundation/channel.h"
#include "foundation/engine_log.h"
#include "foundation/error.h"
#include "foundation/system_calls.h"
#include "transport/relay/relay_connection.h"

namespace bw {

// The text a relay setup step ends with once the engine's stop is raised.
// Nobody shows it: a stopping engine publishes nothing more.
inline constexpr std::string_view RELAY_SETUP_STOPPED = "relay setup stopped: the engine is stopping";

inline bool stop_raised(const std::atomic<bool>* stop) { return stop != nullptr && stop->load(); }

// The start of the user text of a relay setup step that failed by an
// exception; the exception's own text follows.
inline constexpr std::string_view RELAY_STEP_FAILED = "跨网络连接的准备步骤出错：";

// `job`'s result; when T is a Result, an exception of the job becomes its
// failure (RELAY_STEP_FAILED and the exception's text), so that it is told
// as what it is and never mistaken for a stop.
template <class T>
T relay_step_result(const std::function<T()>& job) {
  if constexpr (std::is_constructible_v<T, std::unexpected<Error>>) {
    try {
      return job();
    } catch (const std::exception& e) {
      return T(std::unexpected(Error{ErrorKind::Other, std::string(RELAY_STEP_FAILED) + e.what()}));
    } catch (...) {
      return T(std::unexpected(Error{ErrorKind::Other, std::string(RELAY_STEP_FAILED) + "unknown failure"}));
    }
  } else {
    return job();
  }
}

// The result of `job`, or none when `stop` is raised before it is there
// (noticed within RELAY_STOP_POLL). Without a stop flag, or when no thread
// can be started, the job runs on the caller's thread; otherwise on a
// detached thread of its own, which finishes the job by itself when the
// caller stops waiting (its result is then dropped). At most one such thread
// per call, and it ends with its job. A Result job that throws gives its
// failure (relay_step_result), not none.
template <class T>
std::optional<T> call_unless_stopped(const std::atomic<bool>* stop, std::function<T()> job) {
  if (stop == nullptr) return relay_step_result(job);
  if (stop->load()) return std::nullopt;
  auto [tx, rx] = make_channel<T>();
  try {
    std::thread([tx = std::move(tx), job]() mutable {
      (void)set_thread_name("relay-call");
      try {
        tx.send(relay_step_result(job));
      } catch (...) {
        // The channel closes with the sender: the caller sees no result.
      }
    }).detach();
  } catch (const std::system_error&) {
    return relay_step_result(job);
  }
  for (;;) {
    auto got = rx.recv_timeout(RELAY_STOP_POLL);
    if (got) return std::move(*got);
    if (got.error() == RecvError::Closed) return std::nullopt;
    if (stop->load()) return std::nullopt;
  }
}

// Runs `body`; an exception leaving it is logged as "relay bridge: <what>
// failed[: <text>]" and goes no further, so a relay thread's body never ends
// the process.
template <class Body>
void relay_guarded(const char* what, Body&& body) {
  try {
    body();
  } catch (const std::exception& e) {
    elog_append(std::string("relay bridge: ") + what + " failed: " + e.what());
  } catch (...) {
    elog_append(std::string("relay bridge: ") + what + " failed");
  }
}

// A thread that runs beside its owner's scope and is always joined: on the
// way out, by return or by an exception, `wind_down` runs first (it must
// make the thread end: shut its socket down, close its relay connection) and
// then the thread is joined. A bare std::thread that is still joinable
// while an exception unwinds would end the whole process.
class CompanionThread {
 public:
  // Throws std::system_error when the thread cannot be started.
  template <class Body>
  CompanionThread(Body&& body, std::function<void()> wind_down)
      : wind_down_(std::move(wind_down)), thread_(std::forward<Body>(body)) {}
  CompanionThread(const CompanionThread&) = delete;
  CompanionThread& operator=(const CompanionThread&) = delete;
  ~CompanionThread() { join(); }

  // Winds the thread down and waits for it; later calls do nothing.
  void join() noexcept {
    if (!thread_.joinable()) return;
    try {
      if (wind_down_) wind_down_();
    } catch (...) {
      // The join below must happen whatever the wind-down did.
    }
    thread_.join();
  }

 private:
  std::function<void()> wind_down_;
  std::thread thread_;
};

}  // namespace bw
