// A relay that recorded a whole session plays it back later, through the
// stand-in relay, as the device it recorded. The frame of the recording is
// taken (nothing tells it from a fresh one), but the side it is played to
// drew a new prefix, so its session key differs and the first recorded
// record fails: the answering engine receives not one byte, and the
// controller's session through its bridge ends at once. A side of the
// earlier scheme, which sealed with the pair's key itself, fails the same
// way.
#include <gtest/gtest.h>

#include <array>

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
    auto engine = ScriptedPeer::serve(
        Script{expect(auth_of(kToken)), send(AuthOk{}), expect(Ping{}), send(Pong{}), expect_end()});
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
  StopFlag stop = std::make_shared<std::atomic<bool>>(false);
  std::optional<Socket> dialled = accept_local_polling(*engine, stop, 5ms);
  ASSERT_TRUE(dialled);
  ASSERT_TRUE(dialled->set_read_timeout(10s));
  std::array<std::uint8_t, 64> buffer{};
  auto n = dialled->read_some(buffer);
  ASSERT_TRUE(n) << n.error().text;
  EXPECT_EQ(*n, 0u);
}

TEST_F(RelayReplayTest, AControllerMeetingARecordedOrEarlierSchemeAnsweringSideEndsAtTheFirstRecord) {
  genuine_session();
  const std::vector<std::string> recorded = relay_.binaries_from(rsp_id_);
  ASSERT_GE(recorded.size(), 3u);  // the frame, AuthOk, Pong

  // An answering side of the earlier scheme: its frame, then AuthOk sealed
  // under the pair's relay key itself.
  std::vector<std::string> earlier;
  {
    const RelayNoncePrefix prefix{0x0e, 0xa1, 0x1e, 0x40};
    RelaySealer sealer(derive_relay_key(sha256_digest(kToken)), prefix);
    const std::vector<std::uint8_t> frame = relay_handshake_frame(prefix);
    const std::vector<std::uint8_t> auth_ok = encode_message(PeerMessage(AuthOk{}));
    const std::vector<std::uint8_t> record = sealer.seal(auth_ok);
    earlier = {std::string(frame.begin(), frame.end()), std::string(record.begin(), record.end())};
  }
  struct Case {
    const char* name;
    const std::vector<std::string>& stream;
  };
  const Case cases[] = {{"recorded answering stream", recorded}, {"earlier scheme", earlier}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::expected<RelayBridge, std::string> bridge = std::unexpected(std::string("not run"));
    std::jthread connecting([&] { bridge = connect_bridge(); });
    auto replaying = play_back(rsp_id_, ctl_id_, c.stream);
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
    // The next case meets a fresh stand-in, not this one on its way out.
    replaying.reset();
    ASSERT_TRUE(relay_.wait_until([&] { return !relay_.connected(rsp_id_); }));
  }
}

}  // namespace
}  // namespace bw::test
