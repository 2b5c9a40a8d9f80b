// Connecting an account device: the grant, the probe with its reasons, the
// LAN-then-relay link and storing the machine.
#include "account/device_connect.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <mutex>
#include <tuple>

#include "account/device_identity.h"
#include "account_fixture.h"
#include "foundation/sha256.h"
#include "support/scripted_peer.h"
#include "support/test_ports.h"
#include "transport/socket.h"

namespace bw::test {
namespace {

using namespace std::chrono_literals;
using namespace msg;

constexpr std::string_view kGrantToken = "grant-token";

ConnectProbeOptions fast_probe() {
  ConnectProbeOptions o;
  o.connect_timeout = 1s;
  o.verdict_wait = 500ms;
  o.retry_pause = 20ms;
  o.unreachable_after = 150ms;
  o.give_up_after = 300ms;
  return o;
}

Script accepts() { return {expect(Auth{sha256_digest(kGrantToken)}), send(AuthOk{})}; }
Script rejects(std::uint8_t code) { return {expect(Auth{sha256_digest(kGrantToken)}), send(AuthReject{code})}; }

// A loopback port that refuses connections for the whole test program.
std::uint16_t closed_port() {
  static const ClosedPort closed;
  return closed.port();
}

TEST(StatusReply, IsTheStatusObject) {
  EXPECT_EQ(status_reply_json("connected"), "{\n  \"status\": \"connected\"\n}");
}

class DeviceConnect : public AccountTest {};

TEST_F(DeviceConnect, GrantAsksForTheTargetFromThisDevice) {
  sign_in_as("me@example.com");
  const std::string own = load_or_create_device_id(dir());
  service().add_device("me@example.com", J(R"({"device_id":")" + own + R"("})"));
  service().add_device("me@example.com", J(R"({"device_id":"pc 1"})"));
  auto token = devices_connect_grant_job(dir(), base(), "pc 1");
  ASSERT_TRUE(token) << token.error().text;
  EXPECT_EQ(service().connect_tokens(), std::vector<std::string>{*token});
  const auto sent = service().requests_to("POST", "/api/devices/*/connect-grant");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].path, "/api/devices/pc%201/connect-grant");
  EXPECT_EQ(sent[0].json(), J(R"({"from_device_id":")" + own + R"("})"));

  service().script("POST", "/api/devices/*/connect-grant", FakeReply::json(200, J(R"({"token":5})")));
  EXPECT_EQ(devices_connect_grant_job(dir(), base(), "pc 1").error().text, "服务返回的内容不完整，请稍后再试");
  service().script("POST", "/api/devices/*/connect-grant", FakeReply::json(200, J(R"({"token":""})")));
  EXPECT_EQ(devices_connect_grant_job(dir(), base(), "pc 1").value_or("x"), "");
}

TEST(ConnectProbe, AcceptanceRefusalsAndSilence) {
  {
    auto peer = ScriptedPeer::serve(accepts());
    EXPECT_TRUE(preauth_connect_probe(peer->address(), kGrantToken, "unreachable", fast_probe()));
  }
  {
    // Refused while the grant is not there yet, then accepted.
    auto peer = ScriptedPeer::serve(std::vector<Script>{rejects(1), rejects(1), accepts()});
    EXPECT_TRUE(preauth_connect_probe(peer->address(), kGrantToken, "unreachable", fast_probe()));
    EXPECT_EQ(peer->finish(), "");
  }
  const std::pair<Script, std::string> give_ups[] = {
      {rejects(1), "预授权还没同步到对方"},
      {rejects(2), "对方的回应不符合预期"},
      {rejects(3), "对方拒绝了这次连接"},
      {Script{expect_kind<Auth>(), send(Pong{})}, "对方没有给出鉴权结果"},
  };
  for (const auto& [script, reason] : give_ups) {
    SCOPED_TRACE(reason);
    auto peer = ScriptedPeer::serve(std::vector<Script>(200, script));
    auto r = preauth_connect_probe(peer->address(), kGrantToken, "unreachable", fast_probe());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "对方还没准备好（" + reason + "）。等十几秒后，再点一次连接。");
  }
  auto never = preauth_connect_probe("127.0.0.1:" + std::to_string(closed_port()), kGrantToken, "unreachable", fast_probe());
  ASSERT_FALSE(never);
  EXPECT_EQ(never.error().text, "unreachable");
}

