// The controller pump against a scripted peer, with the simulated desktop as
// the local keyboard, mouse and tap and a hand-moved clock for the dwell and
// the heartbeat.
#include "engine/controller_pump.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include <cmath>
#include <future>

#include "controller_fixture.h"
#include "engine_test_print.h"
#include "platform/capture.h"
#include "support/test_ports.h"

namespace bw::test {
namespace {

using Pump = std::future<Result<std::uint64_t>>;

// Waits (bounded) for the pump to return.
Result<std::uint64_t> result_of(Pump& pump, std::chrono::milliseconds timeout = kEventWait) {
  // The failure is recorded before aborting, so the test report names the hang as the cause rather
  // than showing a bare process exit.
  if (pump.wait_for(timeout) != std::future_status::ready) {
    ADD_FAILURE() << "the pump did not return";
    std::abort();  // a running pump would outlive the test's state
  }
  // A future can be read only once, so each Pump is handed either to result_of or to stop_pump,
  // never to both.
  return pump.get();
}

template <class T>
std::size_t count_kind(const std::vector<PeerMessage>& received) {
  std::size_t n = 0;
  for (const auto& m : received) n += is<T>(m) ? 1 : 0;
  return n;
}

// What the peer received besides the session's own frames (Auth, Probe, Ping).
std::vector<PeerMessage> input_frames_of(const ScriptedPeer& peer) {
  // Order is kept, so the forwarding tests can compare the whole sequence of input frames with an
  // exact expected list.
  std::vector<PeerMessage> out;
  for (const auto& m : peer.received()) {
    if (!is<msg::Auth>(m) && !is<msg::Probe>(m) && !is<msg::Ping>(m)) out.push_back(m);
  }
  return out;
}

// Matches by prefix because journal lines carry coordinates that vary; "warp x=1919 y=" accepts
// any y at that x.
bool journal_has(const std::vector<std::string>& journal, const std::string& prefix) {
  for (const auto& line : journal) {
    if (line.starts_with(prefix)) return true;
  }
  return false;
}

class PumpTest : public ControllerTest {
 protected:
  // Ends a pump that runs normally (the engine stops) and returns its count.
  std::uint64_t stop_pump(Pump& pump) {
    // Setting the engine's stop flag is the pump's normal exit. A failed result yields 0, so the
    // caller's count check fails visibly instead of the test crashing.
    engine()->stop.store(true);
    auto r = result_of(pump);
    EXPECT_TRUE(r.has_value()) << r.error().text;
    return r.value_or(0);
  }
};

// ---- start-up ----------------------------------------------------------------

TEST_F(PumpTest, AcceptedSessionPublishesConnectedAndInstallsTheTap) {
  // After admission the script only expects the connection to end. An empty string from finish()
  // is taken to mean the peer saw exactly what the script allowed.
  auto peer = ScriptedPeer::serve(admitted() + Script{expect_end()}, draining());
  auto pump = start_pump(peer->address());
  // Status and the connected flag are published from the pump's own thread, so nothing is checked
  // until capture is confirmed running.
  ASSERT_TRUE(wait_capturing());
  EXPECT_TRUE(target.connected->load());

  const EngineStatus s = status();
  EXPECT_EQ(s.phase, "connected");
  EXPECT_EQ(s.peer_id, "pc");
  EXPECT_EQ(s.peer_name, "PC");
  EXPECT_EQ(s.path, "lan");
  EXPECT_EQ(s.detail, "");
  EXPECT_NE(desk("tap").find("enabled=1"), std::string::npos);

  // Nothing is fed through the tap in this test, so the forwarded count must be zero.
  EXPECT_EQ(stop_pump(pump), 0u);
  EXPECT_EQ(peer->finish(), "");
  // Each expected line is counted exactly once, so a duplicated log line fails the test as surely
  // as a missing one.
  EXPECT_EQ(log_count("[mac] controller: connecting to " + peer->address()), 1u);
  EXPECT_EQ(log_count("[mac] controller: connected to " + peer->address() + ", auth verdict: accepted"), 1u);
  EXPECT_EQ(log_count("[mac] controller: peer injection probe ok"), 1u);
  EXPECT_EQ(log_count("[mac] controller: pump exited (engine stop requested); forwarded 0 events"), 1u);
  // The tap is gone with the session.
  EXPECT_EQ(desk("tap").find("enabled=1"), std::string::npos);
}

// A relayed session shows the route's detail, as a punched one does.
TEST_F(PumpTest, ARelayedSessionPublishesItsRouteAndDetail) {
  auto peer = ScriptedPeer::serve(admitted() + Script{expect_end()}, draining());
  // Preparing and launching are separate steps here so the route fields on target can be set in
  // between and then read by the pump.
  prepare_pump(peer->address());
  target.path = "relay";
  target.detail = "经跨网络中继连接";
  auto pump = launch_pump(peer->address());
  ASSERT_TRUE(wait_capturing());
  const EngineStatus s = status();
  EXPECT_EQ(s.phase, "connected");
  EXPECT_EQ(s.path, "relay");
  EXPECT_EQ(s.detail, "经跨网络中继连接");
  EXPECT_EQ(stop_pump(pump), 0u);
  EXPECT_EQ(peer->finish(), "");
}

// Threads of this process, as the system counts them.
long process_threads() {
  // Reads the Linux per-process status file. If the "Threads:" line is missing, -1 comes back and
  // the ASSERT_GT below fails.
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // substr(8) drops the eight-character "Threads:" label; std::stol skips the whitespace that
    // follows it.
    if (line.rfind("Threads:", 0) == 0) return std::stol(line.substr(8));
  }
  return -1;
}

// A controller that reconnects for days runs a session after another: every
// thread a session starts (capture, forwarding, reader) ends with it.
TEST_F(PumpTest, ThreadsStayFlatOverManySessions) {
  auto one_session = [&] {
    // Each session ends when the peer closes right after admission, so the pump returns an error
    // rather than running until stopped.
    auto peer = ScriptedPeer::serve(admitted() + Script{close_connection()}, draining());
    auto pump = start_pump(peer->address());
    auto r = result_of(pump);
    EXPECT_FALSE(r.has_value());  // the peer went away
    EXPECT_EQ(peer->finish(), "");
  };
  // The baseline is taken after one session so that threads created once for the whole process are
  // not mistaken for leaks.
  one_session();  // threads that live for the whole process start here
  const long before = process_threads();
  ASSERT_GT(before, 0);
  for (int i = 0; i < 20; ++i) one_session();
  // Polled rather than read once: a session's threads may still be winding down just after its
  // pump returns. A count that drops below the baseline also passes.
  EXPECT_TRUE(wait_until([&] { return process_threads() <= before; }))
      << process_threads() << " threads after 20 more sessions, " << before << " after the first";
}

TEST_F(PumpTest, NoTokenFailsBeforeConnecting) {
  // Called synchronously because it must fail before dialling; the zero count of "connecting to"
  // shows that port 1 was never contacted.
  prepare_pump("127.0.0.1:1");
  context.token.reset();
  auto r = controller_pump(context, "127.0.0.1:1", pump_input, target);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), (Error{ErrorKind::InvalidInput,
                              "config has no 'pair_token' line; both ends must set the same pair_token"}));
  EXPECT_EQ(log_count("controller: connecting to"), 0u);
}

