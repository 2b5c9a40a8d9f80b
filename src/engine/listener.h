// The engine's listener: accepts TCP connections on the engine port and gives
// each its own detached session thread (engine/inbound_session.h).
//
// Runs on its own thread, spawned by the supervisor with the whole
// EngineConfig. It binds 0.0.0.0:<port> with SO_REUSEADDR, retrying a busy
// port for a short while (a restarted engine's predecessor may not have let
// go of it yet). A stop takes effect at the next accepted connection; the
// stop makes one to wake it. A failed accept, a connection whose socket
// options cannot be set or whose session thread cannot be started costs only
// that connection, and at most max_awaiting_first_frame connections wait for
// their first frame at once (when they are all taken, the one that has waited
// longest is closed to make room: engine/inbound_waiting.h): no host on the
// network can end the listener, make it start threads without bound, or keep
// a real peer out by holding connections open.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "engine/engine_shared.h"
#include "engine/inbound_waiting.h"
#include "foundation/error.h"
#include "transport/socket.h"

namespace bw {

// The listener thread's body. Success when it ends because of `stop`; an
// error when it cannot bind (or its socket stops being a listener).
Status engine_listener_loop(const EngineConfig& config);

// Log lines that a flood of connections could repeat: the first is written,
// then at most one per interval, telling how many were held back. One thread.
class ThrottledLog {
 public:
  explicit ThrottledLog(std::chrono::milliseconds interval) : interval_(interval) {}
  void note(const std::string& line);

 private:
  std::chrono::milliseconds interval_;
  std::optional<std::chrono::steady_clock::time_point> last_;
  std::uint64_t held_ = 0;
};

// Prepares one accepted socket (no-delay on, 5 s send timeout) and starts its
// detached session thread, which holds `slot` until its first frame. When the
// socket cannot be prepared or the thread cannot be started, the connection
// is closed, the failure is logged (through `log` when given), and false is
// returned; the listener goes on.
bool hand_over_connection(const EngineConfig& config, Socket socket, FirstFrameSlot slot = {},
                          ThrottledLog* log = nullptr);

}  // namespace bw
