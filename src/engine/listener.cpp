#include "engine/listener.h"

#include <sys/socket.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "engine/inbound_session.h"
#include "foundation/engine_log.h"
#include "transport/connection.h"

namespace bw {
namespace {

// Whether the listening socket still accepts at all: an accept error on a
// socket that still listens belongs to one connection (or to a passing
// shortage), one on a socket that no longer listens ends the listener.
bool still_listening(const Socket& listener) {
  int on = 0;
  socklen_t len = sizeof on;
  return ::getsockopt(listener.fd(), SOL_SOCKET, SO_ACCEPTCONN, &on, &len) == 0 && on != 0;
}

}  // namespace

void ThrottledLog::note(const std::string& line) {
  const auto now = std::chrono::steady_clock::now();
  if (last_ && now - *last_ < interval_) {
    ++held_;
    return;
  }
  std::string text = line;
  if (held_ > 0) text += " (" + std::to_string(held_) + " more like it since the last such line)";
  elog_append(text);
  last_ = now;
  held_ = 0;
}

bool hand_over_connection(const EngineConfig& config, Socket socket, FirstFrameSlot slot, ThrottledLog* log) {
  const auto note = [log](const std::string& line) {
    if (log != nullptr) {
      log->note(line);
    } else {
      elog_append(line);
    }
  };
  if (auto st = socket.set_nodelay(true); !st) {
    note("inbound connection from " + peer_addr_text(socket) + " dropped: " + st.error().text);
    return false;
  }
  const std::string addr = peer_addr_text(socket);
  try {
    // std::function needs a copyable body: the move-only parts travel in
    // shared cells. When the thread cannot start, they come back here and the
    // connection closes with them.
    auto conn = std::make_shared<Connection>(wrap_connection(std::move(socket)));
    auto held = std::make_shared<FirstFrameSlot>(std::move(slot));
    spawn_engine_thread(config.shared, "inbound-session",
                        [settings = config.settings, shared = config.shared, on_paired = config.on_paired, conn,
                         held] {
                          inbound_session_thread(settings, shared, on_paired, std::move(*conn), std::move(*held));
                        })
        .detach();
  } catch (const std::exception& e) {
    note("inbound connection from " + addr + " dropped: cannot start its session thread: " + e.what());
    return false;
  }
  return true;
}

Status engine_listener_loop(const EngineConfig& config) {
  EngineShared& shared = *config.shared;
  const EngineOptions& options = shared.options;
  const std::string wanted = "0.0.0.0:" + std::to_string(config.port);
  const auto addr = SocketAddress::parse(wanted);
  if (!addr) return fail(ErrorKind::InvalidInput, "invalid listen address " + wanted);

  const auto first_attempt = std::chrono::steady_clock::now();
  Socket listener;
  for (;;) {
    auto bound = listen_tcp(*addr);
    if (bound) {
      listener = std::move(*bound);
      break;
    }
    const bool retry = bound.error().kind == ErrorKind::AddressInUse && !shared.stopping() &&
                       std::chrono::steady_clock::now() - first_attempt < options.bind_retry_for;
    if (!retry) return std::unexpected(bound.error());
    std::this_thread::sleep_for(options.bind_retry_interval);
  }
  // Port 0 was the system's choice: the log, the stop's wake-up and the
  // relay responder need the port it picked. Stored once logged, so whoever
  // sees the port finds the line; before the first look at `stop` below.
  std::uint16_t port = config.port;
  if (auto local = listener.local_address()) port = local->port();
  elog_append("engine listening on 0.0.0.0:" + std::to_string(port));
  shared.listening_port.store(port);

  // A fresh engine goes from "starting" to "listening"; a phase some other
  // worker has already set is left alone.
  return_to_listening(shared, [](const EngineStatus& s) { return s.phase != "connected" && s.phase != "pairing"; });

  // A lasting failure (say, out of descriptors) is logged once when it begins
  // and once when accepting works again; the first line may be lost to the
  // same shortage, the second tells what happened.
  std::uint64_t failed_accepts = 0;
  std::string last_failure;
  ThrottledLog flood_log(options.listener_log_interval);
  ThrottledLog evict_log(options.listener_log_interval);
  const auto room = FirstFrameRoom::make(options.max_awaiting_first_frame, &shared.awaiting_first_frame);
  for (;;) {
    if (shared.stopping()) return {};
    auto accepted = accept_connection(listener);
    if (!accepted) {
      if (shared.stopping()) return {};
      if (!still_listening(listener)) return std::unexpected(accepted.error());
      if (failed_accepts++ == 0) {
        elog_append("engine listener: accept failed: " + accepted.error().text + "; still listening");
      }
      last_failure = accepted.error().text;
      std::this_thread::sleep_for(options.accept_retry_pause);
      continue;
    }
    if (failed_accepts > 0) {
      elog_append("engine listener: accepting again after " + std::to_string(failed_accepts) +
                  " failed accepts (last: " + last_failure + ")");
      failed_accepts = 0;
    }
    const std::string peer = peer_addr_text(accepted->first);
    FirstFrameRoom::Admission admitted = room->admit(accepted->first, peer);
    if (admitted.evicted) {
      evict_log.note("inbound connection from " + *admitted.evicted + " closed: it had waited longest of the " +
                     std::to_string(room->capacity()) + " connections waiting for their first frame");
    }
    if (!admitted.slot) {
      flood_log.note("inbound connection from " + peer + " closed: " + std::to_string(room->capacity()) +
                     " connections are already waiting for their first frame");
      continue;  // the socket closes here
    }
    hand_over_connection(config, std::move(accepted->first), std::move(*admitted.slot), &flood_log);
  }
}

}  // namespace bw