TEST_F(PumpTest, ConnectFailureIsLoggedAndReturned) {
  // ClosedPort supplies a loopback address that refuses connections, so the error text must
  // contain "refused" and the failure is logged with that same text.
  const ClosedPort closed;
  auto pump = start_pump(closed.address());
  auto r = result_of(pump);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().text.find("refused"), std::string::npos) << r.error().text;
  EXPECT_EQ(log_count("[mac] controller: connect to " + closed.address() + " failed: " + r.error().text), 1u);
  EXPECT_FALSE(target.connected->load());
  // Nothing ever connected, so the published phase must remain at its initial value.
  EXPECT_EQ(status().phase, "starting");
}

TEST_F(PumpTest, RejectedAuthIsReturnedUnchanged) {
  // The peer rejects right after reading Auth; the rejection code has to surface as the exact
  // error text below.
  auto peer = ScriptedPeer::serve(Script{expect_kind<msg::Auth>(), send(msg::AuthReject{1})});
  auto pump = start_pump(peer->address());
  auto r = result_of(pump);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), (Error{ErrorKind::PermissionDenied, "auth rejected by peer (code 1): pair token mismatch"}));
  EXPECT_FALSE(target.connected->load());
  EXPECT_EQ(status().phase, "starting");
  EXPECT_EQ(desk("tap"), "");
  EXPECT_EQ(peer->finish(), "");
}

