// The relay path end to end inside one process: connect_via_relay on one
// side, the relay responder on the other, the stand-in relay and account
// service between them, and scripted engines at the far ends.
#include <gtest/gtest.h>

#include <cstdlib>

#include "engine/relay_meeting.h"
#include "relay_path_fixture.h"
#include "support/scripted_peer.h"
#include "transport/connection.h"
#include "transport/session_auth.h"

namespace bw::test {
namespace {

using namespace msg;

PeerMessage auth_of(std::string_view token) { return Auth{sha256_digest(token)}; }

// An engine that accepts the token and answers one Ping.
Script answering_engine(std::string_view token) {
  return {expect(auth_of(token)), send(AuthOk{}), expect(Ping{}), send(Pong{}), expect_end()};
}

// Authenticates through the bridge, sends Ping and expects Pong.
void ping_through(const RelayBridge& bridge, std::string_view token) {
  auto conn = connect_peer(bridge.address_text(), 5s);
  ASSERT_TRUE(conn) << conn.error().text;
  ASSERT_TRUE(authenticate_to_peer(*conn, token));
  ASSERT_TRUE(send_message(conn->socket(), Ping{}));
  ASSERT_TRUE(conn->socket().set_read_timeout(10s));
  auto reply = recv_message(*conn);
  ASSERT_TRUE(reply && *reply) << (reply ? "end of stream" : reply.error().text);
  EXPECT_EQ(**reply, PeerMessage(Pong{}));
}

TEST(RelayUrl, BlankMeansTheBuiltInAddressAndSurroundingBlanksAreTrimmed) {
  const std::vector<std::pair<std::optional<std::string>, std::string>> cases = {
      {std::nullopt, std::string(RELAY_DEFAULT_URL)},
      {" \t\n", std::string(RELAY_DEFAULT_URL)},
      {"  ws://10.0.0.1:9000/relay \t", "ws://10.0.0.1:9000/relay"},
  };
  for (const auto& [value, expected] : cases) {
    ScopedEnv env("BRINDLEWAVE_RELAY_URL", value);
    EXPECT_EQ(relay_url(), expected);
  }
  EXPECT_TRUE(std::string(RELAY_DEFAULT_URL).starts_with("wss://"));
  EXPECT_TRUE(std::string(RELAY_DEFAULT_URL).ends_with("/relay"));
  EXPECT_EQ(bridge_start_error(Error{ErrorKind::Other, "no sockets"}), "本地桥启动失败：no sockets");
}

TEST(RelayCandidates, OnlyStringEndpointsOfCandidatesPayloadsAreCollected) {
  auto j = [](std::string_view t) { return *json_parse(t); };
  const std::vector<JsonValue> payloads = {
      j(R"({"kind":"candidates","endpoints":["","10.0.0.2:24801"]})"),
      j(R"({"kind":"other","endpoints":["1.1.1.1:1"]})"),
      j(R"({"kind":"candidates","endpoints":"1.1.1.1:1"})"),
      j(R"({"endpoints":[7,null,"b:2",["c:3"]],"kind":"candidates"})"),
      j(R"(["a:1"])"),
  };
  EXPECT_EQ(collect_candidates(payloads), (std::vector<std::string>{"", "10.0.0.2:24801", "b:2"}));
  EXPECT_EQ(json_to_compact_text(CandidatesSignal{{"", "10.0.0.2:24801"}}.to_json()),
            R"({"endpoints":["","10.0.0.2:24801"],"kind":"candidates"})");
}

TEST_F(RelayPathTest, SessionCrossesTheRelaySealedAndTheResponderStaysAvailable) {
  relay_.omit_observed_endpoint();  // candidates begin with an empty text: no punch
  auto engine = ScriptedPeer::serve(answering_engine(kToken));
  start_responder(engine->port());

  auto bridge = connect_bridge();
  ASSERT_TRUE(bridge) << bridge.error();
  EXPECT_EQ(bridge->route, "relay");
  EXPECT_EQ(bridge->detail, "经跨网络中继连接");
  EXPECT_TRUE(bridge->address_text().starts_with("127.0.0.1:"));
  ASSERT_TRUE(wait_log("relay responder: connected, waiting for ctl"));

  // The responder names its peer for the whole meeting; checked before the
  // ping, whose connection's end also ends the session and clears the name.
  EXPECT_TRUE(relay_.wait_until([&] { return relay_peer(*responder_shared_) == ctl_id_; }))
      << relay_peer(*responder_shared_).value_or("(none)");
  ping_through(*bridge, kToken);
  // The candidates went out with the empty observed endpoint first.
  const auto texts = relay_.texts_from(ctl_id_);
  ASSERT_FALSE(texts.empty());
  EXPECT_NE(texts.front().find(R"("payload":{"endpoints":[""],"kind":"candidates"})"), std::string::npos)
      << texts.front();

  // The relay saw the frame and records, never the Auth digest in clear.
  const Digest digest = sha256_digest(kToken);
  const std::string digest_text(digest.begin(), digest.end());
  const auto binaries = relay_.binaries_from(ctl_id_);
  ASSERT_GE(binaries.size(), 3u);
  EXPECT_EQ(binaries.front().substr(0, 4), "BWR1");
  for (const std::string& b : binaries) EXPECT_EQ(b.find(digest_text), std::string::npos);

  bridge->raise_stop();
  EXPECT_EQ(engine->finish(), "");
  // The pumped relay connection is used once; the responder meets anew.
  // ("中继连接已断开，重新连接", or the next wait's "中继连接断开：<reason>")
  ASSERT_TRUE(wait_log("relay responder: 中继连接"));
  ASSERT_TRUE(relay_.wait_until([&] { return relay_.auth_messages().size() >= 3; }));
  EXPECT_FALSE(relay_peer(*responder_shared_).has_value());
  // The session's stop watcher ended with its session, the engine still
  // running: watchers do not pile up over many sessions.
  EXPECT_TRUE(responder_shared_->threads.wait_idle(5s));
  EXPECT_FALSE(responder_shared_->stopping());

  // A second session through a new bridge works the same way.
  auto engine2 = ScriptedPeer::serve(answering_engine(kToken));
  stop_responder();
  start_responder(engine2->port());
  auto again = connect_bridge();
  ASSERT_TRUE(again) << again.error();
  ping_through(*again, kToken);
}

TEST_F(RelayPathTest, AFlippedBitEndsTheSessionAndIsLogged) {
  relay_.omit_observed_endpoint();
  auto engine = ScriptedPeer::serve(Script{expect(auth_of(kToken)), send(AuthOk{}), expect_end()});
  start_responder(engine->port());
  auto bridge = connect_bridge();
  ASSERT_TRUE(bridge) << bridge.error();
  auto conn = connect_peer(bridge->address_text(), 5s);
  ASSERT_TRUE(conn);
  ASSERT_TRUE(authenticate_to_peer(*conn, kToken));
  relay_.fault_binary(BinaryFault::FlipBit);
  ASSERT_TRUE(send_message(conn->socket(), Ping{}));
  EXPECT_TRUE(wait_log("relay bridge: decryption FAILED, dropping the stream: relay crypto: AEAD verification failed "
                       "(wrong key or tampered record)"));
  EXPECT_EQ(engine->finish(), "");
  ASSERT_TRUE(conn->socket().set_read_timeout(10s));
  auto after = recv_message(*conn);
  EXPECT_TRUE(!after || !*after);  // the controller's connection ends too
}

TEST_F(RelayPathTest, APunchToAnEngineThatKnowsTheTokenGoesDirect) {
  // The relay names a reachable engine as the answering side's address.
  TokenEngine direct(kToken, true);
  relay_.observe_as(direct.address());
  start_responder(1);  // never reached: the session goes direct
  ASSERT_TRUE(wait_log("relay responder: connected, waiting for ctl"));

  auto bridge = connect_bridge();
  ASSERT_TRUE(bridge) << bridge.error();
  EXPECT_EQ(bridge->route, "lan");
  EXPECT_EQ(bridge->detail, "打洞直连");
  EXPECT_TRUE(log_has("relay bridge: punch succeeded, session goes direct"));
  ping_through(*bridge, kToken);
  EXPECT_EQ(direct.authenticated(), 2);  // the punch's proof and the session
  // The answering side's peer left the relay before its crypto handshake.
  EXPECT_TRUE(wait_log("relay responder session ended: "));
}

TEST_F(RelayPathTest, APunchRefusedByTheEngineThereFallsBackToTheRelay) {
  TokenEngine refusing(kToken, false);
  relay_.observe_as(refusing.address());
  auto engine = ScriptedPeer::serve(answering_engine(kToken));
  start_responder(engine->port());
  ASSERT_TRUE(wait_log("relay responder: connected, waiting for ctl"));
  auto bridge = connect_bridge();
  ASSERT_TRUE(bridge) << bridge.error();
  EXPECT_EQ(bridge->route, "relay");
  ping_through(*bridge, kToken);
}

TEST_F(RelayPathTest, CandidatesAfterPairedAreNotWaitedFor) {
  // The controlling side is at the relay first: the answering side's
  // candidates come after "paired", so no punch is tried.
  TokenEngine direct(kToken, true);
  relay_.observe_as(direct.address());
  auto engine = ScriptedPeer::serve(answering_engine(kToken));
  std::expected<RelayBridge, std::string> bridge = std::unexpected(std::string("not run"));
  std::thread connecting([&] { bridge = connect_bridge(); });
  ASSERT_TRUE(relay_.wait_until([&] { return relay_.connected(ctl_id_); }));
  start_responder(engine->port());
  connecting.join();
  ASSERT_TRUE(bridge) << bridge.error();
  EXPECT_EQ(bridge->route, "relay");
  ping_through(*bridge, kToken);
  EXPECT_FALSE(log_has("relay bridge: punch succeeded"));
}

TEST_F(RelayPathTest, RaisingTheStopFlagBeforeAnyoneConnectsClosesThePunchedConnection) {
  TokenEngine direct(kToken, true);
  relay_.observe_as(direct.address());
  start_responder(1);
  ASSERT_TRUE(wait_log("relay responder: connected, waiting for ctl"));
  auto bridge = connect_bridge();
  ASSERT_TRUE(bridge) << bridge.error();
  ASSERT_EQ(bridge->route, "lan");
  const std::string address = bridge->address_text();
  const int ended_before = direct.ended();
  bridge->raise_stop();
  // The punched connection is closed, and the bridge's listener is gone.
  const auto until = std::chrono::steady_clock::now() + 10s;
  bool refused = false;
  while ((!refused || direct.ended() == ended_before) && std::chrono::steady_clock::now() < until) {
    refused = !connect_peer(address, 1s).has_value();
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(refused);
  EXPECT_GT(direct.ended(), ended_before);
}

TEST_F(RelayPathTest, FailuresBeforeTheBridgeAreUserTexts) {
  // Nobody at the relay for the peer.
  RelayPathOptions o = options();
  o.peer_wait = 100ms;
  auto alone = connect_via_relay(ctl_dir(), service_.base_url(), rsp_id_, kToken, o);
  ASSERT_FALSE(alone);
  EXPECT_EQ(alone.error(), "等对方上线超时：确认对方开着 Brindlewave 并且已登录同一账号。");

  // The relay unreachable.
  o.relay_url = "ws://127.0.0.1:1/relay";
  auto unreachable = connect_via_relay(ctl_dir(), service_.base_url(), rsp_id_, kToken, o);
  ASSERT_FALSE(unreachable);
  EXPECT_TRUE(unreachable.error().starts_with("连不上跨网络中继：")) << unreachable.error();

  // The service refuses the relay.
  service_.script("POST", "/api/relay/authorize", FakeReply::error(503, "down"));
  auto refused = connect_via_relay(ctl_dir(), service_.base_url(), rsp_id_, kToken, options());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "跨网络中继服务还没准备好，请稍后再试。");
}

TEST_F(RelayPathTest, ReplacedWhileWaitingEndsWithAFullStop) {
  RelayPathOptions o = options();
  std::expected<RelayBridge, std::string> result = std::unexpected(std::string("not run"));
  std::thread waiting([&] { result = connect_via_relay(ctl_dir(), service_.base_url(), rsp_id_, kToken, o); });
  ASSERT_TRUE(relay_.wait_until([&] { return relay_.connected(ctl_id_); }));
  // The same device connects again elsewhere.
  auto again = relay_connect(relay_.url(), make_relay_token(FAKE_RELAY_TOKEN_SECRET, {ctl_id_, rsp_id_}));
  ASSERT_TRUE(again);
  waiting.join();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "本机在别处打开了新的连接，这个连接被顶替了。");
}

TEST_F(RelayPathTest, ResponderServesTheLastEntryAndBacksOffOnADamagedDigest) {
  JsonValue other = JsonValue::object();
  other.add("device_id", "other-device");
  service_.add_device(kEmail, other);
  start_responder(1, {{ctl_id_, digest_hex(kToken), "ctl"}, {"other-device", std::string(63, 'a'), "other"}});
  ASSERT_TRUE(wait_log("relay responder: 预授权记录里的摘要格式不对"));
  // Retried after the back-off, each time after asking for the relay.
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (service_.count("POST", "/api/relay/authorize") < 2 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(5ms);
  }
  const auto asked = service_.requests_to("POST", "/api/relay/authorize");
  ASSERT_GE(asked.size(), 2u);
  for (const auto& r : asked) EXPECT_EQ(json_read_string_or(r.json(), "to_device_id", ""), "other-device");
  EXPECT_TRUE(relay_.auth_messages().empty());
}

TEST_F(RelayPathTest, HandshakeTimeoutKeepsTheResponderAtTheRelay) {
  start_responder(1);
  ASSERT_TRUE(wait_log("relay responder: connected, waiting for ctl"));
  // A peer that meets the responder but never sends its frame.
  auto silent = relay_connect(relay_.url(), make_relay_token(FAKE_RELAY_TOKEN_SECRET, {ctl_id_, rsp_id_}));
  ASSERT_TRUE(silent);
  ASSERT_TRUE(wait_log("relay responder session ended: 等对方完成加密握手超时", 30s));
  EXPECT_EQ(relay_.auth_messages().size(), 2u);  // no reconnection by the responder
  EXPECT_TRUE(relay_.connected(rsp_id_));
}

TEST_F(RelayPathTest, RefusedEnginePortEndsTheMeetingWithItsText) {
  auto closed = listen_tcp(SocketAddress::loopback_v4(0));
  ASSERT_TRUE(closed);
  const std::uint16_t port = closed->local_address()->port();
  closed->close();
  start_responder(port);
  relay_.omit_observed_endpoint();
  auto bridge = connect_bridge();
  ASSERT_TRUE(bridge) << bridge.error();
  EXPECT_TRUE(wait_log("relay responder session ended: 桥接不到本机引擎："));
}

TEST_F(RelayPathTest, AccountDeviceLinkGoesThroughTheRelayWhenTheLanIsSilent) {
  relay_.omit_observed_endpoint();
  TokenEngine engine(kToken, true);
  auto port = SocketAddress::parse(engine.address())->port();
  start_responder(port);
  LinkOptions o;
  o.probe.unreachable_after = 100ms;
  o.probe.retry_pause = 20ms;
  o.engine_port = 1;  // nothing on the LAN
  auto link = devices_connect_link_job(ctl_dir(), service_.base_url(), "127.0.0.1", "rsp", kToken, rsp_id_,
                                       account_relay_connector(options()), o);
  ASSERT_TRUE(link) << link.error();
  EXPECT_EQ(link->path, "relay");
  EXPECT_EQ(engine.authenticated(), 1);
  EXPECT_TRUE(log_has("devices_connect: LAN probe to 127.0.0.1 failed ("));
}

TEST_F(RelayPathTest, StoppingTheEngineEndsABridgedSessionAndTheResponder) {
  relay_.omit_observed_endpoint();
  auto engine = ScriptedPeer::serve(Script{expect(auth_of(kToken)), send(AuthOk{}), expect_end()});
  start_responder(engine->port());
  auto bridge = connect_bridge();
  ASSERT_TRUE(bridge) << bridge.error();
  auto conn = connect_peer(bridge->address_text(), 5s);
  ASSERT_TRUE(conn);
  ASSERT_TRUE(authenticate_to_peer(*conn, kToken));
  ASSERT_TRUE(relay_peer(*responder_shared_).has_value());
  stop_responder();  // joins the responder and waits for its watcher
  EXPECT_EQ(engine->finish(), "");
  EXPECT_FALSE(relay_peer(*responder_shared_).has_value());
}

}  // namespace
}  // namespace bw::test
