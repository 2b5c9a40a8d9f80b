// The controller session loop: which peer it serves, its counting and
// back-off (on a recording sleeper and a hand-moved clock), its hints, and
// address healing through the account's device list and LAN beacon hellos.
#include "engine/controller_session.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "account/auth_tokens.h"
#include "controller_fixture.h"
#include "engine/address_healing.h"
#include "support/fake_account_service.h"
#include "support/test_ports.h"
#include "transport/hello_line.h"

namespace bw::test {
namespace {

const std::string kRefusedHint = "对方拒绝了连接。处理：确认对方 Brindlewave 的引擎正在运行、防火墙放行 Brindlewave。";

// A loopback address that refuses connections for the whole test program.
std::string refused_address() {
  static const ClosedPort closed;
  return closed.address();
}

std::vector<std::chrono::milliseconds> totals(const std::vector<BackoffWait>& waits) {
  std::vector<std::chrono::milliseconds> out;
  for (const auto& w : waits) out.push_back(w.total);
  return out;
}

std::vector<std::chrono::milliseconds> seconds(std::initializer_list<int> list) {
  std::vector<std::chrono::milliseconds> out;
  for (int s : list) out.push_back(std::chrono::seconds(s));
  return out;
}

// An online device "dev-pc" of the account with that name and LAN address.
JsonValue account_device(const std::string& name, const std::string& lan_ip) {
  JsonValue device = JsonValue::object();
  device.add("device_id", "dev-pc");
  device.add("name", name);
  device.add("os", "windows");
  device.add("app_version", "0.2.14");
  device.add("lan_ip", lan_ip);
  device.add("last_seen", 1);
  device.add("online", true);
  return device;
}

class SessionLoopTest : public ControllerTest {
 protected:
  void SetUp() override {
    ControllerTest::SetUp();
    // A step that divides none of the waits, so each wait's end shows.
    options.wait_step = 7s;
  }

  // Signed in to `service`, whose account lists the peer "PC" at `lan_ip`.
  void sign_in_with_device(FakeAccountService& service, const std::string& lan_ip) {
    service.add_account("a@example.com", "password123");
    const FakeTokens t = service.issue_tokens("a@example.com");
    ASSERT_TRUE(save_auth_tokens(dir.path(), AuthTokens{"a@example.com", t.access_token, t.refresh_token}));
    service.add_device("a@example.com", account_device("PC", lan_ip));
  }
};

// ---- pure rules ------------------------------------------------------------------

TEST(ControllerHint, FirstMatchingTestDecides) {
  struct Case {
    std::string text;
    std::string hint_start;
  };
  const Case cases[] = {
      {"injection probe failed: peer did not confirm injection within 2s: timed out", "对方已连接，但它的键鼠注入自检没通过"},
      {"auth failed: peer gave no verdict within 3s", "连接失败：auth failed"},
      {"Connection TIMED OUT (os error 110)", "连接超时，对方电脑没有回应。"},
      {"peer heartbeat lost: no Pong for 6s", "连接失败：peer heartbeat lost"},
      {"capture start failed: CGEventTapCreate failed", "本机的键鼠捕获没能启动"},
      {"layout has no peer machine", "对方设备还没有添加到画布。"},
      {"Connection refused (os error 111)", "对方拒绝了连接。"},
      {"placement overlaps machine pc", "连接失败：placement overlaps machine pc。处理：确认对方开着 Brindlewave 后重试。"},
  };
  for (const Case& c : cases) {
    const std::string hint = connect_failure_hint(Error{ErrorKind::Other, c.text});
    EXPECT_TRUE(hint.starts_with(c.hint_start)) << c.text << " -> " << hint;
  }
  // "timeout" also counts, and the general hint keeps the text as it was.
  EXPECT_TRUE(connect_failure_hint(Error{ErrorKind::Other, "read Timeout"}).starts_with("连接超时"));
  EXPECT_EQ(connect_failure_hint(Error{ErrorKind::Other, "Weird"}), "连接失败：Weird。处理：确认对方开着 Brindlewave 后重试。");
}

TEST(ControllerBackoff, ThreeToThirtySeconds) {
  const ControllerOptions o;
  const std::pair<std::uint32_t, int> cases[] = {{0, 3}, {1, 6}, {2, 12}, {3, 24}, {4, 30}, {9, 30}, {4000000000u, 30}};
  for (auto [attempts, secs] : cases) EXPECT_EQ(backoff_wait(attempts, o), std::chrono::seconds(secs)) << attempts;
}

TEST(ControllerPeer, FirstPairedMachineWithAnAddressIsServed) {
  auto m = [](std::string id, std::optional<std::string> token, std::optional<std::string> addr) {
    Machine x = placed(std::move(id), "n", 0, 10, 10);
    x.token = std::move(token);
    x.addr = std::move(addr);
    return x;
  };
  const std::vector<Machine> machines = {m("mac", "t-self", "1.1.1.1:1"), m("a", std::nullopt, "1.1.1.2:1"),
                                         m("b", "t-b", std::nullopt),     m("c", "", "1.1.1.3:1"),
                                         m("d", "t-d", "1.1.1.4:1"),       m("e", "t-e", "1.1.1.5:1")};
  const Machine* served = find_served_peer(machines, "mac");
  ASSERT_NE(served, nullptr);
  EXPECT_EQ(served->id, "d");

  // Found again in reloaded settings by its token or its id.
  Machine by_token = m("d-renamed", "t-e", "9.9.9.9:1");
  Machine by_id = m("d", "t-new", "9.9.9.9:1");
  ASSERT_NE(find_served_peer(machines, "mac", &by_token), nullptr);
  EXPECT_EQ(find_served_peer(machines, "mac", &by_token)->id, "e");
  EXPECT_EQ(find_served_peer(machines, "mac", &by_id)->id, "d");
  Machine stranger = m("zz", "t-zz", "9.9.9.9:1");
  EXPECT_EQ(find_served_peer(machines, "mac", &stranger), nullptr);
  EXPECT_EQ(find_served_peer({}, "mac"), nullptr);
}

class JudgeTest : public testing::Test {
 protected:
  AttemptVerdict judge(std::optional<Error> error, bool passed = false, std::chrono::seconds lasted = 0s,
                       bool auto_reconnect = true) {
    return judge_attempt(attempts, record, auto_reconnect, AttemptOutcome{std::move(error), passed, lasted}, options);
  }
  static Error refused() { return Error{ErrorKind::Other, "Connection refused (os error 111)"}; }