TEST_F(PumpTest, ProbeFailures) {
  struct Case {
    const char* name;
    Script after_auth;
    ErrorKind kind;
    // The "..." form is used for the timeout case, whose tail after the 300ms message may vary
    // from run to run.
    std::string text;  // exact, or the beginning when it ends with "..."
  };
  // "silent" pauses for 1000ms, longer than the 300ms probe wait. The others answer with the wrong
  // frame or close, and the reply is quoted in the error through describe_reply.
  const Case cases[] = {
      {"silent", {expect(msg::Probe{}), pause(1000ms)}, ErrorKind::TimedOut,
       "injection probe failed: peer did not confirm injection within 300ms: ..."},
      {"ping", {expect(msg::Probe{}), send(msg::Ping{})}, ErrorKind::InvalidData,
       "injection probe failed: unexpected reply Ping"},
      {"reject", {expect(msg::Probe{}), send(msg::AuthReject{3})}, ErrorKind::InvalidData,
       "injection probe failed: unexpected reply AuthReject { reason: 3 }"},
      {"closed", {expect(msg::Probe{}), close_connection()}, ErrorKind::InvalidData,
       "injection probe failed: unexpected reply end of stream"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto peer = ScriptedPeer::serve(Script{expect_kind<msg::Auth>(), send(msg::AuthOk{})} + c.after_auth);
    auto pump = start_pump(peer->address());
    auto r = result_of(pump);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, c.kind);
    if (c.text.ends_with("...")) {
      // Strips the three trailing dots and checks that the actual text begins with what remains.
      EXPECT_TRUE(r.error().text.starts_with(c.text.substr(0, c.text.size() - 3))) << r.error().text;
    } else {
      EXPECT_EQ(r.error().text, c.text);
    }
    EXPECT_EQ(log_count("[mac] controller: peer injection probe failed: " + r.error().text), 1u);
    EXPECT_FALSE(target.connected->load());
    EXPECT_EQ(status().phase, "starting");
    EXPECT_EQ(desk("tap"), "") << "nothing is captured before the probe passed";
  }
}

TEST_F(PumpTest, LayoutWithoutThePeerFailsAfterConnected) {
  auto peer = ScriptedPeer::serve(admitted() + Script{expect_end()}, draining());
  prepare_pump(peer->address());
  // Removing the peer from the layout lets authentication and the probe pass, so the failure can
  // only come from the layout lookup that follows them.
  context.layout.erase("pc");
  auto pump = launch_pump(peer->address());
  auto r = result_of(pump);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), (Error{ErrorKind::InvalidInput, "layout has no peer machine"}));
  EXPECT_EQ(status().phase, "connected") << "published after the probe, before the layout is consulted";
  EXPECT_EQ(desk("tap"), "");
  EXPECT_EQ(peer->finish(), "");
}

// ---- the tap ------------------------------------------------------------------

TEST_F(PumpTest, TapFailures) {
  struct Case {
    const char* name;
    const char* setup;
    std::string error_start;
    std::string preflight;  // the TCC line's ending
    bool retried;
    const char* perm_after;  // part of the `perm` reply afterwards
  };
  // Case one: listen permission is off, so it is requested once and never retried. Case two:
  // permission is granted but creating the tap fails, so the install is retried once and no
  // request is made.
  const Case cases[] = {
      {"listen missing", "perm listen off",
       "capture start failed: CGEventTapCreate failed (check Input Monitoring permission)", "listen=false post=true",
       false, "listen_requests=1"},
      {"refused although granted", "tap create fail",
       "capture start failed: CGEventTapCreate failed (check Input Monitoring permission)", "listen=true post=true",
       true, "listen_requests=0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Resets the simulated desktop so one case's permission or failure setting cannot carry into
    // the next.
    desk("reset");
    desk(c.setup);
    auto peer = ScriptedPeer::serve(admitted() + Script{expect_end()}, draining());
    auto pump = start_pump(peer->address());
    auto r = result_of(pump);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text, c.error_start);
    EXPECT_TRUE(target.connected->load()) << "the probe passed before the tap";
    EXPECT_EQ(status().phase, "connected");
    EXPECT_EQ(log_count("TCC preflight: " + c.preflight), 1u);
    // The bool of "any retry line logged" is compared with the expectation, so an unwanted retry
    // fails the test as well as a missing one.
    EXPECT_EQ(log_count("retrying the install once") > 0, c.retried);
    EXPECT_EQ(peer->finish(), "") << "the connection is closed";
    EXPECT_NE(desk("perm").find(c.perm_after), std::string::npos) << desk("perm");
    EXPECT_EQ(desk("tap").find("enabled=1"), std::string::npos);
  }
}

