// The controlling side under test (on top of the engine fixture's folder,
// environment and log helpers; its own engine host stays unused): an engine
// state of its own (short waits, a clock the test moves by hand and a back-off sleeper
// that only records), the canvas "mac" (local, 1920x1080, canvas 192x108 at
// 0,0) | "pc" (peer, 2560x1440, canvas 192x108 at 192,0), and helpers to run
// a pump or a session loop on a thread of its own and to wait for the log.
//
// The simulated desktop stands in for the local keyboard, mouse and tap;
// `feed` commands go through the pump's tap as local input.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/controller_pump.h"
#include "engine/controller_session.h"
#include "engine/engine_shared.h"
#include "engine_fixture.h"
#include "foundation/engine_log.h"
#include "foundation/file_io.h"
#include "foundation/paths.h"
#include "foundation/settings.h"
#include "support/scripted_peer.h"
#include "support/simdesk_driver.h"
#include "support/temp_dir.h"
#include "transport/udp_socket.h"

namespace bw {
inline void PrintTo(const Error& e, std::ostream* os) {
  *os << "Error{" << error_kind_name(e.kind) << ", \"" << e.text << "\"}";
}
}  // namespace bw

namespace bw::test {

inline constexpr const char* kPeerToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// A steady clock that moves only when told to; any thread.
class ManualClock {
 public:
  SteadyClock::time_point now() const { return base_ + std::chrono::nanoseconds(offset_.load()); }
  void advance(std::chrono::nanoseconds d) { offset_.fetch_add(d.count()); }
  std::function<SteadyClock::time_point()> fn() {
    return [this] { return now(); };
  }

