// The relay path end to end inside one process: connect_via_relay on one
// side, the relay responder on the other, the stand-in relay and account
// service between them, and scripted engines at the far ends.
#include <gtest/gtest.h>

#include <poll.h>

#include <atomic>
#include <cstdlib>
#include <future>

#include "controller_fixture.h"
#include "engine/controller_session.h"
#include "engine/relay/relay_meeting.h"
#include "engine/relay/relay_pump.h"
#include "engine/relay/relay_records.h"
#include "relay_path_fixture.h"
#include "support/process_memory.h"
#include "support/scripted_peer.h"
#include "support/socket_segment.h"
#include "support/test_ports.h"
#include "transport/connection.h"
#include "transport/session_auth.h"

namespace bw::test {
namespace {

using namespace msg;

// An engine that accepts the token and answers one Ping.
Script answering_engine(std::string_view token) {
  return {expect(auth_of(token)), send(AuthOk{}), expect(Ping{}), send(Pong{}), expect_end()};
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

TEST(RelayCandidates, AnEndpointIsTakenOnlyAsANumericAddressWithPort) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"203.0.113.7:24801", "203.0.113.7:24801"},
      {"[::1]:24801", "[::1]:24801"},
      {"localhost:24801", std::nullopt},
      {"relay.example:24801", std::nullopt},
      {"203.0.113.7", std::nullopt},
      {"::1:24801", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [endpoint, expected] : cases) {
    const std::optional<SocketAddress> address = relay_endpoint_address(endpoint);
    EXPECT_EQ(address ? std::optional(address->to_string()) : std::nullopt, expected) << endpoint;
  }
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
  EXPECT_EQ(binaries.front().substr(0, 4), "BWR2");
  EXPECT_EQ(binaries.front().size(), RELAY_HANDSHAKE_FRAME_SIZE);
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
  EXPECT_TRUE(responder_shared_->threads.wait_idle(kEventWait));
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

TEST_F(RelayPathTest, AnAddressOnlyTheRelayNamedReceivesNothingDerivedFromTheToken) {
  // The relay names a listener of its own as the answering side's address
  // (the answering side is there first, so its candidates reach the
  // controlling side before "paired") and keeps whatever reaches it.
  relay_.name_own_listener();
  auto engine = ScriptedPeer::serve(answering_engine(kToken));
  start_responder(engine->port());
  ASSERT_TRUE(wait_log("relay responder: connected, waiting for ctl"));
  ASSERT_TRUE(relay_.wait_until([&] { return !relay_.texts_from(rsp_id_).empty(); }));
  auto bridge = connect_bridge();
  ASSERT_TRUE(bridge) << bridge.error();
  EXPECT_EQ(bridge->route, "relay");
  EXPECT_EQ(bridge->detail, "经跨网络中继连接");
  ping_through(*bridge, kToken);
  bridge->raise_stop();
  EXPECT_EQ(engine->finish(), "");
  EXPECT_EQ(relay_.own_listener_bytes(), "");
  EXPECT_EQ(relay_.own_listener_connections(), 0u);
}

// The controlling side's candidates reach the responder before "paired",
// and the relay made them name a port on the answering computer itself (its
// single-instance port, say): the responder connects to none of them.
TEST_F(RelayPathTest, TheResponderConnectsToNoEndpointTheRelayNamed) {
  auto named = listen_tcp(SocketAddress::loopback_v4(0));
  ASSERT_TRUE(named);
  relay_.observe_as("127.0.0.1:" + std::to_string(named->local_address()->port()));
  auto engine = listen_tcp(SocketAddress::loopback_v4(0));  // no session is run here
  ASSERT_TRUE(engine);
  std::expected<RelayBridge, std::string> bridge = std::unexpected(std::string("not run"));
  std::jthread connecting([&] { bridge = connect_bridge(); });
  ASSERT_TRUE(relay_.wait_until([&] { return !relay_.texts_from(ctl_id_).empty(); }));
  start_responder(engine->local_address()->port());
  connecting.join();
  // The bridge stands once the responder's handshake frame came: a connect
  // of the meeting would have been made before it and would be waiting in
  // the listener's queue now.
  ASSERT_TRUE(bridge) << bridge.error();
  pollfd pending{named->fd(), POLLIN, 0};
  EXPECT_EQ(::poll(&pending, 1, 0), 0) << "a connection reached the named endpoint";
  EXPECT_FALSE(log_has("punch attempt"));
}

TEST_F(RelayPathTest, AFloodOfLargeSignalsWhileWaitingForThePeerKeepsMemoryBounded) {
  // Signals of nearly 8 MiB (the largest message) that would each parse into
  // about 160 MiB, while the controlling side waits for its peer.
  std::expected<RelayBridge, std::string> bridge = std::unexpected(std::string("not run"));
  // Taking in 96 MiB is slow under the sanitizers on a loaded machine: the
  // waits here only guard against a hang, and the peer wait must outlast
  // the flood.
  RelayPathOptions o = options();
  o.peer_wait = 180s;
  std::jthread connecting([&] { bridge = connect_via_relay(ctl_dir(), service_.base_url(), rsp_id_, kToken, o); });
  ASSERT_TRUE(relay_.wait_until([&] { return relay_.connected(ctl_id_); }));
  constexpr std::size_t kCount = 12;
  {
    ResidentPeak memory;
    relay_.flood_signals(ctl_id_, kCount, (8u << 20) - 64);
    EXPECT_TRUE(relay_.wait_until([&] { return relay_.stream_left(ctl_id_) == 0; }, 150s));
    EXPECT_TRUE(wait_log("relay: dropped a text message of ", 1s));
    memory.stop();
    EXPECT_LT(memory.peak_growth(), (std::size_t{128} << 20) + kSanitizerAllowance)
        << "resident memory grew by " << (memory.peak_growth() >> 20) << " MiB";
  }
  // The wait goes on undisturbed and the session works.
  relay_.omit_observed_endpoint();
  auto engine = ScriptedPeer::serve(answering_engine(kToken));
  start_responder(engine->port());
  connecting.join();
  ASSERT_TRUE(bridge) << bridge.error();
  ping_through(*bridge, kToken);
}

TEST_F(RelayPathTest, ASlowLocalReaderUnderAFastSenderLosesNothing) {
  // The answering engine admits the session and at once sends 16 MiB; the
  // controlling side's local reader takes it slowly. Small inbound marks
  // make the relay connections pause early (and would have made them
  // overflow without pausing). Both engines are held to the pump's segment
  // size on their local connections, so the pump's small receive buffers
  // take whole segments.
  std::atomic<std::size_t> answering_segment{0};
  constexpr std::size_t kTotal = 16u << 20;
  auto pattern = [](std::size_t i) { return static_cast<std::uint8_t>((i * 131) >> 8); };
  auto listener = listen_tcp(SocketAddress::loopback_v4(0));
  ASSERT_TRUE(listener);
  const std::uint16_t port = listener->local_address()->port();
  StopFlag no_one = std::make_shared<std::atomic<bool>>(false);
  std::jthread sender([&, no_one] {
    auto accepted = accept_local_polling(*listener, no_one, 5ms);
    if (!accepted) return;
    answering_segment = sending_segment(*accepted);
    Connection conn = wrap_connection(std::move(*accepted));
    auto auth = recv_message(conn);
    if (!auth || !*auth || !send_message(conn.socket(), AuthOk{})) return;
    auto go = recv_message(conn);  // raw bytes only once the verdict has been read
    if (!go || !*go) return;
    std::vector<std::uint8_t> chunk(64 * 1024);
    for (std::size_t sent = 0; sent < kTotal; sent += chunk.size()) {
      for (std::size_t k = 0; k < chunk.size(); ++k) chunk[k] = pattern(sent + k);
      if (!conn.socket().write_all(chunk)) return;
    }
    // The session stays until the reader has had everything: a session that
    // ended here would send the answering side back to the relay for a new
    // meeting while the tail is still on its way.
    (void)recv_message(conn);
  });
  // Raised on the way out, before the sender is joined.
  struct RaiseOnExit {
    StopFlag flag;
    ~RaiseOnExit() { flag->store(true); }
  } raise_on_exit{no_one};
  RelayPathOptions o = options();
  o.relay.inbound_high_water = 64 * 1024;
  o.relay.inbound_low_water = 32 * 1024;
  o.relay.inbound_limit_bytes = 512 * 1024;
  relay_.omit_observed_endpoint();
  EngineOptions eo;
  eo.relay = o;
  responder_shared_ = std::make_shared<EngineShared>(
      std::vector<PreauthEntry>{{ctl_id_, digest_hex(kToken), "ctl"}}, rsp_dir(), eo);
  responder_ = std::thread([shared = responder_shared_, port] { relay_responder_loop(shared, port); });
  auto bridge = connect_via_relay(ctl_dir(), service_.base_url(), rsp_id_, kToken, o);
  ASSERT_TRUE(bridge) << bridge.error();
  auto conn = connect_peer(bridge->address_text(), 5s);
  ASSERT_TRUE(conn);
  auto authed = authenticate_to_peer(*conn, kToken);
  ASSERT_TRUE(authed) << authed.error().text;
  EXPECT_GT(sending_segment(conn->socket()), 0u);
  EXPECT_LE(sending_segment(conn->socket()), RELAY_LOCAL_MAX_SEGMENT);
  EXPECT_GT(answering_segment.load(), 0u);
  EXPECT_LE(answering_segment.load(), RELAY_LOCAL_MAX_SEGMENT);
  ASSERT_TRUE(send_message(conn->socket(), Ping{}));
  ASSERT_TRUE(conn->socket().set_read_timeout(20s));
  std::vector<std::uint8_t> buffer(8 * 1024);
  std::size_t received = 0;
  std::size_t next_pause = 0;
  while (received < kTotal) {
    auto n = conn->socket().read_some(buffer);
    ASSERT_TRUE(n && *n > 0) << "stream ended after " << received << " bytes";
    for (std::size_t k = 0; k < *n; ++k) ASSERT_EQ(buffer[k], pattern(received + k)) << received + k;
    received += *n;
    if (received >= next_pause) {
      std::this_thread::sleep_for(10ms);  // the slow reader
      next_pause += 512 * 1024;
    }
  }
  EXPECT_FALSE(log_has("relay inbound queue overflow"));
  EXPECT_TRUE(send_message(conn->socket(), Ping{}));
}

// A file going out through the relay when the link slows tenfold: what is
// already on its way (the engine's socket, the pump's local connection, the
// outbound queue, the relay socket) now drains at the slower rate, all of it
// ahead of the next heartbeat. Stages sized for the fast rate held four
// seconds and more of the slow one, and a session ends after six without a
// Pong. Counted in bytes the answering engine receives between the moment
// the heartbeat is written and its arrival, so a loaded machine's timing
// does not enter.
class RelayPathOverANetworkTest : public RelayPathTest {
 public:
  RelayPathOverANetworkTest() : RelayPathTest(network()) {}