TEST_F(PumpTest, MissingListenPermissionIsRequested) {
  desk("perm listen off");
  // The simulated permission prompt is scripted to grant listening, so the single request below is
  // enough for the tap to install.
  desk("perm answer listen allow");
  auto peer = ScriptedPeer::serve(admitted() + Script{expect_end()}, draining());
  auto pump = start_pump(peer->address());
  ASSERT_TRUE(wait_capturing()) << "granted at the prompt, so the tap installs";
  EXPECT_NE(desk("perm").find("listen_requests=1"), std::string::npos);
  EXPECT_EQ(stop_pump(pump), 0u);
}

TEST_F(PumpTest, SilentTapFailsTheSelfCheck) {
  // The simulated desktop delivers no events, so the tap installs but the self-check sees nothing
  // arrive and fails.
  desk("events fail null");
  auto peer = ScriptedPeer::serve(admitted() + Script{expect_end()}, draining());
  auto pump = start_pump(peer->address());
  auto r = result_of(pump);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text,
            "capture self-check failed: event tap installed but not delivering events (macOS may have revoked Input "
            "Monitoring — re-grant Brindlewave in System Settings > Privacy & Security > Input Monitoring)");
  EXPECT_EQ(desk("tap").find("enabled=1"), std::string::npos) << "the tap is removed";
  EXPECT_EQ(peer->finish(), "");
}

// ---- forwarding -----------------------------------------------------------------

TEST_F(PumpTest, ForwardsAcrossTheEdgeAfterTheDwellAndReleasesOnReturn) {
  InputConfig input = test_input();
  // A 100 ms dwell: the pointer must stay at the edge that long before control crosses to the
  // peer.
  input.dwell_ms = 100;
  auto peer = ScriptedPeer::serve(admitted() + Script{expect_end()}, draining());
  auto pump = start_pump(peer->address(), input);
  ASSERT_TRUE(wait_capturing());
  desk("journal clear");

  // At the right edge for 99 ms: no crossing.
  desk("feed move x=1919 y=540 dx=4 dy=0");
  ASSERT_TRUE(sync_pump());
  clock.advance(99ms);
  desk("feed move x=1919 y=541 dx=0 dy=1");
  ASSERT_TRUE(sync_pump());
  // Only 99 ms have passed on the hand-moved clock, one short of the dwell, so no FocusEnter may
  // have been sent yet.
  EXPECT_EQ(count_kind<msg::FocusEnter>(peer->received()), 0u);
  EXPECT_FALSE(TAP_SWALLOW.load());

  // The 100th millisecond at the same edge crosses.
  clock.advance(1ms);
  // Now 100 ms at the edge, so this move crosses. Its y of 539.5 arrives as 719.5 on the peer, as
  // the first expected frame below shows.
  desk("feed move x=1919 y=539.5 dx=0 dy=-1");
  ASSERT_TRUE(wait_until([&] { return count_kind<msg::FocusEnter>(peer->received()) == 1; }));
  EXPECT_TRUE(TAP_SWALLOW.load());

  // On the peer: a motion, a button and a key, all swallowed here.
  EXPECT_EQ(desk("feed move x=970 y=545 dx=10 dy=5"), "swallowed");
  EXPECT_EQ(desk("feed ldown x=960 y=540"), "swallowed");
  // Local key 0 reaches the peer as Key code 65, per the expected frames.
  EXPECT_EQ(desk("feed keydown key=0"), "swallowed");
  // Pushed back through the peer's left edge: control returns, and what was
  // held on the peer is released there. (Whether this very event is
  // swallowed depends on whether the pump has already handed control back
  // when the tap callback looks at the flag.)
  desk("feed move x=900 y=540 dx=-60 dy=0");
  ASSERT_TRUE(wait_until([&] { return !TAP_SWALLOW.load(); }));
  // Control is back, so ordinary motion passes through the tap again.
  EXPECT_EQ(desk("feed move x=1900 y=540 dx=-1 dy=0"), "passed");

  // Six frames: the entry, the move, button down, key down, and the key-up and button-up sent on
  // return. The pushing-back move itself is not among them.
  EXPECT_EQ(stop_pump(pump), 6u);
  EXPECT_EQ(peer->finish(), "");
  const std::vector<PeerMessage> input_frames = input_frames_of(*peer);
  const std::vector<PeerMessage> want = {
      msg::FocusEnter{0, 719.5},
      msg::MouseMove{10, 5},
      msg::MouseButton{MouseButtonKind::Left, true},
      msg::Key{65, true, 0},
      msg::Key{65, false, 0},
      msg::MouseButton{MouseButtonKind::Left, false},
  };
  EXPECT_EQ(input_frames, want);

  const auto journal = desk.journal_take();
  EXPECT_TRUE(journal_has(journal, "warp x=960 y=540")) << "the local pointer is kept at the centre";
  EXPECT_TRUE(journal_has(journal, "warp x=1919 y=")) << "and comes back at the local right edge";
}