// The LAN peers of these tests live on this computer: its loopback counts as
// another computer here.
AccountAddressRules loopback_allowed() { return AccountAddressRules{.loopback_allowed = true}; }

TEST(LinkJob, LanFirstThenTheRelayWithItsRoute) {
  LinkOptions o;
  o.probe = fast_probe();
  o.addresses = loopback_allowed();
  {
    // The LAN answers: the relay is not asked.
    auto peer = ScriptedPeer::serve(accepts());
    o.engine_port = peer->port();
    bool asked = false;
    RelayConnector relay = [&](auto&&...) -> std::expected<RelayRoute, std::string> {
      asked = true;
      return std::unexpected(std::string("no"));
    };
    auto r = devices_connect_link_job("/nonexistent", "http://x", "127.0.0.1", "PC", kGrantToken, "dev", relay, o);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->token, kGrantToken);
    EXPECT_FALSE(r->path);
    EXPECT_FALSE(asked);
  }
  o.engine_port = closed_port();
  // Relayed or punched, a device the LAN probe could not reach is a
  // relay-path machine: the engine must not dial the address that failed.
  for (const std::string route : {"relay", "lan"}) {
    SCOPED_TRACE(route);
    auto peer = ScriptedPeer::serve(accepts());
    bool stopped = false;
    RelayConnector relay = [&](const std::filesystem::path&, std::string_view, std::string_view device_id,
                               std::string_view token) -> std::expected<RelayRoute, std::string> {
      EXPECT_EQ(device_id, "dev");
      EXPECT_EQ(token, kGrantToken);
      return RelayRoute{peer->address(), route, [&stopped] { stopped = true; }};
    };
    auto r = devices_connect_link_job("/nonexistent", "http://x", "127.0.0.1", "PC", kGrantToken, "dev", relay, o);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->path, "relay");
    EXPECT_TRUE(stopped);
  }
  RelayConnector refused = [](auto&&...) -> std::expected<RelayRoute, std::string> {
    return std::unexpected(std::string("跨网络中继服务还没准备好，请稍后再试。"));
  };
  auto r = devices_connect_link_job("/nonexistent", "http://x", "127.0.0.1", "PC", kGrantToken, "dev", refused, o);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "局域网和跨网络中继都没连上。局域网：连不上PC（127.0.0.1）：对方可能刚离线、没连同一个网络，或防火墙拦住了 "
            "Brindlewave。确认对方在线、和你连着同一个网络后重试；还不行就改用 IP 直连或验证码方式重新配对。 "
            "中继：跨网络中继服务还没准备好，请稍后再试。 确认对方开着 Brindlewave、连着网络并且登录了同一账号，再点一次「连接」。");
  // A device the account service lists without a name is named as the pages name it.
  auto unnamed = devices_connect_link_job("/nonexistent", "http://x", "127.0.0.1", "", kGrantToken, "dev", refused, o);
  ASSERT_FALSE(unnamed);
  EXPECT_TRUE(unnamed.error().starts_with("局域网和跨网络中继都没连上。局域网：连不上未命名电脑（127.0.0.1）：")) << unnamed.error();
}

// A relay bridge serves one connection: after a refusal (the grant not yet
// at the target) the retry needs a bridge of its own, and the one before it
// is ended first.
TEST(LinkJob, EveryRelayRetryGetsAFreshBridge) {
  LinkOptions o;
  o.probe = fast_probe();
  o.addresses = loopback_allowed();
  o.probe.give_up_after = 5s;
  o.engine_port = closed_port();
  const Script bridges[] = {rejects(1), rejects(1), accepts()};
  std::vector<std::unique_ptr<ScriptedPeer>> peers;
  std::vector<std::string> events;
  RelayConnector relay = [&](auto&&...) -> std::expected<RelayRoute, std::string> {
    const std::size_t n = peers.size();
    if (n == std::size(bridges)) return std::unexpected(std::string("no more bridges"));
    events.push_back("bridge " + std::to_string(n));
    peers.push_back(ScriptedPeer::serve(bridges[n]));
    return RelayRoute{peers.back()->address(), "relay", [&events, n] { events.push_back("stop " + std::to_string(n)); }};
  };
  auto r = devices_connect_link_job("/nonexistent", "http://x", "127.0.0.1", "PC", kGrantToken, "dev", relay, o);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->path, "relay");
  EXPECT_EQ(events, (std::vector<std::string>{"bridge 0", "stop 0", "bridge 1", "stop 1", "bridge 2", "stop 2"}));
  for (const auto& peer : peers) EXPECT_EQ(peer->finish(), "");
}