  Machine record = [] {
    Machine m = placed("pc", "PC", 192, 2560, 1440);
    m.addr = "10.0.0.2:24801";
    m.token = kPeerToken;
    return m;
  }();
  std::uint32_t attempts = 0;
  ControllerOptions options;
};

TEST_F(JudgeTest, FailuresCountUpToOffline) {
  for (std::uint32_t n = 1; n <= 9; ++n) {
    const AttemptVerdict v = judge(refused());
    EXPECT_EQ(attempts, n);
    EXPECT_FALSE(v.end);
    EXPECT_TRUE(v.heal);
    ASSERT_TRUE(v.publish.has_value());
    EXPECT_EQ(v.publish->phase, "connecting");
    EXPECT_EQ(v.publish->detail, kRefusedHint + "（将自动重试）");
    EXPECT_EQ(v.publish->peer_id, "pc");
    EXPECT_EQ(v.publish->peer_name, "PC");
  }
  const AttemptVerdict v = judge(refused());
  EXPECT_TRUE(v.end);
  ASSERT_TRUE(v.publish.has_value());
  EXPECT_EQ(v.publish->phase, "offline");
  EXPECT_EQ(v.publish->detail, "PC 已离线，已停止自动重连。对方上线后，点「重新连接」即可连上。");
  EXPECT_EQ(v.log, (std::vector<std::string>{"controller session attempt failed: Connection refused (os error 111)",
                                             "controller: PC unreachable after 10 attempts; declaring it offline and "
                                             "stopping auto-reconnect"}));
}

TEST_F(JudgeTest, WithoutAutoReconnectTheThirdFailureIsAnError) {
  EXPECT_FALSE(judge(refused(), false, 0s, false).end);
  EXPECT_FALSE(judge(refused(), false, 0s, false).end);
  const AttemptVerdict v = judge(refused(), false, 0s, false);
  EXPECT_TRUE(v.end);
  ASSERT_TRUE(v.publish.has_value());
  EXPECT_EQ(v.publish->phase, "error");
  EXPECT_EQ(v.publish->detail, kRefusedHint);
  EXPECT_FALSE(v.publish->repair);
  EXPECT_EQ(v.publish->peer_id, "pc");
}

TEST_F(JudgeTest, BusyPeerIsNotCountedAndRejectionEnds) {
  attempts = 2;
  const Error busy{ErrorKind::PermissionDenied, "auth rejected by peer (code 3): already controlled by another machine"};
  for (int i = 0; i < 5; ++i) {
    const AttemptVerdict v = judge(busy, false, 0s, false);
    EXPECT_FALSE(v.end);
    EXPECT_FALSE(v.heal);
    EXPECT_EQ(v.publish->phase, "connecting");
    EXPECT_EQ(v.publish->detail, "PC 正被其他电脑控制，等它断开后自动接上");
  }
  EXPECT_EQ(attempts, 2u);
  // Code 30 is not the busy code.
  EXPECT_FALSE(is_busy_peer(Error{ErrorKind::PermissionDenied, "auth rejected by peer (code 30): unknown auth rejection"}));
  EXPECT_FALSE(is_busy_peer(Error{ErrorKind::Other, "(code 3)"}));

  const AttemptVerdict v = judge(Error{ErrorKind::PermissionDenied, "auth rejected by peer (code 1): pair token mismatch"});
  EXPECT_TRUE(v.end);
  EXPECT_EQ(v.publish->phase, "error");
  EXPECT_TRUE(v.publish->repair);
  EXPECT_EQ(v.publish->detail,
            "对方拒绝了连接：两台电脑保存的配对信息对不上（PC）。处理：点「重新配对」，重新向对方发起一次连接请求。");
  EXPECT_EQ(attempts, 2u);
}

TEST_F(JudgeTest, AnUnnamedPeerReadsAsUnnamedInEveryText) {
  record.name = "";
  const Error busy{ErrorKind::PermissionDenied, "auth rejected by peer (code 3): already controlled by another machine"};
  EXPECT_EQ(judge(busy).publish->detail, "未命名电脑 正被其他电脑控制，等它断开后自动接上");
  // The name the status carries stays as stored: the pages show it their way.
  EXPECT_EQ(judge(busy).publish->peer_name, "");
  attempts = 9;
  EXPECT_EQ(judge(refused()).publish->detail, "未命名电脑 已离线，已停止自动重连。对方上线后，点「重新连接」即可连上。");
  EXPECT_EQ(judge(Error{ErrorKind::PermissionDenied, "auth rejected by peer (code 1): pair token mismatch"}).publish->detail,
            "对方拒绝了连接：两台电脑保存的配对信息对不上（未命名电脑）。处理：点「重新配对」，重新向对方发起一次连接请求。");
}

TEST_F(JudgeTest, SessionsThatPassedTheProbe) {
  const Error lost{ErrorKind::TimedOut, "peer heartbeat lost: no Pong for 6s"};
  attempts = 7;
  // Long enough: the count restarts at 1, no healing.
  AttemptVerdict v = judge(lost, true, 10s);
  EXPECT_EQ(attempts, 1u);
  EXPECT_FALSE(v.heal);
  // Shorter than 10 s: counted, still no healing.
  v = judge(lost, true, 9s);
  EXPECT_EQ(attempts, 2u);
  EXPECT_FALSE(v.heal);
  // Long but never passed the probe: counted, healing.
  v = judge(lost, false, 60s);
  EXPECT_EQ(attempts, 3u);
  EXPECT_TRUE(v.heal);
}

// A relay-path peer dials no address, so its failures look for none.
TEST_F(JudgeTest, RelayPathFailuresAreNotHealed) {
  record.id = "acct-dev-pc";
  record.path = "relay";
  for (std::uint32_t n = 1; n <= 3; ++n) {
    const AttemptVerdict v = judge(refused(), false, 60s);
    EXPECT_EQ(attempts, n);
    EXPECT_FALSE(v.heal);
  }
}

TEST_F(JudgeTest, NormalEnds) {
  attempts = 5;
  AttemptVerdict v = judge(std::nullopt, true, 1s);
  EXPECT_FALSE(v.end);
  EXPECT_FALSE(v.publish.has_value());
  EXPECT_EQ(attempts, 0u);
  EXPECT_EQ(v.log, std::vector<std::string>{"controller session ended; will reconnect"});

  // Without auto-reconnect the loop ends without a status change.
  v = judge(std::nullopt, true, 1s, false);
  EXPECT_TRUE(v.end);
  EXPECT_FALSE(v.publish.has_value());
  EXPECT_TRUE(v.log.empty());
}

// ---- healing sources ----------------------------------------------------------------

TEST(HealingSources, AccountDevices) {
  auto d = [](std::string name, std::string ip, bool online = true, bool self = false) {
    DeviceRecord r;
    r.device_id = "id-" + name;
    r.name = std::move(name);
    r.lan_ip = std::move(ip);
    r.online = online;
    r.is_self = self;
    return r;
  };
  struct Case {
    const char* what;
    std::vector<DeviceRecord> devices;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"by name", {d("Other", "10.0.0.3"), d("PC", "10.0.0.4")}, "10.0.0.4:24801"},
      {"the only reachable one", {d("Other", "10.0.0.3"), d("PC", "10.0.0.4", false), d("Me", "10.0.0.5", true, true)},
       "10.0.0.3:24801"},
      {"two others, no name match", {d("A", "10.0.0.3"), d("B", "10.0.0.4")}, std::nullopt},
      {"named but offline", {d("PC", "10.0.0.4", false)}, std::nullopt},
      {"no LAN address", {d("PC", "")}, std::nullopt},
      {"a host name is not connected to", {d("PC", "evil.example")}, std::nullopt},
      {"extra text is refused", {d("PC", "10.0.0.4:99")}, std::nullopt},
      {"this computer's loopback is not the peer", {d("PC", "127.0.0.1")}, std::nullopt},
      {"nor shorthand for it", {d("PC", "127.1")}, std::nullopt},
      {"nor the unspecified address", {d("PC", "0.0.0.0")}, std::nullopt},
      {"nor broadcast", {d("PC", "255.255.255.255")}, std::nullopt},
      {"nor IPv6 loopback", {d("PC", "::1")}, std::nullopt},
      // A device with an address we would not dial is not reachable, so it
      // does not leave the other one as "the only reachable device" wrongly,
      // nor is it taken as that one.
      {"the only dialable one", {d("Other", "10.0.0.3"), d("Two", "127.0.0.1")}, "10.0.0.3:24801"},
      {"an IPv6 literal", {d("PC", "FE80::4")}, "[fe80::4]:24801"},
      {"nothing", {}, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(account_candidate(c.devices, "PC", 24801), c.want) << c.what;
  EXPECT_EQ(reachable_account_devices(cases[1].devices).size(), 1u);
}

// A healed address goes only onto machines the LAN path dials: one reached
// through the relay keeps its address, its id (a LAN address there would make
// it look like the device at that address). The file is read as it is, not
// through loading, which would hide such an address again.
TEST(HealingSources, AHealedAddressIsStoredOnlyOnLanPathMachines) {
  TempDir dir;
  const auto file = dir.path() / "settings.json";
  auto machine = [](std::string id, std::optional<std::string> token, std::optional<std::string> path) {
    Machine m;
    m.id = std::move(id);
    m.addr = path ? m.id : "10.0.0.1:24801";
    m.token = std::move(token);
    m.path = std::move(path);
    return m;
  };
  struct Case {
    Machine machine;
    const char* peer_id;  // the served peer, whose pair token is "tok"
    const char* want;
  };
  const Case cases[] = {
      {machine("peer", "tok", std::nullopt), "peer", "10.0.0.9:24801"},
      {machine("acct-a", "tok", std::nullopt), "peer", "10.0.0.9:24801"},   // its token, on the LAN path
      {machine("acct-b", "tok", "relay"), "peer", "acct-b"},          // its token, through the relay
      {machine("acct-c", std::nullopt, "relay"), "acct-c", "acct-c"},  // its id, through the relay
      {machine("unrelated", "other", std::nullopt), "peer", "10.0.0.1:24801"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.machine.id);
    Settings s = default_settings();
    s.machines.push_back(c.machine);
    ASSERT_TRUE(write_settings(file, s));
    ASSERT_TRUE(store_healed_address(file, c.peer_id, std::string("tok"), "10.0.0.9:24801"));
    const auto text = read_text_file(file);
    ASSERT_TRUE(text.has_value());
    const auto parsed = json_parse(*text);
    ASSERT_TRUE(parsed.has_value());
    const Settings stored = settings_from_json(*parsed);
    const Machine* found = nullptr;
    for (const Machine& m : stored.machines) {
      if (m.id == c.machine.id) found = &m;
    }
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->addr, c.want);
  }
}

// The account's list gives the peer's new address (no beacon needed): the
// candidate is "<lan_ip>:<port>", the old address counts as tried.
TEST(HealingSources, TheAccountListGivesTheCandidate) {
  TempDir dir;
  FakeAccountService service;
  ScopedEnv api("BRINDLEWAVE_AUTH_API", service.base_url());
  service.add_account("a@example.com", "password123");
  const FakeTokens t = service.issue_tokens("a@example.com");
  ASSERT_TRUE(save_auth_tokens(dir.path(), AuthTokens{"a@example.com", t.access_token, t.refresh_token}));
  service.add_device("a@example.com", account_device("PC", "10.0.0.4"));
  // The beacon port is held, so only the account can answer.
  auto held = bind_udp(*SocketAddress::parse("127.0.0.1:0"), false);
  ASSERT_TRUE(held.has_value());
  ControllerOptions o;
  o.heal_listen_addr = "127.0.0.1:" + std::to_string(held->local_address()->port());
  o.heal_listen_for = 50ms;
  o.heal_recv_timeout = 10ms;
  std::set<std::string> tried;
  const HealingInput input{"PC", std::string("10.0.0.2:24801"), "install-mac", dir.path()};
  EXPECT_EQ(heal_peer_address(input, tried, o), "10.0.0.4:24801");
  EXPECT_EQ(tried, std::set<std::string>{"10.0.0.2:24801"});
  EXPECT_EQ(service.count("GET", "/api/devices"), 1u);
  // Tried already: no candidate the next time.
  tried.insert("10.0.0.4:24801");
  EXPECT_EQ(heal_peer_address(input, tried, o), std::nullopt);
}

TEST(HealingSources, BeaconHellos) {
  auto h = [](std::string id, std::string name, std::string sender) {
    HelloLine line;
    line.id = std::move(id);
    line.name = std::move(name);
    line.port = 24801;
    return HeardHello{line, std::move(sender)};
  };
  EXPECT_EQ(beacon_candidate({h("1", "TP", "10.0.0.3:24801"), h("2", "PC", "10.0.0.4:24801")}, "PC"), "10.0.0.4:24801");
  EXPECT_EQ(beacon_candidate({h("1", "TP", "10.0.0.3:24801")}, "PC"), "10.0.0.3:24801");
  EXPECT_EQ(beacon_candidate({h("1", "TP", "10.0.0.3:24801"), h("2", "XX", "10.0.0.4:24801")}, "PC"), std::nullopt);
  EXPECT_EQ(beacon_candidate({}, "PC"), std::nullopt);
}

TEST(HealingSources, ListeningBesideTheDiscoveryListenerFails) {
  // The discovery listener binds with SO_REUSEADDR; healing's socket does
  // not, so it cannot bind beside it.
  auto beacon = bind_udp(*SocketAddress::parse("127.0.0.1:0"), true);
  ASSERT_TRUE(beacon.has_value());
  const std::uint16_t port = beacon->local_address()->port();
  ControllerOptions o;
  o.heal_listen_for = 50ms;
  o.heal_recv_timeout = 10ms;
  EXPECT_EQ(listen_for_hellos("127.0.0.1:" + std::to_string(port), "own", o), std::nullopt);
}

TEST(HealingSources, ListeningKeepsTheLatestHelloOfEachOtherComputer) {
  // The listener binds a port the system picks and says which.
  std::atomic<std::uint16_t> port{0};
  ControllerOptions o;
  o.heal_listen_for = 400ms;
  o.heal_recv_timeout = 10ms;
  o.heal_listening = [&port](std::uint16_t bound) { port.store(bound); };
  std::atomic<bool> done{false};
  std::thread sender([&] {
    while (port.load() == 0 && !done.load()) std::this_thread::sleep_for(1ms);
    auto socket = bind_udp(*SocketAddress::parse("127.0.0.1:0"), false);
    const auto to = SocketAddress::loopback_v4(port.load());
    // PC's older hello comes once, before its newer one; the rest again and
    // again, so the window may end anywhere in a round.
    const std::string older = format_hello_line("pc-id", "windows", 24850, 2560, 1440, "PC");
    const std::string lines[] = {
        format_hello_line("own", "macos", 24801, 1920, 1080, "My Mac"),
        "not a hello line",
        format_hello_line("pc-id", "windows", 24851, 2560, 1440, "PC"),
        format_hello_line("tp-id", "linux", 24801, 0, 0, "TP"),
    };
    const auto send_line = [&](const std::string& line) {
      (void)send_datagram(*socket, std::span(reinterpret_cast<const std::uint8_t*>(line.data()), line.size()), to);
    };
    send_line(older);
    while (!done.load()) {
      for (const auto& line : lines) send_line(line);
      std::this_thread::sleep_for(20ms);
    }
  });
  auto heard = listen_for_hellos("127.0.0.1:0", "own", o);
  done.store(true);
  sender.join();
  ASSERT_TRUE(heard.has_value());
  ASSERT_EQ(heard->size(), 2u);
  EXPECT_EQ((*heard)[0].hello.id, "pc-id");
  EXPECT_EQ((*heard)[0].sender, "127.0.0.1:24851") << "the latest hello of that computer";
  EXPECT_EQ((*heard)[1].sender, "127.0.0.1:24801");
}

// ---- the loop -----------------------------------------------------------------------

TEST_F(SessionLoopTest, NoServedPeerEndsAtOnce) {
  Settings s = controller_settings("x");
  s.machines[1].addr.reset();
  start_loop(s);
  ASSERT_TRUE(loop_ends_within(2000ms));
  EXPECT_EQ(log_count("controller:"), 0u);
  EXPECT_EQ(status().phase, "starting");
}

TEST_F(SessionLoopTest, PeerOffTheCanvasIsNotContacted) {
  auto listener = listen_tcp(*SocketAddress::parse("127.0.0.1:0"));
  ASSERT_TRUE(listener.has_value());
  Settings s = controller_settings(listener->local_address()->to_string());
  s.machines[1].on_canvas = false;
  start_loop(s);
  ASSERT_TRUE(loop_ends_within(2000ms));
  EXPECT_EQ(log_count("controller: PC is paired but not on the canvas; session loop skipped"), 1u);
  EXPECT_EQ(status().phase, "starting");
  ::fcntl(listener->fd(), F_SETFL, O_NONBLOCK);
  EXPECT_FALSE(accept_connection(*listener).has_value()) << "nobody connected";
}

TEST_F(SessionLoopTest, UnreachablePeerGoesOfflineAfterTenAttempts) {
  start_loop(controller_settings(refused_address()));
  ASSERT_TRUE(loop_ends_within(20000ms));
  EXPECT_EQ(totals(waits()), seconds({6, 12, 24, 30, 30, 30, 30, 30, 30}));
  for (const auto& w : waits()) {
    EXPECT_EQ(w.status.phase, "connecting");
    EXPECT_EQ(w.status.detail, kRefusedHint + "（将自动重试）");
  }
  const EngineStatus s = status();
  EXPECT_EQ(s.phase, "offline");
  EXPECT_EQ(s.peer_id, "pc");
  EXPECT_EQ(s.detail, "PC 已离线，已停止自动重连。对方上线后，点「重新连接」即可连上。");
  EXPECT_EQ(log_count("controller session attempt failed: "), 10u);
  EXPECT_EQ(log_count("controller: PC unreachable after 10 attempts"), 1u);
  // Healing found nothing (not signed in, its port taken): the old address
  // was tried each time.
  EXPECT_EQ(log_count("not answering at"), 0u);
}

TEST_F(SessionLoopTest, WithoutAutoReconnectTheThirdFailureEndsInError) {
  Settings s = controller_settings(refused_address());
  s.general.auto_reconnect = false;
  start_loop(s);
  ASSERT_TRUE(loop_ends_within(10000ms));
  EXPECT_EQ(totals(waits()), seconds({6, 12}));
  EXPECT_EQ(status().phase, "error");
  EXPECT_EQ(status().detail, kRefusedHint);
}

TEST_F(SessionLoopTest, BusyPeerRetriesUncountedUntilItRejects) {
  const Script busy = {expect_kind<msg::Auth>(), send(msg::AuthReject{3})};
  auto peer = ScriptedPeer::serve(std::vector<Script>{busy, busy, busy, {expect_kind<msg::Auth>(), send(msg::AuthReject{1})}});
  Settings s = controller_settings(peer->address());
  s.general.auto_reconnect = false;  // three counted failures would end it
  start_loop(s);
  ASSERT_TRUE(loop_ends_within(10000ms));
  EXPECT_EQ(peer->finish(), "");
  EXPECT_EQ(totals(waits()), seconds({3, 3, 3}));
  for (const auto& w : waits()) EXPECT_EQ(w.status.detail, "PC 正被其他电脑控制，等它断开后自动接上");
  const EngineStatus st = status();
  EXPECT_EQ(st.phase, "error");
  EXPECT_TRUE(st.repair);
  EXPECT_EQ(st.peer_name, "PC");
}

TEST_F(SessionLoopTest, SessionsThatPassedTheProbeAreCountedWithoutHealing) {
  // A session of 10 s (on the test's clock) that then fails, then one that
  // fails at once, then one that runs until the engine stops.
  const Script long_one = admitted() + Script{call([this] { clock.advance(10s); }), close_connection()};
  const Script short_one = admitted() + Script{close_connection()};
  const Script last = admitted() + Script{expect_end()};
  auto peer = ScriptedPeer::serve(std::vector<Script>{long_one, short_one, last}, draining());
  start_loop(controller_settings(peer->address()));
  ASSERT_TRUE(wait_until([&] { return log_count("capture self-check ok") == 3; }));
  EXPECT_EQ(status().phase, "connected");
  engine()->stop.store(true);
  ASSERT_TRUE(loop_ends_within(5000ms));
  EXPECT_EQ(peer->finish(), "");
  EXPECT_EQ(totals(waits()), seconds({6, 12}));
  EXPECT_EQ(log_count("not answering at"), 0u);
  EXPECT_EQ(log_count("controller session attempt failed: "), 2u);
}

TEST_F(SessionLoopTest, PeerRemovedFromTheCanvasWhileWaiting) {
  Settings s = controller_settings(refused_address());
  during_wait = [this, s](std::size_t) {
    Settings changed = s;
    changed.machines[1].on_canvas = false;
    ASSERT_TRUE(write_settings(dir.path() / "settings.json", changed));
  };
  start_loop(s);
  ASSERT_TRUE(loop_ends_within(5000ms));
  EXPECT_EQ(waits().size(), 1u);
  EXPECT_EQ(log_count("controller: PC was removed from the canvas; session loop ends"), 1u);
  EXPECT_EQ(log_count("controller session attempt failed"), 1u);
  EXPECT_EQ(status().phase, "connecting") << "the last status stays";
}

TEST_F(SessionLoopTest, ReloadedRecordGivesTheNextAddress) {
  auto peer = ScriptedPeer::serve(Script{expect_kind<msg::Auth>(), send(msg::AuthReject{1})});
  Settings s = controller_settings(refused_address());
  during_wait = [this, s, addr = peer->address()](std::size_t) {
    Settings changed = s;
    changed.machines[1].addr = addr;  // the shell saved a new address
    ASSERT_TRUE(write_settings(dir.path() / "settings.json", changed));
  };
  start_loop(s);
  ASSERT_TRUE(loop_ends_within(5000ms));
  EXPECT_EQ(peer->finish(), "");
  EXPECT_EQ(status().phase, "error");
}

TEST_F(SessionLoopTest, OnlyTheFirstPairedMachineIsServed) {
  auto first = ScriptedPeer::serve(Script{expect_kind<msg::Auth>(), send(msg::AuthReject{1})});
  auto other = listen_tcp(*SocketAddress::parse("127.0.0.1:0"));
  ASSERT_TRUE(other.has_value());
  Settings s = controller_settings(first->address());
  Machine tp = placed("tp", "TP", 384, 800, 600);
  tp.token = "tp-token";
  tp.addr = other->local_address()->to_string();
  s.machines.push_back(tp);
  start_loop(s);
  ASSERT_TRUE(loop_ends_within(5000ms));
  EXPECT_EQ(first->finish(), "");
  ::fcntl(other->fd(), F_SETFL, O_NONBLOCK);
  EXPECT_FALSE(accept_connection(*other).has_value()) << "the second machine is never contacted";
}

TEST_F(SessionLoopTest, UnusableLayoutFailsTheAttempt) {
  struct Case {
    const char* what;
    std::function<void(Settings&)> change;
    std::string error;
  };
  const Case cases[] = {
      {"position not finite", [](Settings& s) { s.machines[1].x = std::numeric_limits<double>::quiet_NaN(); },
       "position must be finite"},
      {"overlap", [](Settings& s) { s.machines[1].x = 100; }, "placement overlaps machine mac"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Settings s = controller_settings(refused_address());
    s.general.auto_reconnect = false;
    c.change(s);
    loop_done.store(false);
    start_loop(s);
    ASSERT_TRUE(loop_ends_within(5000ms));
    loop_thread.join();
    EXPECT_EQ(status().phase, "error");
    EXPECT_EQ(status().detail, "连接失败：" + c.error + "。处理：确认对方开着 Brindlewave 后重试。");
  }
}

TEST_F(SessionLoopTest, RelayPeerFailuresAreCountedLikeOthers) {
  // Without an account device id the record cannot go through the relay;
  // with one but signed out, the relay path refuses before any request.
  // Either attempt fails and is counted like any other.
  const std::pair<const char*, std::string> cases[] = {
      {"pc", "这个设备记录缺少账户设备号，没法走中继"},
      {"acct-dev-pc", "跨网络连接需要先登录账号：先在「关于」页登录，再点一次连接。"},
  };
  for (const auto& [id, error] : cases) {
    SCOPED_TRACE(id);
    Settings s = controller_settings(refused_address());
    s.general.auto_reconnect = false;
    s.machines[1].path = "relay";
    s.machines[1].id = id;
    loop_done.store(false);
    start_loop(s);
    ASSERT_TRUE(loop_ends_within(5000ms));
    loop_thread.join();
    EXPECT_EQ(status().phase, "error");
    EXPECT_EQ(status().detail, "连接失败：" + error + "。处理：确认对方开着 Brindlewave 后重试。");
  }
  EXPECT_EQ(waits().size(), 4u);
}

// An account device's name comes from the account service: the loop's log
// lines carry a cut of it.
TEST_F(SessionLoopTest, AnAccountDevicesNameIsCutInTheLog) {
  const std::string long_name(5000, 'n');
  Settings s = controller_settings(refused_address());
  s.general.auto_reconnect = false;
  s.machines[1].id = "acct-dev-pc";
  s.machines[1].path = "relay";
  s.machines[1].name = long_name;
  start_loop(s);
  ASSERT_TRUE(loop_ends_within(5000ms));
  loop_thread.join();
  const std::string cut = std::string(200, 'n') + "…(5000 bytes)";
  EXPECT_EQ(log_count("controller: session loop for " + cut + " at "), 1u);
  EXPECT_EQ(log_count("controller: " + cut + " is a relay-path peer, standing up the relay bridge"), 3u);
  EXPECT_EQ(log_count(long_name), 0u);
}

// ---- healing in the loop --------------------------------------------------------------

// The account's list names the peer at an address of this computer: the
// address is neither taken as a candidate nor dialled.
TEST_F(SessionLoopTest, AnAccountAddressOfThisComputerIsNotDialled) {
  FakeAccountService service;
  ScopedEnv api("BRINDLEWAVE_AUTH_API", service.base_url());
  sign_in_with_device(service, "127.0.0.1");
  auto lan = listen_tcp(SocketAddress::loopback_v4(0));
  ASSERT_TRUE(lan.has_value());
  options.account_peer_port = lan->local_address()->port();
  Settings s = controller_settings(refused_address());
  s.general.auto_reconnect = false;
  start_loop(s);
  ASSERT_TRUE(loop_ends_within(5000ms));
  EXPECT_EQ(status().phase, "error");
  EXPECT_EQ(service.count("GET", "/api/devices"), 2u) << "healing asked the account after each counted failure";
  EXPECT_EQ(log_count("not answering at"), 0u);
  ::fcntl(lan->fd(), F_SETFL, O_NONBLOCK);
  EXPECT_FALSE(accept_connection(*lan).has_value()) << "the account's loopback address was dialled";
}

// A relay-path peer is reached by its account device id through the relay:
// its failures do not ask the account for an address (which here would name
// the peer at 10.0.0.4) nor go on to listen for hellos.
TEST_F(SessionLoopTest, RelayPathPeerFailuresAreNotHealed) {
  FakeAccountService service;
  ScopedEnv api("BRINDLEWAVE_AUTH_API", service.base_url());
  sign_in_with_device(service, "10.0.0.4");
  service.script("POST", "/api/relay/authorize", FakeReply::error(503, "relay unavailable"), 10);
  Settings s = controller_settings("acct-dev-pc");
  s.general.auto_reconnect = false;
  s.machines[1].id = "acct-dev-pc";
  s.machines[1].path = "relay";
  start_loop(s);
  ASSERT_TRUE(loop_ends_within(5000ms));
  EXPECT_EQ(status().phase, "error");
  EXPECT_EQ(log_count("controller session attempt failed: "), 3u);
  EXPECT_EQ(service.count("GET", "/api/devices"), 0u);
  EXPECT_EQ(log_count("not answering at"), 0u);
}

TEST_F(SessionLoopTest, HealsByABeaconHello) {
  // Healing listens on a port the system picks each time; a sender there
  // announces the peer (and this computer itself, which is ignored).
  std::atomic<std::uint16_t> port{0};
  options.heal_listen_addr = "127.0.0.1:0";
  options.heal_listen_for = 300ms;
  options.heal_listening = [&port](std::uint16_t bound) { port.store(bound); };

  auto peer = ScriptedPeer::serve(admitted() + Script{expect_end()}, draining());
  std::atomic<bool> done{false};
  std::thread sender([&] {
    auto socket = bind_udp(*SocketAddress::parse("127.0.0.1:0"), false);
    const std::string lines[] = {format_hello_line("install-mac", "macos", 24801, 1920, 1080, "My Mac"),
                                 format_hello_line("pc-install", "windows", peer->port(), 2560, 1440, "PC")};
    while (!done.load()) {
      // Each round of healing listens on a port of its own.
      if (const std::uint16_t to = port.load(); to != 0) {
        for (const auto& line : lines) {
          (void)send_datagram(*socket, std::span(reinterpret_cast<const std::uint8_t*>(line.data()), line.size()),
                              SocketAddress::loopback_v4(to));
        }
      }
      std::this_thread::sleep_for(20ms);
    }
  });
  const std::string old_addr = refused_address();
  start_loop(controller_settings(old_addr));
  const bool healed = wait_log("controller: healed address for PC persisted: " + peer->address());
  done.store(true);
  sender.join();
  ASSERT_TRUE(healed);
  EXPECT_EQ(log_count("controller: PC not answering at " + old_addr + "; will try rediscovered " + peer->address()), 1u);
  EXPECT_EQ(load_settings(dir.path() / "settings.json").settings.machines[1].addr, peer->address());
  engine()->stop.store(true);
  ASSERT_TRUE(loop_ends_within(5000ms));
  EXPECT_EQ(peer->finish(), "");
}

}  // namespace
}  // namespace bw::test