TEST_F(PumpTest, HotkeyReturnReleasesHeldKeysAndModifiers) {
  auto peer = ScriptedPeer::serve(admitted() + Script{expect_end()}, draining());
  auto pump = start_pump(peer->address());
  ASSERT_TRUE(wait_capturing());

  // The control-and-alt chord on key 124 toggles control in both directions. The chord is not
  // forwarded, as the expected frames show.
  desk(std::string("feed keydown key=124 flags=") + kCtrlAlt);  // Switch: to the peer
  ASSERT_TRUE(wait_until([&] { return TAP_SWALLOW.load(); }));
  desk("feed flags key=56 flags=0x20000");  // shift down
  desk("feed keydown key=0 flags=0x20000");  // A with shift
  desk(std::string("feed keydown key=124 flags=") + kCtrlAlt);  // Switch: back
  ASSERT_TRUE(wait_until([&] { return !TAP_SWALLOW.load(); }));

  // Eight frames: the entry at the peer's centre, shift and A down, then on return releases for A
  // and shift, plus releases for codes 17, 18 and 91, which the test never pressed.
  EXPECT_EQ(stop_pump(pump), 8u);
  EXPECT_EQ(peer->finish(), "");
  const std::vector<PeerMessage> input_frames = input_frames_of(*peer);
  const std::vector<PeerMessage> want = {
      msg::FocusEnter{1280, 720}, msg::Key{16, true, MOD_SHIFT}, msg::Key{65, true, MOD_SHIFT},
      msg::Key{65, false, 0},     msg::Key{16, false, 0},        msg::Key{17, false, 0},
      msg::Key{18, false, 0},     msg::Key{91, false, 0},
  };
  EXPECT_EQ(input_frames, want);
}

TEST_F(PumpTest, SessionEndingWhileOnThePeerGivesTheLocalInputBack) {
  // The peer closes right after the hotkey's FocusEnter, so the session ends while control is on
  // the peer.
  auto peer = ScriptedPeer::serve(admitted() + Script{expect_kind<msg::FocusEnter>(), close_connection()});
  auto pump = start_pump(peer->address());
  ASSERT_TRUE(wait_capturing());
  desk(std::string("feed keydown key=124 flags=") + kCtrlAlt);
  auto r = result_of(pump);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), (Error{ErrorKind::UnexpectedEnd, "peer closed the session"}));
  // The swallow flag is cleared on the way out, and the next local key passes, so a lost session
  // never leaves local input captured.
  EXPECT_FALSE(TAP_SWALLOW.load());
  EXPECT_EQ(desk("feed keydown key=0"), "passed");
  EXPECT_EQ(log_count("[mac] controller: pump exited (send/recv error: peer closed the session); forwarded 1 events"),
            1u);
}

// ---- heartbeat ------------------------------------------------------------------

