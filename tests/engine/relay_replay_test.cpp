// A relay that recorded a whole session plays it back later, through the
// stand-in relay, as the device it recorded. The frame of the recording is
// taken (nothing tells it from a fresh one), but the side it is played to
// drew a new body, so its session key differs and the first recorded record
// fails: the answering engine receives not one byte, and the controller's
// session through its bridge ends at once. That holds even when the side
// drew the very prefix of the recorded session again (a relay can drive it
// through meetings until it does): its 16 fresh bytes differ. A computer of
// an earlier version is told apart by its frame and the meeting ends at once.
#include <gtest/gtest.h>

#include <array>
#include <chrono>

#include "engine/relay/relay_handshake.h"
#include "engine/relay/relay_records.h"
#include "relay_path_fixture.h"
#include "support/relay_token.h"
#include "support/scripted_peer.h"
#include "transport/relay/relay_key.h"

namespace bw::test {
namespace {

using namespace msg;

constexpr std::string_view kFirstRecordFailed =
    "relay bridge: decryption FAILED, dropping the stream: relay crypto: AEAD verification failed (wrong key or "
    "tampered record)";

class RelayReplayTest : public RelayPathTest {
 protected:
  // One genuine session, controller to answering engine (Auth, Ping, Pong);
  // afterwards the relay holds what each side sent in it.
  void genuine_session() {
    relay_.omit_observed_endpoint();
    // Ahead of the engine's connection: both sides' account requests (curl),
    // relay connects and the meeting, which a loaded sanitizer run can take
    // well past the stand-in's usual 5 s over.
    ScriptedPeerOptions patient;
    patient.accept_timeout = 60s;
    auto engine = ScriptedPeer::serve(
        Script{expect(auth_of(kToken)), send(AuthOk{}), expect(Ping{}), send(Pong{}), expect_end()}, patient);
    start_responder(engine->port());
    auto bridge = connect_bridge();
    ASSERT_TRUE(bridge) << bridge.error();
    ping_through(*bridge, kToken);
    bridge->raise_stop();
    EXPECT_EQ(engine->finish(), "");
    stop_responder();
  }

  // Connects to the relay as `device` (meeting `peer`) and, once paired,
  // sends `recorded` in its order.
  std::shared_ptr<RelayConnection> play_back(const std::string& device, const std::string& peer,
                                             const std::vector<std::string>& recorded) {
    auto c = relay_connect(relay_.url(), make_relay_token(FAKE_RELAY_TOKEN_SECRET, {device, peer}));
    EXPECT_TRUE(c) << (c ? "" : c.error().text);
    if (!c) return nullptr;
    for (;;) {
      std::optional<RelayEvent> e = relay_recv_event(**c, 20s);
      EXPECT_TRUE(e);
      if (!e) return nullptr;
      if (e->kind == RelayEvent::Kind::Paired) break;
    }
    for (const std::string& message : recorded) {
      EXPECT_TRUE(relay_try_send_data(**c, std::vector<std::uint8_t>(message.begin(), message.end())));
    }
    return *c;
  }

  // The connection the responder's pump dials on `engine` (the engine port).
  static Socket dialled(const Socket& engine) {
    StopFlag stop = std::make_shared<std::atomic<bool>>(false);
    std::optional<Socket> s = accept_local_polling(engine, stop, 5ms);
    EXPECT_TRUE(s);
    if (!s) return Socket();
    EXPECT_TRUE(s->set_read_timeout(10s));
    return std::move(*s);
  }

