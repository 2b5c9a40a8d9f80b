// A relay that recorded a whole session plays it back later, through the
// stand-in relay, as the device it recorded: the answering side's engine
// receives nothing, and the controlling side builds no bridge.
#include <gtest/gtest.h>
#include <poll.h>

#include "engine/relay/relay_handshake.h"
#include "relay_path_fixture.h"
#include "support/relay_token.h"
#include "support/scripted_peer.h"

namespace bw::test {
namespace {

using namespace msg;

constexpr std::string_view kRefusedLine =
    "relay crypto: handshake refused: the peer's nonce prefix was taken before for this pair (a replayed session)";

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

TEST_F(RelayReplayTest, AControllerStreamPlayedBackInjectsNothingIntoTheAnsweringEngine) {
  genuine_session();
  const std::vector<std::string> recorded = relay_.binaries_from(ctl_id_);
  ASSERT_GE(recorded.size(), 3u);  // the frame, Auth, Ping

  // The answering computer, later: its engine port is a listener that must
  // see no connection at all.
  auto engine = listen_tcp(SocketAddress::loopback_v4(0));
  ASSERT_TRUE(engine);
  start_responder(engine->local_address()->port());
  auto replaying = play_back(ctl_id_, rsp_id_, recorded);
  ASSERT_TRUE(replaying);
  ASSERT_TRUE(wait_log("relay responder session ended: " + std::string(RELAY_REPLAYED_HANDSHAKE)));
  EXPECT_TRUE(log_has(kRefusedLine));
  // The refusal is logged before anything would dial the port: whatever
  // got through would be waiting now.
  pollfd waiting{engine->fd(), POLLIN, 0};
  EXPECT_EQ(::poll(&waiting, 1, 0), 0);
}

TEST_F(RelayReplayTest, AnAnsweringStreamPlayedBackToTheControllerBuildsNoBridge) {
  genuine_session();
  const std::vector<std::string> recorded = relay_.binaries_from(rsp_id_);
  ASSERT_GE(recorded.size(), 3u);  // the frame, AuthOk, Pong

  std::expected<RelayBridge, std::string> bridge = std::unexpected(std::string("not run"));
  std::jthread connecting([&] { bridge = connect_bridge(); });
  auto replaying = play_back(rsp_id_, ctl_id_, recorded);
  ASSERT_TRUE(replaying);
  connecting.join();
  ASSERT_FALSE(bridge);
  EXPECT_EQ(bridge.error(), RELAY_REPLAYED_HANDSHAKE);
  EXPECT_TRUE(log_has(kRefusedLine));
}

}  // namespace
}  // namespace bw::test