TEST_F(PumpTest, LostPongsEndTheSessionAfterSixSeconds) {
  // The peer reads two Pings and never answers either one.
  auto peer = ScriptedPeer::serve(admitted() + Script{expect(msg::Ping{}), expect(msg::Ping{}), expect_end()});
  auto pump = start_pump(peer->address());
  ASSERT_TRUE(wait_capturing());

  // The heartbeat is measured on the hand-moved clock: one Ping at 2000 ms, and 2000 + 3999 = 5999
  // ms is still under the 6 s limit.
  clock.advance(2000ms);  // the first Ping goes out...
  ASSERT_TRUE(wait_until([&] { return count_kind<msg::Ping>(peer->received()) == 1; }));
  clock.advance(3999ms);  // ...and is never answered: 5.999 s without a Pong (a second Ping)
  // Real time is spent so the loop gets several passes over the frozen clock; the pump must still
  // be running.
  std::this_thread::sleep_for(150ms);  // several passes of the loop
  EXPECT_EQ(pump.wait_for(0ms), std::future_status::timeout) << "still inside the 6 s";
  // The clock reaches exactly 6000 ms without a Pong, which ends the session with TimedOut.
  clock.advance(1ms);

  auto r = result_of(pump);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), (Error{ErrorKind::TimedOut, "peer heartbeat lost: no Pong for 6s"}));
  EXPECT_EQ(peer->finish(), "");
  EXPECT_EQ(log_count("[mac] controller: pump exited (send/recv error: peer heartbeat lost: no Pong for 6s); "
                      "forwarded 0 events"),
            1u);
}

TEST_F(PumpTest, AnsweredPingsKeepTheSessionAndRecordTheRoundTrip) {
  auto peer = ScriptedPeer::serve(admitted() + Script{expect(msg::Ping{}), send(msg::Pong{}), expect(msg::Ping{}),
                                                      send(msg::Pong{}), expect(msg::Ping{}), expect_end()});
  auto pump = start_pump(peer->address());
  ASSERT_TRUE(wait_capturing());
  EXPECT_FALSE(netstat_snapshot().pong_seen);

  clock.advance(2000ms);
  ASSERT_TRUE(wait_until([] { return netstat_snapshot().pong_seen; }));
  // The clock did not move between Ping and Pong, so the measured round trip is zero.
  EXPECT_EQ(netstat_snapshot().rtt, SteadyClock::duration::zero()) << "no time passed on the test's clock";
  // Ping at 7 s, answered; that Pong's time becomes last_pong. At 10 s only 3 s have passed since
  // it, under 6 s, so the unanswered third Ping keeps the session alive.
  clock.advance(5000ms);  // 7 s after the start, 5 s after the last Pong
  const auto second_pong = clock.now();
  ASSERT_TRUE(wait_until([&] { return netstat_snapshot().last_pong == second_pong; }));
  clock.advance(3000ms);  // 10 s after the start, 3 s after the last Pong: a third Ping
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(pump.wait_for(0ms), std::future_status::timeout);

  EXPECT_EQ(stop_pump(pump), 0u);
  EXPECT_EQ(peer->finish(), "");
  EXPECT_FALSE(netstat_snapshot().pong_seen) << "cleared at the end of the session";
}

// ---- healed address ---------------------------------------------------------------

TEST_F(PumpTest, HealedAddressIsStoredOnceTheSessionIsUp) {
  // The file holds the controller's own two machines, then a twin sharing the peer's token and an
  // unrelated machine with another token, four in all.
  Settings file = controller_settings("10.0.0.9:24801");
  Machine twin = placed("pc-old", "PC (old)", 400, 800, 600);
  twin.token = kPeerToken;
  twin.addr = "10.0.0.8:24801";
  Machine other = placed("tp", "TP", 600, 800, 600);
  other.token = "another-token";
  other.addr = "10.0.0.7:24801";
  file.machines.push_back(twin);
  file.machines.push_back(other);
  ASSERT_TRUE(write_settings(dir.path() / "settings.json", file));

  auto peer = ScriptedPeer::serve(admitted() + Script{expect_end()}, draining());
  target.healed_addr = peer->address();
  auto pump = start_pump(peer->address());
  ASSERT_TRUE(wait_capturing());
  EXPECT_EQ(stop_pump(pump), 0u);

  const Settings stored = load_settings(dir.path() / "settings.json").settings;
  ASSERT_EQ(stored.machines.size(), 4u);
  // Machine 1 is the served peer; the twin at 2 is updated too because it shares the token, while
  // 3 keeps its address.
  EXPECT_EQ(stored.machines[1].addr, peer->address());
  EXPECT_EQ(stored.machines[2].addr, peer->address()) << "same token";
  EXPECT_EQ(stored.machines[3].addr, "10.0.0.7:24801");
  EXPECT_EQ(log_count("controller: healed address for PC persisted: " + peer->address()), 1u);
}