// The application's side, recorded.
struct App {
  std::mutex mutex;
  Settings settings;
  std::vector<Settings> saved;
  bool fail_save = false;
  int restarts = 0;

  DeviceConnectHooks hooks(RelayConnector relay, std::uint16_t port,
                           AccountAddressRules addresses = loopback_allowed()) {
    DeviceConnectHooks h;
    h.dir = "/nonexistent";
    h.base = "http://x";
    h.relay = std::move(relay);
    h.store_settings = [this](const std::function<void(Settings&)>& change) -> Status {
      std::lock_guard lock(mutex);
      change(settings);
      if (fail_save) return fail(ErrorKind::PermissionDenied, "Permission denied (os error 13)");
      saved.push_back(settings);
      return {};
    };
    h.restart_engine = [this] { ++restarts; };
    h.options.probe = fast_probe();
    h.options.engine_port = port;
    h.options.addresses = addresses;
    return h;
  }
};

Settings with_local_machine(double x, std::uint32_t width, std::string role) {
  Settings s;
  s.self_id = "self";
  Machine self;
  self.id = "self";
  self.x = x;
  self.y = 40;
  self.resolution = Resolution{width, 1440};
  self.role = std::move(role);
  s.machines.push_back(self);
  return s;
}

TEST(ConnectAfterGrant, StoresTheDeviceBesideTheLocalMachineAndRestarts) {
  auto peer = ScriptedPeer::serve(accepts());
  App app;
  app.settings = with_local_machine(0, 2560, "controller");
  auto r = connect_after_grant(app.hooks({}, peer->port()), "dev-1", "PC", "windows", "127.0.0.1", kGrantToken);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, status_reply_json("connected"));
  ASSERT_EQ(app.settings.machines.size(), 2u);
  const Machine& m = app.settings.machines[1];
  EXPECT_EQ(m.id, "acct-dev-1");
  EXPECT_EQ(m.name, "PC");
  EXPECT_EQ(m.os, "windows");
  EXPECT_EQ(m.role, "controlled");
  EXPECT_EQ(m.addr, "127.0.0.1:" + std::to_string(peer->port()));
  EXPECT_EQ(m.token, std::string(kGrantToken));
  EXPECT_FALSE(m.path);
  EXPECT_EQ(m.resolution, (Resolution{1920, 1080}));
  EXPECT_EQ(m.x, 256);
  EXPECT_EQ(m.y, 40);
  EXPECT_FALSE(m.on_canvas);
  ASSERT_EQ(app.saved.size(), 1u);
  EXPECT_EQ(app.saved[0], app.settings);
  EXPECT_EQ(app.restarts, 1);

  // A second connection of the same device replaces it in place, and it
  // stays where the user put it on the canvas.
  auto again = ScriptedPeer::serve(accepts());
  Machine& placed = app.settings.machines[1];
  placed.name = "old";
  placed.x = -900;
  placed.y = 700;
  placed.w = 300;
  placed.h = 200;
  placed.on_canvas = true;
  const Machine before = placed;
  ASSERT_TRUE(connect_after_grant(app.hooks({}, again->port()), "dev-1", "PC", "windows", "127.0.0.1", kGrantToken));
  ASSERT_EQ(app.settings.machines.size(), 2u);
  const Machine& after = app.settings.machines[1];
  EXPECT_EQ(after.name, "PC");
  EXPECT_EQ(std::tuple(after.x, after.y, after.w, after.h, after.on_canvas),
            std::tuple(before.x, before.y, before.w, before.h, before.on_canvas));
}

TEST(ConnectAfterGrant, AFailedSaveKeepsTheMachineInMemoryWithoutRestart) {
  auto peer = ScriptedPeer::serve(accepts());
  App app;
  app.settings = with_local_machine(0, 1000, "controlled");
  app.fail_save = true;
  auto r = connect_after_grant(app.hooks({}, peer->port()), "dev-1", "PC", "macos", "127.0.0.1", kGrantToken);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Permission denied (os error 13)");
  EXPECT_EQ(app.restarts, 0);
  ASSERT_EQ(app.settings.machines.size(), 2u);
  EXPECT_EQ(app.settings.machines[1].role, "controller");
}

