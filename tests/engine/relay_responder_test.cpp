// The relay responder's own rules, through the stand-in relay and account
// service: its back-off, its set-up steps under an engine stop, what it logs
// of names from the account, and the account-device probe that meets it once
// per retry.
#include <gtest/gtest.h>
#include <poll.h>

#include "engine/relay/relay_records.h"
#include "relay_path_fixture.h"
#include "support/relay_token.h"
#include "support/scripted_peer.h"
#include "transport/connection.h"
#include "transport/session_auth.h"

namespace bw::test {
namespace {

using namespace msg;

class RelayResponderTest : public RelayPathTest {
 protected:
  // One session through a new bridge: Auth, Ping and Pong, then the bridge's end.
  void one_session() {
    auto bridge = connect_bridge();
    ASSERT_TRUE(bridge) << bridge.error();
    ping_through(*bridge, kToken);
    bridge->raise_stop();
  }

  std::size_t count_in_log(std::string_view text) const {
    const std::string all = log();
    std::size_t n = 0;
    for (auto at = all.find(text); at != std::string::npos; at = all.find(text, at + text.size())) ++n;
    return n;
  }
};

TEST(ResponderBackoff, FailuresInARowGrowToThirtySecondsAndABridgedSessionStartsAgain) {
  ResponderBackoff backoff(RelayPathOptions{}.responder_backoff);
  using std::chrono::seconds;
  const std::pair<bool, seconds> steps[] = {
      {false, seconds(6)},  {false, seconds(12)}, {false, seconds(24)}, {false, seconds(30)},
      {false, seconds(30)}, {true, seconds(3)},   {false, seconds(6)},  {true, seconds(3)},
      {true, seconds(3)},
  };
  for (const auto& [bridged, wait] : steps) {
    EXPECT_EQ(backoff.after_attempt(bridged), wait) << "after " << backoff.failures() << " failures";
  }
  EXPECT_EQ(ResponderBackoff({}).after_attempt(false), std::chrono::milliseconds(0));
}

// Every bridged session ends its attempt (the pumped relay connection is
// used once); the reconnect after it must not wait longer session by
// session. Later table entries are far too long for the test to wait out.
TEST_F(RelayResponderTest, TheReconnectAfterABridgedSessionWaitsTheFirstStep) {
  relay_.omit_observed_endpoint();
  auto engine = ScriptedPeer::serve(std::vector<Script>(
      2, Script{expect(auth_of(kToken)), send(AuthOk{}), expect(Ping{}), send(Pong{}), expect_end()}));
  start_responder_with(engine->port(), [](RelayPathOptions& o) { o.responder_backoff = {10ms, 60s}; });
  ASSERT_TRUE(wait_log("relay responder: connected, waiting for ctl"));
  for (std::size_t session = 1; session <= 2; ++session) {
    SCOPED_TRACE(session);
    one_session();
    // The responder's connection, then one controlling connection and one
    // reconnection of the responder per session.
    EXPECT_TRUE(relay_.wait_until([&] { return relay_.auth_messages().size() >= 1 + 2 * session; }, 20s))
        << relay_.auth_messages().size() << " connections to the relay\n" << log();
    ASSERT_TRUE(relay_.wait_until([&] { return relay_.connected(rsp_id_); }));
  }
  EXPECT_EQ(engine->finish(), "");
}

// An engine configured with port 0 hands its responder port 0: the
// responder bridges to the port the engine's listener got.
TEST_F(RelayResponderTest, GivenPortZeroItBridgesToThePortTheEnginesListenerGot) {
  relay_.omit_observed_endpoint();
  auto engine = ScriptedPeer::serve(Script{expect(auth_of(kToken)), send(AuthOk{}), expect(Ping{}), send(Pong{}),
                                           expect_end()});
  start_responder_with(0, [](RelayPathOptions& o) { o.responder_backoff = {10ms, 60s}; }, engine->port());
  ASSERT_TRUE(wait_log("relay responder: connected, waiting for ctl"));
  one_session();
  EXPECT_EQ(engine->finish(), "");
}

// A relay that forges the controlling side's handshake frame gets a
// session bridged into the engine, but no record of it opens: the attempt is
// a failure, so the relay cannot keep the responder cycling (an
// authorisation request each time) at the pace of a bridged session's wait.
TEST_F(RelayResponderTest, AForgedFrameWithNoRecordThatOpensCountsAsAFailure) {
  relay_.omit_observed_endpoint();
  auto engine = listen_tcp(SocketAddress::loopback_v4(0));
  ASSERT_TRUE(engine);
  // After a bridged session the wait would be far too long for the test.
  start_responder_with(engine->local_address()->port(),
                       [](RelayPathOptions& o) { o.responder_backoff = {60s, 10ms}; });
  ASSERT_TRUE(wait_log("relay responder: connected, waiting for ctl"));
  auto forger = relay_connect(relay_.url(), make_relay_token(FAKE_RELAY_TOKEN_SECRET, {ctl_id_, rsp_id_}),
                              options().relay);
  ASSERT_TRUE(forger) << forger.error().text;
  relay_.send_binary(rsp_id_, forged_handshake_frame({1, 2, 3, 4}));
  // The responder bridges the forged session into the engine port...
  pollfd incoming{engine->fd(), POLLIN, 0};
  ASSERT_EQ(::poll(&incoming, 1, 20'000), 1) << log();
  auto bridged = accept_connection(*engine);
  ASSERT_TRUE(bridged);
  // ...and its first record does not open.
  relay_.send_binary(rsp_id_, std::string(64, 'x'));
  ASSERT_TRUE(wait_log("relay bridge: decryption FAILED"));
  EXPECT_TRUE(relay_.wait_until([&] { return service_.count("POST", "/api/relay/authorize") >= 2; }))
      << service_.count("POST", "/api/relay/authorize") << " authorisations\n" << log();
}

// A relay that says "paired" with nobody there and sends stale records (or
// loops doing so): each meeting fails, its relay connection is closed (what
// is left of a stale stream there would otherwise be the next meeting's
// "frame"), and the next meeting waits for the growing back-off. A genuine
// controller afterwards gets its session as usual.
TEST_F(RelayResponderTest, FailedMeetingsEndTheirRelayConnectionAndMeetAgainAfterTheBackOff) {
  relay_.omit_observed_endpoint();
  TokenEngine engine(kToken, true);
  const std::uint16_t port = SocketAddress::parse(engine.address())->port();
  start_responder_with(port, [](RelayPathOptions& o) { o.responder_backoff = {10ms, 300ms, 500ms, 60s}; });
  const std::string connected = "relay responder: connected, waiting for ctl";
  ASSERT_TRUE(wait_log(connected));

  Digest stale_key{};
  stale_key.fill(0x5e);  // another session's key: the relay cannot know the pair's
  RelaySealer stale(stale_key, RelayNoncePrefix{5, 6, 7, 8});
  const std::vector<std::uint8_t> record = stale.seal(std::vector<std::uint8_t>(16, 1));
  const std::string stale_record(record.begin(), record.end());
  const std::string stale_frame = forged_handshake_frame({5, 6, 7, 8});
  struct Round {
    const char* name;
    std::vector<std::string> binaries;
    std::string_view failure;
    std::chrono::milliseconds backoff;
  };
  const Round rounds[] = {
      {"a stale record where the frame should be", {stale_record, stale_frame, stale_record},
       "relay responder session ended: relay crypto: bad crypto handshake frame", 300ms},
      {"a stale frame and its records", {stale_frame, stale_record, stale_record},
       "relay bridge: decryption FAILED, dropping the stream", 500ms},
  };
  std::size_t meetings = 1;
  for (const Round& r : rounds) {
    SCOPED_TRACE(r.name);
    const auto sent = std::chrono::steady_clock::now();
    relay_.send_text(rsp_id_, R"({"type":"paired"})");
    for (const std::string& b : r.binaries) relay_.send_binary(rsp_id_, b);
    ASSERT_TRUE(wait_log(r.failure)) << log();
    // A fresh relay connection, and only after the back-off.
    ++meetings;
    ASSERT_TRUE(wait_until([&] { return count_in_log(connected) == meetings; }, 20s)) << log();
    EXPECT_GE(std::chrono::steady_clock::now() - sent, r.backoff);
    EXPECT_EQ(relay_.auth_messages().size(), meetings);
  }
  one_session();
  EXPECT_EQ(engine.authenticated(), 1);
}

// An engine stop while the responder waits for its relay authorisation: the
// responder leaves at once and never goes on to the relay, so it cannot
// replace the next engine's responder there with a late connection.
TEST_F(RelayResponderTest, AStoppedResponderLeavesItsSetUpAndCannotReplaceItsSuccessor) {
  JsonValue token = JsonValue::object();
  token.add("token", make_relay_token(FAKE_RELAY_TOKEN_SECRET, {rsp_id_, ctl_id_}));
  FakeReply slow = FakeReply::json(200, token);
  slow.delay = 3s;
  service_.script("POST", "/api/relay/authorize", slow);

  auto old_engine = make_responder_shared();
  std::thread old_responder([old_engine] { relay_responder_loop(old_engine, 1); });
  ASSERT_TRUE(relay_.wait_until([&] { return service_.count("POST", "/api/relay/authorize") == 1; }));
  old_engine->stop = true;
  old_responder.join();
  // Back while its authorisation is still on its way.
  EXPECT_GE(old_engine->threads.count(), 1u);

  start_responder(1);  // the next engine's, with a prompt authorisation
  ASSERT_TRUE(wait_log("relay responder: connected, waiting for ctl"));
  // The old one's authorisation arrives and is dropped.
  ASSERT_TRUE(old_engine->threads.wait_idle(kEventWait));
  EXPECT_EQ(relay_.auth_messages().size(), 1u);
  EXPECT_TRUE(relay_.connected(rsp_id_));
  EXPECT_FALSE(log_has("这个连接被顶替了"));
  EXPECT_EQ(count_in_log("relay responder: connected, waiting for ctl"), 1u);
}

// A stop while the relay connection is being opened ends the responder at
// once too; the connection, opened later, is closed and the responder is gone.
TEST_F(RelayResponderTest, AStopWhileTheRelayIsSlowToWelcomeEndsTheResponder) {
  relay_.withhold_welcome(true);
  start_responder_with(1, [](RelayPathOptions& o) { o.relay.welcome_timeout = 3s; });
  ASSERT_TRUE(relay_.wait_until([&] { return relay_.auth_messages().size() == 1; }));
  responder_shared_->stop = true;
  const auto stopped = std::chrono::steady_clock::now();
  responder_.join();
  // The connection's wait for its welcome gives way to the stop as well: the
  // engine is idle well before the welcome's own 3 s deadline.
  ASSERT_TRUE(responder_shared_->threads.wait_idle(kEventWait));
  EXPECT_LT(std::chrono::steady_clock::now() - stopped, 2500ms);
  EXPECT_FALSE(log_has("relay responder: connected"));
}

TEST_F(RelayResponderTest, ANameFromTheAccountIsCutInTheLog) {
  const std::string long_name(5000, 'n');
  start_responder(1, {{ctl_id_, digest_hex(kToken), long_name}});
  ASSERT_TRUE(wait_log("relay responder: connected, waiting for " + std::string(200, 'n') + "…(5000 bytes)"));
  EXPECT_FALSE(log_has(long_name));
}

// The account-device probe through the relay: the target refuses while the
// grant is on its way and accepts a moment later. Each retry meets the
// responder anew through a bridge of its own.
TEST_F(RelayResponderTest, AProbeRefusedOnceConnectsThroughAFreshBridge) {
  relay_.omit_observed_endpoint();
  auto engine = ScriptedPeer::serve(std::vector<Script>{{expect(auth_of(kToken)), send(AuthReject{1})},
                                                        {expect(auth_of(kToken)), send(AuthOk{})}});
  start_responder(engine->port());
  LinkOptions o;
  o.probe.unreachable_after = 100ms;
  o.probe.retry_pause = 20ms;
  o.probe.give_up_after = 15s;
  o.engine_port = 1;  // nothing on the LAN
  o.addresses.loopback_allowed = true;  // the LAN is tried, at this computer
  auto link = devices_connect_link_job(ctl_dir(), service_.base_url(), "127.0.0.1", "rsp", kToken, rsp_id_,
                                       account_relay_connector(options()), o);
  ASSERT_TRUE(link) << link.error();
  EXPECT_EQ(link->path, "relay");
  EXPECT_EQ(engine->finish(), "");
}

}  // namespace
}  // namespace bw::test