TEST_F(PumpTest, HealedAddressLeavesAnUnreadableSettingsFileAlone) {
  // An unparseable file must be left byte-for-byte unchanged, and no "persisted" line may be
  // logged.
  ASSERT_TRUE(write_text_file(dir.path() / "settings.json", "{ not json"));
  auto peer = ScriptedPeer::serve(admitted() + Script{expect_end()}, draining());
  target.healed_addr = peer->address();
  auto pump = start_pump(peer->address());
  ASSERT_TRUE(wait_capturing());
  EXPECT_EQ(stop_pump(pump), 0u);
  EXPECT_EQ(read_text_file(dir.path() / "settings.json").value_or(""), "{ not json");
  EXPECT_EQ(log_count("persisted"), 0u);
}

// ---- pure parts -------------------------------------------------------------------

TEST(PumpOutputMerge, MotionFoldsAcrossWarpsOnly) {
  using pump::Note;
  using pump::SetSwallow;
  using pump::WarpCursor;
  // Wraps a MouseMove as a PumpMessage so the cases below read as a plain list.
  auto mv = [](double dx, double dy) { return PumpMessage{PeerMessage{msg::MouseMove{dx, dy}}}; };
  struct Case {
    const char* name;
    PumpOutput in, want;
  };
  // Adjacent moves sum: (1+3-1, 2+4+0) = (3, 6). Two moves separated by identical warps become one
  // move of 3 followed by a single warp. A button, a swallow change or a note breaks a run.
  const Case cases[] = {
      {"run of moves", {mv(1, 2), mv(3, 4), mv(-1, 0)}, {mv(3, 6)}},
      {"pinned moves", {mv(1, 0), WarpCursor{960, 540}, mv(2, 0), WarpCursor{960, 540}},
       {mv(3, 0), WarpCursor{960, 540}}},
      {"a button in between", {mv(1, 0), PeerMessage{msg::MouseButton{MouseButtonKind::Left, true}}, mv(2, 0)},
       {mv(1, 0), PeerMessage{msg::MouseButton{MouseButtonKind::Left, true}}, mv(2, 0)}},
      {"swallow and note stop a run", {mv(1, 0), SetSwallow{false}, mv(1, 0), Note{"x"}, mv(1, 0)},
       {mv(1, 0), SetSwallow{false}, mv(1, 0), Note{"x"}, mv(1, 0)}},
      {"entry then motion", {SetSwallow{true}, PeerMessage{msg::FocusEnter{0, 5}}, WarpCursor{1, 1}, mv(1, 1)},
       {SetSwallow{true}, PeerMessage{msg::FocusEnter{0, 5}}, WarpCursor{1, 1}, mv(1, 1)}},
      {"empty", {}, {}},
  };
  for (const Case& c : cases) {
    PumpOutput list = c.in;
    // merge_pointer_motion rewrites the list in place; an empty list stays empty.
    merge_pointer_motion(list);
    EXPECT_EQ(list, c.want) << c.name;
  }
}

TEST(PumpReply, DescribedShortly) {
  // Absence of a reply reads as "end of stream", the text the probe failure quotes when the peer
  // closes.
  EXPECT_EQ(describe_reply(std::nullopt), "end of stream");
  EXPECT_EQ(describe_reply(PeerMessage{msg::Ping{}}), "Ping");
  EXPECT_EQ(describe_reply(PeerMessage{msg::MouseMove{1.5, -2}}), "MouseMove { dx: 1.5, dy: -2 }");
  // Clipboard text is described by its byte count rather than its content, so long payloads keep
  // the description short.
  EXPECT_EQ(describe_reply(PeerMessage{msg::ClipboardText{std::string(300, 'x')}}),
            "ClipboardText { text: <300 bytes> }");
  EXPECT_EQ(describe_reply(PeerMessage{msg::Key{65, true, 3}}), "Key { code: 65, pressed: true, modifiers: 3 }");
  // Whole seconds print as seconds; anything else prints in milliseconds.
  EXPECT_EQ(wait_text(2000ms), "2s");
  EXPECT_EQ(wait_text(250ms), "250ms");
}

}  // namespace
}  // namespace bw::test
