// A shell set up as the program sets it up, on the recording fake: its own
// configuration folder and HOME under a temporary folder, the engine on port
// 0 (its listener binds a port the system picks, which engine_port() reads
// back) with short waits, the beacon on loopback with an ephemeral port, the
// local address probe aimed at loopback (so it finds none). Every test ends
// by stopping the engine and waiting until its threads have finished.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "engine/engine_lifecycle.h"
#include "foundation/engine_log.h"
#include "foundation/file_io.h"
#include "foundation/paths.h"
#include "shell/app_state.h"
#include "shell/setup_app.h"
#include "support/engine_listening.h"
#include "support/temp_dir.h"
#include "transport/socket.h"
#include "fake_shell.h"

namespace bw::test {

using namespace std::chrono_literals;

// How long a test waits for something that must happen (threads ending): only
// a guard against a hang, never reached by a passing test on a loaded machine.
inline constexpr std::chrono::milliseconds kEventWait = 30s;

inline bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = 15000ms) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

inline ShellOptions test_shell_options() {
  ShellOptions o;
  o.instance_port = 0;
  o.instance_accept_pause = 20ms;
  o.engine_port = 0;
  o.engine.bind_retry_interval = 20ms;
  o.engine.bind_retry_for = 1000ms;
  o.engine.accept_retry_pause = 20ms;
  o.engine.first_frame_timeout = 2000ms;
  o.engine.session_read_timeout = 100ms;
  o.engine.pair_request_wait = 5000ms;
  o.engine.pair_poll_interval = 10ms;
  o.engine.pair_hello_timeout = 2000ms;
  o.engine.wake_connect_timeout = 1000ms;
  o.beacon.listen_address = "127.0.0.1:0";
  o.beacon.broadcast_target = "127.0.0.1:9";
  // The beacon announces to nobody (127.0.0.1:9); a hello with port 0 is one
  // no listener takes, so it never leads anyone to a port of this machine. A
  // test whose beacon must lead to its engine announces the port read back.
  o.beacon.engine_port = 0;
  o.beacon.send_period = 50ms;
  o.beacon.receive_timeout = 20ms;
  o.pairing.connect_timeout = 2000ms;
  o.pairing.answer_wait = 5000ms;
  o.pairing.answer_margin = 2000ms;
  o.pairing.hello_timeout = 2000ms;
  o.local_ip.targets = {"127.0.0.1:80"};
  return o;
}

class ShellFixture : public testing::Test {
 protected:
  void TearDown() override {
    if (auto state = shell->state()) {
      std::shared_ptr<EngineShared> last;
      {
        std::lock_guard lock(state->engine.engine_mutex);
        if (state->engine.engine) last = state->engine.engine->shared;
      }
      stop_engine_in_slot(state->engine);
      for (const auto& shared : engines) EXPECT_TRUE(shared->threads.wait_idle(kEventWait));
      if (last) {
        EXPECT_TRUE(last->threads.wait_idle(kEventWait));
      }
    }
  }

  // Runs setup on the fake and remembers the engine it started.
  Status setup() {
    auto done = setup_app(shell, options);
    remember_engine();
    return done;
  }

  AppState& state() { return *shell->state(); }

  void remember_engine() {
    auto state = shell->state();
    if (!state) return;
    std::lock_guard lock(state->engine.engine_mutex);
    if (state->engine.engine) engines.push_back(state->engine.engine->shared);
  }

  std::shared_ptr<EngineShared> engine() {
    std::lock_guard lock(state().engine.engine_mutex);
    return state().engine.engine ? state().engine.engine->shared : nullptr;
  }

  // The port the engine in the slot listens on, once it does; when it does
  // not, the test fails with the reason (its status and log) and 0 comes back.
  std::uint16_t engine_port() {
    auto port = wait_engine_listening(state().engine, kEventWait);
    if (!port) {
      ADD_FAILURE() << port.error();
      return 0;
    }
    return *port;
  }

  // The port the engine in the slot listens on now; 0 while none does (not
  // started, or a restarted one not bound yet).
  std::uint16_t bound_engine_port() {
    std::lock_guard lock(state().engine.engine_mutex);
    return state().engine.engine ? state().engine.engine->listening_port() : 0;
  }

  std::string log_text() { return read_text_file(engine_log_path()).value_or(""); }

  std::size_t log_count(const std::string& needle) {
    const std::string text = log_text();
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
    return n;
  }

  void write_settings_file(const Settings& s) { ASSERT_TRUE(write_settings(settings_path(), s)); }

  Settings file_settings() {
    auto text = read_text_file(settings_path());
    if (!text) return {};
    auto parsed = json_parse(*text);
    return parsed ? settings_from_json(*parsed) : Settings{};
  }

  // The reply of a save that went through: the record it stored, as
  // get_settings writes it.
  CommandReply stored_reply() { return CommandReply::of_text(json_to_text(settings_to_json(state().copy_settings()))); }

  TempDir dir;
  ScopedEnv config_env{"BRINDLEWAVE_CONFIG_DIR", (dir.path() / "config").string()};
  ScopedEnv home_env{"HOME", (dir.path() / "home").string()};
  ShellOptions options = test_shell_options();
  std::shared_ptr<FakeShell> shell = FakeShell::make();
  std::vector<std::shared_ptr<EngineShared>> engines;
};

}  // namespace bw::test