 private:
  const SteadyClock::time_point base_ = SteadyClock::now();
  std::atomic<std::int64_t> offset_{0};
};

inline Machine placed(std::string id, std::string name, double x, std::uint32_t rw, std::uint32_t rh,
                      std::string role = "controlled") {
  Machine m = test_machine(std::move(id), std::move(name), std::nullopt, std::move(role));
  m.resolution = {rw, rh};
  m.x = x;
  m.w = 192;
  m.h = 108;
  return m;
}

// Settings of the controlling computer; the peer "pc" at `peer_addr`.
inline Settings controller_settings(const std::string& peer_addr) {
  Settings s;
  s.install_id = "install-mac";
  s.self_id = "mac";
  s.crossing.dwell_ms = 0;
  Machine pc = placed("pc", "PC", 192, 2560, 1440);
  pc.addr = peer_addr;
  pc.token = kPeerToken;
  s.machines = {placed("mac", "My Mac", 0, 1920, 1080, "controller"), pc};
  return s;
}

// The bindings the pump tests use: Ctrl+Alt+→ switch, Ctrl+Alt+3 go to "tp"
// (not on the canvas, so it only logs a note).
inline std::vector<HotkeyBinding> pump_bindings() {
  return {{hotkey::Switch{}, 39, 6}, {hotkey::Goto{"tp"}, 51, 6}};
}

// Ctrl+Alt held on the simulated keyboard (flags of a captured key event).
inline constexpr const char* kCtrlAlt = "0xc0000";

// A peer that, once it has admitted the controller, takes whatever comes
// until the end: every kind but Auth and Probe is skipped while expecting
// (received() still records them).
inline ScriptedPeerOptions draining() {
  ScriptedPeerOptions o;
  for (std::uint8_t kind = 1; kind <= 29; ++kind) {
    if (kind != message_kind(PeerMessage(msg::Auth{})) && kind != message_kind(PeerMessage(msg::Probe{}))) {
      o.ignore_kinds.push_back(kind);
    }
  }
  return o;
}

// Auth accepted, probe confirmed.
inline Script admitted() {
  return {expect_kind<msg::Auth>(), send(msg::AuthOk{}), expect(msg::Probe{}), send(msg::ProbeAck{})};
}

inline Script operator+(Script a, const Script& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// One back-off wait of the session loop: its total and the status record
// seen during it.
struct BackoffWait {
  std::chrono::milliseconds total{0};
  EngineStatus status;
};

class ControllerTest : public EngineFixture {
 protected:
  void SetUp() override {
    EngineFixture::SetUp();
    desk("reset");
    options.clock = clock.fn();
    options.connect_timeout = 2000ms;
    options.auth_verdict_wait = 2000ms;
    options.probe_wait = 300ms;
    options.capture_wait = 20ms;
    options.capture_install_timeout = 3000ms;
    options.self_check_deadline = 500ms;
    options.self_check_poll = 5ms;
    options.heal_listen_for = 50ms;
    options.heal_recv_timeout = 10ms;
    // Healing's listening port: one this test holds, so the bind fails
    // (tests that heal by beacon pick their own).
    heal_blocker = bind_udp_any();
    options.heal_listen_addr = "127.0.0.1:" + std::to_string(heal_blocker_port);
    options.sleep = [this](std::chrono::milliseconds d) { on_sleep(d); };
  }

  void TearDown() override {
    if (shared) {
      shared->stop.store(true);
      EXPECT_TRUE(shared->threads.wait_idle(kEventWait)) << shared->threads.count() << " engine threads still running";
    }
    if (loop_thread.joinable()) loop_thread.join();
    EngineFixture::TearDown();
  }

  // The engine state; made on first use with the options as they are then.
  std::shared_ptr<EngineShared> engine() {
    if (!shared) {
      EngineOptions o;
      o.controller = options;
      shared = std::make_shared<EngineShared>(std::vector<PreauthEntry>{}, dir.path(), o);
    }
    return shared;
  }

  // The pump's arguments for a session with "pc" at `address`.
  void prepare_pump(const std::string& address, InputConfig input = test_input()) {
    auto layout = build_engine_layout(controller_settings(address).machines, "mac");
    EXPECT_TRUE(layout.has_value());
    context = ControllerContext{"mac", kPeerToken, layout ? *layout : EngineLayout{}};
    const auto healed = target.healed_addr;
    target = PumpTarget{};
    target.peer_id = "pc";
    target.peer_name = "PC";
    target.healed_addr = healed;
    target.token = kPeerToken;
    target.shared = engine();
    pump_input = std::move(input);
  }

  // The pump with the prepared arguments, on a thread of its own.
  std::future<Result<std::uint64_t>> launch_pump(const std::string& address) {
    return std::async(std::launch::async,
                      [this, address] { return controller_pump(context, address, pump_input, target); });
  }

  std::future<Result<std::uint64_t>> start_pump(const std::string& address, InputConfig input = test_input()) {
    prepare_pump(address, std::move(input));
    return launch_pump(address);
  }

  static InputConfig test_input() {
    InputConfig c;
    c.dwell_ms = 0;
    c.bindings = pump_bindings();
    return c;
  }

  // The session loop on a thread of its own with `settings` (also written to
  // settings.json).
  void start_loop(const Settings& settings) {
    ASSERT_TRUE(write_settings(dir.path() / "settings.json", settings));
    auto state = engine();
    loop_thread = std::thread([this, settings, state] {
      controller_session_loop(settings, state);
      loop_done.store(true);
    });
  }

  bool loop_ends_within(std::chrono::milliseconds timeout) {
    return wait_until([this] { return loop_done.load(); }, timeout);
  }

  // Waits until the pump has installed and checked its tap and runs its loop
  // (its timers started): from then on `feed` reaches it, and moving the
  // clock counts for the heartbeat.
  bool wait_capturing() { return wait_log("[mac] controller: capture self-check ok") && sync_pump(); }
  // Feeds Ctrl+Alt+3 (a Goto of a machine off the canvas) and waits for its
  // note: everything fed before it has been handled by the pump.
  bool sync_pump() {
    const std::size_t before = log_count("hotkey target 'tp' is not the connected peer");
    desk(std::string("feed keydown key=20 flags=") + kCtrlAlt);
    return wait_until([&] { return log_count("hotkey target 'tp' is not the connected peer") > before; });
  }

  EngineStatus status() { return engine_status_snapshot(engine()->status); }

  // ---- the back-off ----
  // Every wait the loop made, as totals (a wait ends with a step shorter than
  // wait_step; the tests use a step that divides none of the waits), and the
  // status record seen during each.
  std::vector<BackoffWait> waits() {
    std::lock_guard lock(sleep_mutex);
    return finished_waits;
  }
  std::function<void(std::size_t wait_index)> during_wait;  // called at each wait's first step

  SimDesk& desk = SimDesk::get();
  ScopedEnv api_env{"BRINDLEWAVE_AUTH_API", std::nullopt};
  ManualClock clock;
  ControllerOptions options;
  std::shared_ptr<EngineShared> shared;
  ControllerContext context;
  PumpTarget target;
  InputConfig pump_input;
  std::thread loop_thread;
  std::atomic<bool> loop_done{false};
  Socket heal_blocker;
  std::uint16_t heal_blocker_port = 0;

 private:
  // A UDP port held without SO_REUSEADDR, so healing's bind on it fails.
  Socket bind_udp_any() {
    auto socket = bind_udp(*SocketAddress::parse("127.0.0.1:0"), false);
    EXPECT_TRUE(socket.has_value());
    if (!socket) return {};
    auto local = socket->local_address();
    heal_blocker_port = local ? local->port() : 0;
    return std::move(*socket);
  }

  void on_sleep(std::chrono::milliseconds d) {
    clock.advance(d);
    bool first = false;
    std::size_t index = 0;
    {
      std::lock_guard lock(sleep_mutex);
      first = current_wait.count() == 0;
      index = finished_waits.size();
      current_wait += d;
      if (d < options.wait_step) {
        finished_waits.push_back(BackoffWait{current_wait, engine_status_snapshot(shared->status)});
        current_wait = std::chrono::milliseconds(0);
      }
    }
    if (first && during_wait) during_wait(index);
  }

  std::mutex sleep_mutex;
  std::chrono::milliseconds current_wait{0};
  std::vector<BackoffWait> finished_waits;
};

}  // namespace bw::test