TEST(ConnectAfterGrant, ADeviceReachedOnlyPastTheLanIsStoredAsARelayPathMachine) {
  auto peer = ScriptedPeer::serve(accepts());
  App app;
  app.settings = with_local_machine(0, 1000, "controller");
  RelayConnector punched = [&](auto&&...) -> std::expected<RelayRoute, std::string> {
    return RelayRoute{peer->address(), "lan", [] {}};
  };
  const std::uint16_t lan_port = closed_port();
  auto r = connect_after_grant(app.hooks(punched, lan_port), "dev-7", "PC", "windows", "127.0.0.1", kGrantToken);
  ASSERT_TRUE(r) << r.error();
  const Machine& m = app.settings.machines[1];
  // Its id, not the LAN address that just failed: a relay-path machine names
  // no computer by address.
  EXPECT_EQ(m.addr, "acct-dev-7");
  EXPECT_EQ(m.path, "relay");
  EXPECT_EQ(m.token, std::string(kGrantToken));
}

TEST(ConnectAfterGrant, WithoutALanAddressOnlyTheRelayIsTriedAndTheAddressIsNotShared) {
  auto peer = ScriptedPeer::serve(accepts());
  App app;
  app.settings = with_local_machine(0, 1000, "controller");
  int asked = 0;
  RelayConnector relay = [&](auto&&...) -> std::expected<RelayRoute, std::string> {
    ++asked;
    return RelayRoute{peer->address(), "lan", [] {}};
  };
  auto r = connect_after_grant(app.hooks(relay, closed_port()), "dev-9", "Mac", "macos", "", kGrantToken);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(asked, 1);
  const Machine& m = app.settings.machines[1];
  // Never ":24801": that would look like every other device without an
  // address. No ':' at all, so only the id identifies it, and the relay is
  // its way in.
  ASSERT_TRUE(m.addr);
  EXPECT_EQ(m.addr->find(':'), std::string::npos);
  EXPECT_FALSE(m.addr->empty());
  EXPECT_EQ(m.path, "relay");
}

// The LAN address comes from the account service: anything but an IP
// address literal of another computer is neither dialled (a name would be
// resolved, here to this computer; loopback, shorthand and the unspecified
// address reach this computer too) nor stored; the relay is the device's
// way in.
TEST(ConnectAfterGrant, ALanAddressThatIsNotAnIpLiteralIsNeitherDialledNorStored) {
  auto lan = listen_tcp(SocketAddress::loopback_v4(0));
  ASSERT_TRUE(lan);
  struct Case {
    const char* lan_ip;
    AccountAddressRules rules;
  };
  const Case cases[] = {
      {"localhost", loopback_allowed()}, {"localhost.", loopback_allowed()}, {"127.0.0.1 ", loopback_allowed()},
      {"127.1", loopback_allowed()},     {"127.0.0.1", {}},                   {"0.0.0.0", {}},
      {"::ffff:127.0.0.1", {}},          {"0", {}},
  };
  for (const auto& [lan_ip, rules] : cases) {
    SCOPED_TRACE(lan_ip);
    auto peer = ScriptedPeer::serve(accepts());
    App app;
    app.settings = with_local_machine(0, 1000, "controller");
    RelayConnector relay = [&](auto&&...) -> std::expected<RelayRoute, std::string> {
      return RelayRoute{peer->address(), "relay", [] {}};
    };
    auto r = connect_after_grant(app.hooks(relay, lan->local_address()->port(), rules), "dev-5", "PC", "windows",
                                 lan_ip, kGrantToken);
    ASSERT_TRUE(r) << r.error();
    pollfd dialled{lan->fd(), POLLIN, 0};
    EXPECT_EQ(::poll(&dialled, 1, 0), 0) << "the LAN address was dialled";
    const Machine& m = app.settings.machines[1];
    EXPECT_EQ(m.addr, "acct-dev-5");
    EXPECT_EQ(m.path, "relay");
  }
}

}  // namespace
}  // namespace bw::test