  std::size_t count_in_log(std::string_view text) const {
    const std::string all = log();
    std::size_t n = 0;
    for (std::size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + text.size())) ++n;
    return n;
  }
};

TEST_F(RelayReplayTest, AControllerStreamPlayedBackGivesTheAnsweringEngineNothing) {
  genuine_session();
  const std::vector<std::string> recorded = relay_.binaries_from(ctl_id_);
  ASSERT_GE(recorded.size(), 3u);  // the frame, Auth, Ping

  // The answering computer, later (a new responder: nothing kept from the
  // first): its engine port is a listener of the test.
  auto engine = listen_tcp(SocketAddress::loopback_v4(0));
  ASSERT_TRUE(engine);
  start_responder(engine->local_address()->port());
  auto replaying = play_back(ctl_id_, rsp_id_, recorded);
  ASSERT_TRUE(replaying);
  ASSERT_TRUE(wait_log(kFirstRecordFailed));
  // The pump dialled the engine port after the frame and closed it again
  // at the first record: not one byte of the recording came through.
  Socket bridged = dialled(*engine);
  std::array<std::uint8_t, 64> buffer{};
  auto n = bridged.read_some(buffer);
  ASSERT_TRUE(n) << n.error().text;
  EXPECT_EQ(*n, 0u);
}

TEST_F(RelayReplayTest, AnAnsweringSideDrawingTheRecordedPrefixAgainStillGetsNothingFromThePlayBack) {
  genuine_session();
  const std::vector<std::string> recorded = relay_.binaries_from(ctl_id_);
  ASSERT_GE(recorded.size(), 3u);  // the frame, Auth, Ping
  const std::vector<std::string> answered = relay_.binaries_from(rsp_id_);
  ASSERT_FALSE(answered.empty());
  const std::string recorded_body = answered.front().substr(RELAY_HANDSHAKE_TAG.size());
  ASSERT_EQ(recorded_body.size(), RELAY_HANDSHAKE_BODY_SIZE);

  // The answering side's later meeting draws the recorded session's prefix
  // again (the relay drove it through meetings until it did). With fresh
  // bytes of its own the recording fails at its first record. The second
  // case, a side repeating all 20 bytes, shows what the recording would do
  // if the key rested on the prefixes alone: it opens.
  struct Case {
    const char* name;
    bool fresh_bytes_repeat;
  };
  const Case cases[] = {{"prefix repeats, fresh bytes new", false}, {"all 20 bytes repeat", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string drawn = recorded_body;
    if (!c.fresh_bytes_repeat) {
      for (std::size_t i = 4; i < drawn.size(); ++i) drawn[i] = static_cast<char>(~drawn[i]);
    }
    std::atomic<int> draws{0};
    auto engine = listen_tcp(SocketAddress::loopback_v4(0));
    ASSERT_TRUE(engine);
    const std::size_t failures_before = count_in_log(kFirstRecordFailed);
    start_responder_with(engine->local_address()->port(), [&](RelayPathOptions& o) {
      o.handshake_random = [&draws, drawn](std::span<std::uint8_t> out) {
        ++draws;
        if (out.size() != drawn.size()) return false;
        std::copy(drawn.begin(), drawn.end(), out.begin());
        return true;
      };
    });
    auto replaying = play_back(ctl_id_, rsp_id_, recorded);
    ASSERT_TRUE(replaying);
    Socket bridged = dialled(*engine);
    if (c.fresh_bytes_repeat) {
      // The engine is handed the recorded controller's Auth, as if from it.
      Connection conn = wrap_connection(std::move(bridged));
      auto first = recv_message(conn);
      ASSERT_TRUE(first && *first) << (first ? "end of stream" : first.error().text);
      EXPECT_EQ(**first, auth_of(kToken));
    } else {
      ASSERT_TRUE(wait_until([&] { return count_in_log(kFirstRecordFailed) > failures_before; }, 20s)) << log();
      std::array<std::uint8_t, 64> buffer{};
      auto n = bridged.read_some(buffer);
      ASSERT_TRUE(n) << n.error().text;
      EXPECT_EQ(*n, 0u);
    }
    EXPECT_GE(draws.load(), 1);
    stop_responder();
    replaying.reset();
    ASSERT_TRUE(relay_.wait_until([&] { return !relay_.connected(ctl_id_) && !relay_.connected(rsp_id_); }));
  }
}

TEST_F(RelayReplayTest, AControllerMeetingARecordedAnsweringSideEndsAtTheFirstRecord) {
  genuine_session();
  const std::vector<std::string> recorded = relay_.binaries_from(rsp_id_);
  ASSERT_GE(recorded.size(), 3u);  // the frame, AuthOk, Pong

  std::expected<RelayBridge, std::string> bridge = std::unexpected(std::string("not run"));
  std::jthread connecting([&] { bridge = connect_bridge(); });
  auto replaying = play_back(rsp_id_, ctl_id_, recorded);
  ASSERT_TRUE(replaying);
  connecting.join();
  // The frame alone cannot be told from a fresh one, so the bridge stands;
  // the session through it gets no AuthOk and ends, not waiting for one.
  ASSERT_TRUE(bridge) << bridge.error();
  auto conn = connect_peer(bridge->address_text(), 5s);
  ASSERT_TRUE(conn) << conn.error().text;
  const auto asked = std::chrono::steady_clock::now();
  AuthOptions patient;
  patient.verdict_wait = 20s;
  EXPECT_FALSE(authenticate_to_peer(*conn, kToken, patient));
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 10s);
  EXPECT_TRUE(wait_log(kFirstRecordFailed));
}

// A computer of an earlier version sends the 8-byte frame "BWR1" + prefix
// and takes only a frame of exactly that shape: it refuses our 24-byte frame
// by its length and leaves, while we refuse its frame with the text that
// asks the user to update it. Both sides end the meeting at once, not after
// the handshake's wait, whichever of them answers.
TEST_F(RelayReplayTest, EitherSideMeetingAnEarlierVersionIsToldToUpdateItAtOnce) {
  relay_.omit_observed_endpoint();
  // The earlier computer's side of a meeting: the peer's frame it was given.
  const auto earlier_computer = [this](const std::string& device, const std::string& peer) -> std::string {
    auto c = relay_connect(relay_.url(), make_relay_token(FAKE_RELAY_TOKEN_SECRET, {device, peer}));
    EXPECT_TRUE(c) << (c ? "" : c.error().text);
    if (!c) return {};
    bool paired = false;
    for (;;) {
      std::optional<RelayEvent> e = relay_recv_event(**c, 20s);
      EXPECT_TRUE(e);
      if (!e) return {};
      if (!paired && e->kind == RelayEvent::Kind::Paired) {
        paired = true;
        EXPECT_TRUE(relay_try_send_data(**c, std::vector<std::uint8_t>{'B', 'W', 'R', '1', 0x0e, 0xa1, 0x1e, 0x40}));
      } else if (paired && e->kind == RelayEvent::Kind::Data) {
        relay_close(**c);  // its handshake failed: it leaves the relay
        return std::string(e->bytes.begin(), e->bytes.end());
      }
    }
  };
  // What such a computer accepts as the peer's frame.
  const auto earlier_takes = [](const std::string& frame) { return frame.size() == 8 && frame.starts_with("BWR1"); };
  const auto patient = [](RelayPathOptions& o) { o.handshake_wait = 120s; };

  {
    SCOPED_TRACE("this computer controls");
    RelayPathOptions o = options();
    patient(o);
    std::expected<RelayBridge, std::string> bridge = std::unexpected(std::string("not run"));
    std::jthread connecting([&] { bridge = connect_via_relay(ctl_dir(), service_.base_url(), rsp_id_, kToken, o); });
    const std::string ours = earlier_computer(rsp_id_, ctl_id_);
    const auto met = std::chrono::steady_clock::now();
    connecting.join();
    EXPECT_LT(std::chrono::steady_clock::now() - met, 60s);
    EXPECT_EQ(ours.size(), RELAY_HANDSHAKE_FRAME_SIZE);
    EXPECT_FALSE(earlier_takes(ours));
    ASSERT_FALSE(bridge);
    EXPECT_EQ(bridge.error(), RELAY_PEER_OUTDATED_TEXT);
    ASSERT_TRUE(relay_.wait_until([&] { return !relay_.connected(ctl_id_) && !relay_.connected(rsp_id_); }));
  }
  {
    SCOPED_TRACE("this computer answers");
    auto engine = listen_tcp(SocketAddress::loopback_v4(0));
    ASSERT_TRUE(engine);
    start_responder_with(engine->local_address()->port(), patient);
    const std::string ours = earlier_computer(ctl_id_, rsp_id_);
    const auto met = std::chrono::steady_clock::now();
    EXPECT_EQ(ours.size(), RELAY_HANDSHAKE_FRAME_SIZE);
    EXPECT_FALSE(earlier_takes(ours));
    EXPECT_TRUE(wait_log("relay responder session ended: " + std::string(RELAY_PEER_OUTDATED_TEXT), 60s)) << log();
    EXPECT_LT(std::chrono::steady_clock::now() - met, 60s);
  }
}

}  // namespace
}  // namespace bw::test