 private:
  static FakeRelayOptions network() {
    FakeRelayOptions o;
    o.max_segment = 1400;
    return o;
  }
};

TEST_F(RelayPathOverANetworkTest, AHeartbeatWaitsForLittleJustAfterTheLinkSlowedTenfold) {
  constexpr std::size_t kFast = 1'000'000;
  constexpr std::size_t kSlow = 100'000;
  constexpr std::size_t kFastBytes = 1'500'000;
  auto listener = listen_tcp(SocketAddress::loopback_v4(0));
  ASSERT_TRUE(listener);
  const std::uint16_t port = listener->local_address()->port();
  StopFlag no_one = std::make_shared<std::atomic<bool>>(false);
  std::atomic<std::size_t> received{0};
  std::promise<std::size_t> heartbeat_at;
  // The answering engine: admits the session, then counts the file's bytes
  // until the heartbeat comes.
  std::jthread answering([&, no_one] {
    auto accepted = accept_local_polling(*listener, no_one, 5ms);
    if (!accepted) return;
    Connection conn = wrap_connection(std::move(*accepted));
    auto auth = recv_message(conn);
    if (!auth || !*auth || !send_message(conn.socket(), AuthOk{})) return;
    for (;;) {
      auto m = recv_message(conn);
      if (!m || !*m) return;
      if (std::holds_alternative<FileChunk>(**m)) {
        received += encode_message(**m).size();
      } else if (std::holds_alternative<Ping>(**m)) {
        heartbeat_at.set_value(received.load());
        return;
      }
    }
  });
  struct RaiseOnExit {
    StopFlag flag;
    ~RaiseOnExit() { flag->store(true); }
  } raise_on_exit{no_one};
  start_responder(port);
  auto bridge = connect_bridge();
  ASSERT_TRUE(bridge) << bridge.error();
  // The controlling engine's connection to the bridge, as the pump makes it.
  auto conn = connect_peer(bridge->address_text(), 5s);
  ASSERT_TRUE(conn);
  bound_bridge_send_buffer(conn->socket());
  ASSERT_TRUE(authenticate_to_peer(*conn, kToken));
  auto handle = conn->socket().try_clone();
  ASSERT_TRUE(handle);
  auto writer = std::make_shared<SharedWriter>(std::move(*handle));
  relay_.throttle(ctl_id_, kFast, kFastBytes, kSlow);
  std::jthread file([writer](std::stop_token stop) {
    const std::vector<std::uint8_t> piece(32 * 1024, 0x5a);
    for (std::uint32_t id = 1; !stop.stop_requested(); ++id) {
      if (!writer->send_bulk(FileChunk{id, piece})) return;
    }
  });
  // Ends the file's sender before it is joined, whichever way the test ends.
  struct EndFile {
    std::shared_ptr<SharedWriter> writer;
    ~EndFile() { writer->shutdown(); }
  } end_file{writer};
  ASSERT_TRUE(relay_.wait_until([&] { return relay_.binary_bytes_from(ctl_id_) >= kFastBytes; }, 30s));
  const std::size_t before = received.load();
  ASSERT_TRUE(writer->send(Ping{}));
  auto arrived = heartbeat_at.get_future();
  ASSERT_EQ(arrived.wait_for(60s), std::future_status::ready);
  const std::size_t ahead = arrived.get() - before;
  // Two seconds of the slow link at most.
  EXPECT_LE(ahead, 2 * kSlow) << "bytes ahead of the heartbeat";
}

TEST_F(RelayPathTest, AReflectedHandshakeFrameEndsTheSetup) {
  // A relay that hands the controlling side its own frame back as the peer's.
  relay_.omit_observed_endpoint();
  std::expected<RelayBridge, std::string> bridge = std::unexpected(std::string("not run"));
  std::jthread connecting([&] { bridge = connect_bridge(); });
  auto mirror = relay_connect(relay_.url(), make_relay_token(FAKE_RELAY_TOKEN_SECRET, {rsp_id_, ctl_id_}));
  ASSERT_TRUE(mirror);
  for (;;) {
    std::optional<RelayEvent> e = relay_recv_event(**mirror, 20s);
    ASSERT_TRUE(e);
    if (e->kind != RelayEvent::Kind::Data) continue;
    ASSERT_TRUE(relay_try_send_data(**mirror, e->bytes));
    break;
  }
  connecting.join();
  ASSERT_FALSE(bridge);
  EXPECT_EQ(bridge.error(), "relay crypto: peer nonce prefix equals our own");
}

TEST_F(RelayPathTest, AnEngineStopEndsEachStepOfTheSetupWithinASecond) {
  // A TCP listener that accepts and never answers: the websocket never opens.
  auto mute = listen_tcp(SocketAddress::loopback_v4(0));
  ASSERT_TRUE(mute);
  const std::string mute_url = "ws://127.0.0.1:" + std::to_string(mute->local_address()->port()) + "/relay";
  StopFlag mute_stop = std::make_shared<std::atomic<bool>>(false);
  std::atomic<int> mute_accepted{0};
  std::vector<Socket> held;
  std::jthread mute_thread([&] {
    while (auto s = accept_local_polling(*mute, mute_stop, 5ms)) {
      held.push_back(std::move(*s));
      ++mute_accepted;
    }
  });
  std::shared_ptr<RelayConnection> silent_peer;

  struct Step {
    const char* name;
    std::function<void(RelayPathOptions&)> arrange;
    std::function<bool()> reached;
  };
  const std::vector<Step> steps = {
      {"account request",
       [&](RelayPathOptions&) { service_.script("POST", "/api/relay/authorize", FakeReply::hang()); },
       [&] { return service_.count("POST", "/api/relay/authorize") >= 1; }},
      {"websocket open", [&](RelayPathOptions& o) { o.relay_url = mute_url; }, [&] { return mute_accepted > 0; }},
      {"welcome",
       [&](RelayPathOptions&) { relay_.withhold_welcome(true); },
       [&] { return !relay_.auth_messages().empty(); }},
      {"peer wait",
       [&](RelayPathOptions&) { relay_.withhold_welcome(false); },
       [&] { return relay_.connected(ctl_id_); }},
      {"handshake",
       [&](RelayPathOptions&) {
         auto c = relay_connect(relay_.url(), make_relay_token(FAKE_RELAY_TOKEN_SECRET, {rsp_id_, ctl_id_}));
         ASSERT_TRUE(c);
         silent_peer = *c;
       },
       [&] { return !relay_.binaries_from(ctl_id_).empty(); }},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    RelayPathOptions o = options();
    o.peer_wait = 60s;
    o.handshake_wait = 60s;
    o.relay.connect_timeout = 60s;
    o.relay.welcome_timeout = 60s;
    o.account.max_time_secs = 60;
    step.arrange(o);
    std::atomic<bool> stop{false};
    std::expected<RelayBridge, std::string> result = std::unexpected(std::string("not run"));
    std::thread setup([&] { result = connect_via_relay(ctl_dir(), service_.base_url(), rsp_id_, kToken, o, &stop); });
    const bool reached = relay_.wait_until(step.reached);
    const auto raised = std::chrono::steady_clock::now();
    stop = true;
    setup.join();
    const auto took = std::chrono::steady_clock::now() - raised;
    EXPECT_TRUE(reached);
    EXPECT_LT(took, 1s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    EXPECT_EQ(result ? std::string("a bridge") : result.error(), RELAY_SETUP_STOPPED);
    service_.release_hung();  // the request left behind ends too
  }
  mute_stop->store(true);
}

TEST_F(RelayPathTest, AnEngineStopEndsTheControllersRelaySetupWithinASecond) {
  // The controller session loop serving an account device whose peer never
  // comes to the relay: its setup waits for the peer until the stop.
  Settings settings = controller_settings("acct-" + rsp_id_);
  settings.machines[1].id = "acct-" + rsp_id_;
  settings.machines[1].path = "relay";
  settings.machines[1].token = std::string(kToken);
  ASSERT_TRUE(write_settings(ctl_dir() / "settings.json", settings));
  EngineOptions eo;
  eo.relay = options();
  eo.relay.peer_wait = 60s;
  auto shared = std::make_shared<EngineShared>(std::vector<PreauthEntry>{}, ctl_dir(), eo);
  std::atomic<bool> ended{false};
  std::jthread loop([&] {
    controller_session_loop(settings, shared);
    ended = true;
  });
  ASSERT_TRUE(relay_.wait_until([&] { return relay_.connected(ctl_id_); }));
  const auto raised = std::chrono::steady_clock::now();
  shared->stop = true;
  const bool within = relay_.wait_until([&] { return ended.load(); }, 1s);
  const auto took = std::chrono::steady_clock::now() - raised;
  loop.join();
  EXPECT_TRUE(within) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  // Its relay connection goes with it, so it cannot knock out a new engine's.
  EXPECT_TRUE(relay_.wait_until([&] { return !relay_.connected(ctl_id_); }));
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

TEST_F(RelayPathTest, AHandshakeTimeoutEndsTheRespondersRelayConnection) {
  EngineOptions eo;
  eo.relay = options();
  eo.relay.handshake_wait = 300ms;
  responder_shared_ = std::make_shared<EngineShared>(
      std::vector<PreauthEntry>{{ctl_id_, digest_hex(kToken), "ctl"}}, rsp_dir(), eo);
  responder_ = std::thread([shared = responder_shared_] { relay_responder_loop(shared, 1); });
  ASSERT_TRUE(wait_log("relay responder: connected, waiting for ctl"));
  // A peer that meets the responder but never sends its frame.
  auto silent = relay_connect(relay_.url(), make_relay_token(FAKE_RELAY_TOKEN_SECRET, {ctl_id_, rsp_id_}));
  ASSERT_TRUE(silent);
  ASSERT_TRUE(wait_log("relay responder session ended: 等对方完成加密握手超时", 30s));
  // The failed meeting's connection goes (the silent peer hears the
  // responder leave), and the responder meets again on a new one.
  for (;;) {
    std::optional<RelayEvent> e = relay_recv_event(**silent, 20s);
    ASSERT_TRUE(e);
    if (e->kind == RelayEvent::Kind::PeerGone) break;
  }
  EXPECT_TRUE(relay_.wait_until([&] { return relay_.auth_messages().size() == 3; }));
}

TEST_F(RelayPathTest, AMessageBeforePairedIsNotTheControllersHandshakeFrame) {
  // A relay holding a stale frame hands it to the controller before the
  // meeting's "paired": the frame that counts is the one after it.
  relay_.omit_observed_endpoint();
  relay_.withhold_paired(true);
  TokenEngine engine(kToken, true);
  start_responder(SocketAddress::parse(engine.address())->port());
  ASSERT_TRUE(wait_log("relay responder: connected, waiting for ctl"));
  std::expected<RelayBridge, std::string> bridge = std::unexpected(std::string("not run"));
  std::thread connecting([&] { bridge = connect_bridge(); });
  ASSERT_TRUE(relay_.wait_until([&] { return relay_.connected(ctl_id_); }));
  relay_.send_binary(ctl_id_, forged_handshake_frame({'s', 't', 'a', 'l'}));
  relay_.send_text(ctl_id_, R"({"type":"paired"})");
  relay_.send_text(rsp_id_, R"({"type":"paired"})");
  connecting.join();
  ASSERT_TRUE(bridge) << bridge.error();
  ping_through(*bridge, kToken);
  EXPECT_EQ(engine.authenticated(), 1);
}

TEST_F(RelayPathTest, AFailedMeetingEndsTheControllersRelayConnection) {
  // "paired" and then a stale record where the peer's frame should be.
  relay_.withhold_paired(true);
  std::expected<RelayBridge, std::string> bridge = std::unexpected(std::string("not run"));
  std::thread connecting([&] { bridge = connect_bridge(); });
  ASSERT_TRUE(relay_.wait_until([&] { return relay_.connected(ctl_id_); }));
  relay_.send_text(ctl_id_, R"({"type":"paired"})");
  relay_.send_binary(ctl_id_, std::string(40, 's'));
  connecting.join();
  ASSERT_FALSE(bridge);
  EXPECT_EQ(bridge.error(), "relay crypto: bad crypto handshake frame");
  EXPECT_TRUE(relay_.wait_until([&] { return !relay_.connected(ctl_id_); }));
}

TEST_F(RelayPathTest, RefusedEnginePortEndsTheMeetingWithItsText) {
  const ClosedPort closed;
  start_responder(closed.port());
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
  o.addresses.loopback_allowed = true;  // the LAN is tried, at this computer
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
