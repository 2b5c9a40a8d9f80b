// Waiting until an engine of this process listens, and saying why it does
// not. Tests start their engines on port 0 (the system picks a free port when
// the listener binds, and no other test can take it first) and learn the port
// here; when the engine cannot listen, the test's output carries the reason.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>

#include "engine/engine_lifecycle.h"
#include "foundation/engine_status.h"
#include "foundation/file_io.h"
#include "foundation/paths.h"

namespace bw::test {

// The engine log's lines on starting, listening and failing to, for a
// failure message.
inline std::string engine_listen_log_lines() {
  const std::string log = read_text_file(engine_log_path()).value_or("");
  std::string lines;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    for (std::string_view topic : {"engine start requested", "engine listening on", "engine worker failed",
                                   "engine stop requested", "engine thread listener failed"}) {
      if (line.find(topic) != std::string::npos) {
        lines += "  " + line + "\n";
        break;
      }
    }
  }
  return lines.empty() ? "  (none)\n" : lines;
}

// Why the engine `shared` (none: the slot was empty) does not listen.
inline std::string engine_not_listening(const std::shared_ptr<EngineShared>& shared, std::string_view why) {
  std::string text = "the engine does not listen (" + std::string(why) + ")";
  if (shared) {
    const EngineStatus status = engine_status_snapshot(shared->status);
    text += "; its status: phase \"" + status.phase + "\", detail \"" + status.detail + "\"";
  }
  return text + "\nengine log:\n" + engine_listen_log_lines();
}

// Waits until the engine in `host`'s slot has bound its listener and gives
// the port it listens on. When the slot is empty, the engine's supervisor has
// ended without a bound listener (the listener gave up: the supervisor has
// published the error and logged it by then), or `timeout` has passed, gives
// instead why it does not listen: its status (the port hint of a busy port,
// say) and the log's lines about it.
inline std::expected<std::uint16_t, std::string> wait_engine_listening(EngineHost& host,
                                                                      std::chrono::milliseconds timeout) {
  using namespace std::chrono_literals;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    std::shared_ptr<EngineShared> shared;
    bool ended = false;
    {
      std::lock_guard lock(host.engine_mutex);
      if (host.engine) {
        shared = host.engine->shared;
        ended = !host.engine->supervisor_running();
      }
    }
    if (!shared) return std::unexpected(engine_not_listening(nullptr, "no engine was started"));
    if (const std::uint16_t port = shared->listening_port.load(); port != 0) return port;
    if (ended) return std::unexpected(engine_not_listening(shared, "its listener ended without binding"));
    if (std::chrono::steady_clock::now() >= deadline) {
      return std::unexpected(engine_not_listening(
          shared, "not bound within " + std::to_string(timeout.count()) + " ms"));
    }
    std::this_thread::sleep_for(5ms);
  }
}

}  // namespace bw::test
