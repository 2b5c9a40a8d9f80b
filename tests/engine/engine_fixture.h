// A real engine in this test process: its own configuration folder (and
// HOME) under a temporary folder, port 0 (its listener binds a port the
// system picks, which port() reads back), short waits, and helpers to watch
// its status and log and to talk to it as a peer.
//
// Settings of the host: the local machine "mac" (carrying a token of its own,
// which must never authenticate anyone), "pc" and "tp" with pair tokens, and
// "lap" without one. Every test ends by stopping the engine and waiting until
// all of its threads have finished.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/engine_lifecycle.h"
#include "engine/engine_shared.h"
#include "foundation/engine_log.h"
#include "foundation/engine_status.h"
#include "foundation/file_io.h"
#include "foundation/paths.h"
#include "foundation/sha256.h"
#include "support/engine_listening.h"
#include "support/scripted_peer.h"
#include "support/temp_dir.h"
#include "transport/connection.h"
#include "transport/socket.h"

namespace bw::test {

using namespace std::chrono_literals;

inline constexpr const char* kSelfToken = "self-token-never-authenticates";
inline constexpr const char* kPcToken = "pc-pair-token";
inline constexpr const char* kTpToken = "tp-pair-token";

inline Machine test_machine(std::string id, std::string name, std::optional<std::string> token,
                            std::string role = "controlled") {
  Machine m;
  m.id = std::move(id);
  m.name = std::move(name);
  m.os = "macos";
  m.role = std::move(role);
  m.resolution = {1920, 1080};
  m.token = std::move(token);
  return m;
}

inline Settings test_settings() {
  Settings s;
  s.self_id = "mac";
  s.machines = {test_machine("mac", "My Mac", kSelfToken, "controller"), test_machine("pc", "PC", kPcToken),
                test_machine("lap", "Laptop", std::nullopt), test_machine("tp", "TP", kTpToken)};
  return s;
}

// How long a test waits for something that must happen: only a guard
// against a hang, far beyond what a loaded two-core machine needs, never a
// measure of speed (a passing test never reaches it).
inline constexpr std::chrono::milliseconds kEventWait = 30s;

// Polls `done` every 5 ms until it holds or `timeout` passes.
inline bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = kEventWait) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

inline EngineOptions fast_options() {
  EngineOptions o;
  o.bind_retry_interval = 20ms;
  o.bind_retry_for = 1000ms;
  o.accept_retry_pause = 20ms;
  o.first_frame_timeout = 2000ms;
  o.session_read_timeout = 100ms;
  o.pair_request_wait = 5000ms;
  o.pair_poll_interval = 10ms;
  o.pair_hello_timeout = 2000ms;
  o.wake_connect_timeout = 1000ms;
  return o;
}

class EngineFixture : public testing::Test {
 protected:
  void SetUp() override {
    host.port = 0;
    host.options = fast_options();
    host.settings->settings = test_settings();
  }

  void TearDown() override {
    stop_engine_in_slot(host);
    // Engines may still be remembered by their own threads meanwhile: wait
    // until every engine remembered so far has wound down.
    std::size_t waited = 0;
    for (;;) {
      std::vector<std::shared_ptr<EngineShared>> engines;
      {
        std::lock_guard lock(started_mutex);
        if (waited == started.size()) break;
        engines.assign(started.begin() + static_cast<std::ptrdiff_t>(waited), started.end());
        waited = started.size();
      }
      for (const auto& shared : engines) {
        EXPECT_TRUE(shared->threads.wait_idle(kEventWait)) << shared->threads.count() << " engine threads still running";
      }
    }
  }

  // Starts an engine and remembers its state for the end of the test.
  std::shared_ptr<EngineShared> start() {
    svc_start_engine(host);
    std::shared_ptr<EngineShared> shared;
    {
      std::lock_guard lock(host.engine_mutex);
      shared = host.engine->shared;
    }
    remember(shared);
    return shared;
  }

  // An engine the test must wait for at its end (any thread).
  void remember(std::shared_ptr<EngineShared> shared) {
    std::lock_guard lock(started_mutex);
    started.push_back(std::move(shared));
  }

  std::shared_ptr<EngineShared> current() {
    std::lock_guard lock(host.engine_mutex);
    return host.engine ? host.engine->shared : nullptr;
  }

  std::string phase(const EngineShared& shared) { return engine_status_snapshot(shared.status).phase; }

  bool wait_phase(const EngineShared& shared, const std::string& want, std::chrono::milliseconds timeout = kEventWait) {
    return wait_until([&] { return phase(shared) == want; }, timeout);
  }

  // The inbound pairing request of that name once it waits in the engine's
  // slot; null when none came.
  std::shared_ptr<PendingPairRequest> wait_pending(EngineShared& shared, const std::string& name) {
    std::shared_ptr<PendingPairRequest> found;
    wait_until([&] {
      std::lock_guard lock(shared.pending_pair_mutex);
      found = shared.pending_pair && shared.pending_pair->name == name ? shared.pending_pair : nullptr;
      return found != nullptr;
    });
    return found;
  }

  // The port the engine in the slot listens on, once it does; when it does
  // not, the test fails with the reason (its status and log) and 0 comes back.
  std::uint16_t port() {
    auto port = wait_engine_listening(host, kEventWait);
    if (!port) {
      ADD_FAILURE() << port.error();
      return 0;
    }
    return *port;
  }

  std::string address() { return "127.0.0.1:" + std::to_string(port()); }

  std::string log_text() { return read_text_file(engine_log_path()).value_or(""); }

  std::size_t log_count(const std::string& needle) {
    const std::string text = log_text();
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
    return n;
  }

  bool wait_log(const std::string& needle, std::chrono::milliseconds timeout = kEventWait) {
    return wait_until([&] { return log_count(needle) > 0; }, timeout);
  }

  std::string status_file() { return read_text_file(config_dir() / ENGINE_STATUS_FILE).value_or(""); }

  // A plain connection to the engine, as a peer would open it.
  Connection dial() {
    auto conn = connect_peer(address(), 2000ms);
    EXPECT_TRUE(conn.has_value()) << (conn ? "" : conn.error().text);
    return std::move(*conn);
  }

  // Runs a peer script against the engine and waits for it to end.
  std::string run_peer(Script script, ScriptedPeerOptions options = {}) {
    return ScriptedPeer::connect(address(), std::move(script), options)->finish();
  }

  TempDir dir;
  ScopedEnv config_env{"BRINDLEWAVE_CONFIG_DIR", dir.path().string()};
  ScopedEnv home_env{"HOME", (dir.path() / "home").string()};
  EngineHost host;
  std::mutex started_mutex;
  std::vector<std::shared_ptr<EngineShared>> started;
};

// The receiving end of one message with a deadline: none on timeout or end.
inline std::optional<PeerMessage> recv_within(Connection& conn, std::chrono::milliseconds timeout) {
  (void)conn.socket().set_read_timeout(timeout);
  auto r = conn_recv_message(conn);
  (void)conn.socket().set_read_timeout(std::nullopt);
  if (!r || !*r) return std::nullopt;
  return **r;
}

// True when the other side closes the connection within `timeout`.
inline bool closed_within(Connection& conn, std::chrono::milliseconds timeout) {
  (void)conn.socket().set_read_timeout(timeout);
  auto r = conn_recv_message(conn);
  (void)conn.socket().set_read_timeout(std::nullopt);
  if (!r) return r.error().kind != ErrorKind::WouldBlock && r.error().kind != ErrorKind::TimedOut;
  return !r->has_value();
}

}  // namespace bw::test
