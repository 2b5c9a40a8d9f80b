#include "transport/beacon.h"

#include <dirent.h>
#include <fcntl.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <set>
#include <thread>

#include "net_namespace.h"
#include "support/thread_probe.h"
#include "transport/udp_socket.h"

namespace bw {
namespace {

using namespace std::chrono_literals;

// A clock the test moves by hand; safe to read from the listener thread.
class ManualClock {
 public:
  MonotonicClock fn() const {
    return [ns = ns_] { return MonotonicInstant{} + std::chrono::nanoseconds(ns->load()); };
  }
  void advance(std::chrono::nanoseconds d) { ns_->fetch_add(d.count()); }
  MonotonicInstant now() const { return fn()(); }

 private:
  std::shared_ptr<std::atomic<std::int64_t>> ns_ = std::make_shared<std::atomic<std::int64_t>>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(1000s).count());
};

Settings settings_with(std::string install_id, std::string name, bool discovery, bool discoverable) {
  Settings s;
  s.install_id = std::move(install_id);
  s.self_id = "mac";
  s.general.discovery = discovery;
  s.general.discoverable = discoverable;
  Machine self;
  self.id = "mac";
  self.name = std::move(name);
  self.os = "macos";
  self.role = "controller";
  self.resolution = {3024, 1964};
  s.machines.push_back(self);
  return s;
}

// Loopback options: listen on a free port, send to `target`, short waits.
BeaconOptions loopback_options(std::string target, const MonotonicClock& clock = {}) {
  BeaconOptions o;
  o.listen_address = "127.0.0.1:0";
  o.broadcast_target = std::move(target);
  o.send_period = 50ms;
  o.receive_timeout = 20ms;
  o.receive_error_pause = 20ms;
  if (clock) o.clock = clock;
  return o;
}

std::function<Settings()> copy_of(const Settings& s) {
  return [s] { return s; };
}

// A plain UDP socket on a free loopback port, with a short read timeout.
Socket test_socket() {
  auto s = bind_udp(*SocketAddress::parse("127.0.0.1:0"), false);
  EXPECT_TRUE(s.has_value());
  EXPECT_TRUE(s->set_read_timeout(50ms).has_value());
  return std::move(*s);
}

std::string address_of(const Socket& s) { return s.local_address()->to_string(); }

void send_text(const Socket& from, const std::string& text, const SocketAddress& to) {
  const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  ASSERT_TRUE(send_datagram(from, bytes, to).has_value());
}

// The next datagram on `s` as text, or none within `wait`.
std::optional<std::string> receive_text(const Socket& s, std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  std::array<std::uint8_t, 2048> buf{};
  while (std::chrono::steady_clock::now() < deadline) {
    if (auto got = receive_datagram(s, buf)) return std::string(reinterpret_cast<const char*>(buf.data()), got->size);
  }
  return std::nullopt;
}

// Polls the slot until `pred` holds for its peer list (bounded wait).
bool wait_for_peers(const BeaconSlot& slot, const std::function<bool(const std::vector<DiscoveredPeer>&)>& pred,
                    std::chrono::milliseconds wait = 3s) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (std::chrono::steady_clock::now() < deadline) {
    if (auto peers = slot.peers(); peers && pred(*peers)) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

std::size_t count_entries(const char* dir) {
  std::size_t n = 0;
  if (DIR* d = ::opendir(dir)) {
    while (const dirent* e = ::readdir(d)) {
      if (e->d_name[0] != '.') ++n;
    }
    ::closedir(d);
  }
  return n;
}

// Threads and open descriptors of this process (each test runs in its own).
struct ProcessFootprint {
  std::size_t threads = count_entries("/proc/self/task");
  std::size_t fds = count_entries("/proc/self/fd");
  bool operator==(const ProcessFootprint&) const = default;
};

std::set<int> open_fds() {
  std::set<int> fds;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    const int own = ::dirfd(d);
    while (const dirent* e = ::readdir(d)) {
      if (e->d_name[0] != '.' && std::atoi(e->d_name) != own) fds.insert(std::atoi(e->d_name));
    }
    ::closedir(d);
  }
  return fds;
}

// Whether `addr` can be bound again without SO_REUSEADDR: nobody holds it.
bool port_is_free(const SocketAddress& addr) { return bind_udp(addr, false).has_value(); }

TEST(BeaconPlan, FollowsTheSettings) {
  const auto s = settings_with("install-1", "Ada's Mac", true, true);
  const auto plan = beacon_plan(s);
  ASSERT_TRUE(plan.has_value());
  // install_id, not self_id ("mac"), goes into the line; the stored size too.
  EXPECT_EQ(plan->line, "BRWV/1 install-1 macos 24801 3024x1964 Ada's Mac");
  EXPECT_EQ(plan->own_id, "install-1");
  EXPECT_TRUE(plan->discoverable);

  auto quiet = s;
  quiet.general.discoverable = false;
  EXPECT_FALSE(beacon_plan(quiet)->discoverable);

  auto off = s;
  off.general.discovery = false;
  EXPECT_EQ(beacon_plan(off), std::nullopt);

  auto no_self = s;
  no_self.self_id = "other";
  EXPECT_EQ(beacon_plan(no_self), std::nullopt);

  for (const char* os : {"", "MacOS", "darwin", " macos"}) {
    auto bad_os = s;
    bad_os.machines[0].os = os;
    EXPECT_EQ(beacon_plan(bad_os), std::nullopt) << os;
  }
}

TEST(DiscoveryBeacon, SenderAndListenerExchangeARealLine) {
  ManualClock clock;
  // B only listens; A sends to B's listening port.
  BeaconSlot b(loopback_options("127.0.0.1:9", clock.fn()));
  svc_restart_beacon(b, copy_of(settings_with("id-b", "B", true, false)));
  ASSERT_TRUE(b.running());
  EXPECT_EQ(b.peers(), std::vector<DiscoveredPeer>{});  // running, nobody heard yet

  BeaconSlot a(loopback_options(b.listen_address()->to_string(), clock.fn()));
  svc_restart_beacon(a, copy_of(settings_with("id-a", "Ada's Mac", true, true)));
  ASSERT_TRUE(a.running());

  ASSERT_TRUE(wait_for_peers(b, [](const auto& peers) { return !peers.empty(); }));
  const auto peers = *b.peers();
  ASSERT_EQ(peers.size(), 1u);
  EXPECT_EQ(peers[0].id, "id-a");
  EXPECT_EQ(peers[0].name, "Ada's Mac");
  EXPECT_EQ(peers[0].os, OsKind::Macos);
  EXPECT_EQ(peers[0].port, 24801);
  EXPECT_EQ(peers[0].res_w, 3024u);
  EXPECT_EQ(peers[0].res_h, 1964u);
  EXPECT_EQ(peers[0].ip, "127.0.0.1");  // the sender's address, without its port
  EXPECT_EQ(peers[0].last_seen, clock.now());
}

TEST(DiscoveryBeacon, ListenerTableAgesOutWithTheClock) {
  ManualClock clock;
  BeaconSlot slot(loopback_options("127.0.0.1:9", clock.fn()));
  svc_restart_beacon(slot, copy_of(settings_with("own-id", "Me", true, false)));
  const auto listen = *slot.listen_address();
  const Socket peer = test_socket();

  // Junk, a foreign version and our own id are ignored; a valid line is listed.
  send_text(peer, "hello?", listen);
  send_text(peer, "BRWV/2 x macos 24801 1x1 X", listen);
  send_text(peer, "BRWV/1 own-id macos 24801 1x1 Copy of me", listen);
  send_text(peer, "BRWV/1 zed linux 24901 Zed Box\n", listen);
  ASSERT_TRUE(wait_for_peers(slot, [](const auto& p) { return !p.empty(); }));
  auto peers = *slot.peers();
  ASSERT_EQ(peers.size(), 1u);
  EXPECT_EQ(peers[0].id, "zed");
  EXPECT_EQ(peers[0].name, "Zed Box");
  EXPECT_EQ(peers[0].port, 24901);
  EXPECT_EQ(peers[0].res_w, 0u);

  // 2.9 s later it is still listed; a second peer arrives and sorts first.
  clock.advance(2900ms);
  EXPECT_EQ(slot.peers()->size(), 1u);
  send_text(peer, "BRWV/1 amy windows 24801 1x1 Amy", listen);
  ASSERT_TRUE(wait_for_peers(slot, [](const auto& p) { return p.size() == 2; }));
  EXPECT_EQ(slot.peers()->front().id, "amy");

  // At 3.0 s after its hello "zed" is gone, whether or not the listener pruned it.
  clock.advance(100ms);
  peers = *slot.peers();
  ASSERT_EQ(peers.size(), 1u);
  EXPECT_EQ(peers[0].id, "amy");

  // A new hello brings it back, with the address it now comes from.
  send_text(peer, "BRWV/1 zed linux 24901 Zed Box", listen);
  ASSERT_TRUE(wait_for_peers(slot, [](const auto& p) { return p.size() == 2; }));
  EXPECT_EQ(slot.peers()->back().last_seen, clock.now());

  // Much later everything is gone.
  clock.advance(10s);
  EXPECT_EQ(slot.peers(), std::vector<DiscoveredPeer>{});
}

TEST(DiscoveryBeacon, ForgedIdsCannotGrowTheTableWithoutEnd) {
  ManualClock clock;
  auto options = loopback_options("127.0.0.1:9", clock.fn());
  options.max_peers = 3;
  BeaconSlot slot(options);
  svc_restart_beacon(slot, copy_of(settings_with("own", "Me", true, false)));
  const auto listen = *slot.listen_address();
  const Socket peer = test_socket();

  for (const char* id : {"a", "b", "c", "d", "e"}) send_text(peer, std::string("BRWV/1 ") + id + " macos 1 N", listen);
  send_text(peer, "BRWV/1 a macos 1 Renamed", listen);  // a known id still refreshes
  ASSERT_TRUE(wait_for_peers(slot, [](const auto& p) { return !p.empty() && p.front().name == "Renamed"; }));
  auto peers = *slot.peers();
  ASSERT_EQ(peers.size(), 3u);
  EXPECT_EQ(peers[2].id, "c");

  // Once the old entries age out, new ids are taken again.
  clock.advance(3s);
  send_text(peer, "BRWV/1 f macos 1 N", listen);
  ASSERT_TRUE(wait_for_peers(slot, [](const auto& p) { return p.size() == 1 && p[0].id == "f"; }));
}

TEST(DiscoveryBeacon, NotDiscoverableListensButSendsNothing) {
  const Socket watcher = test_socket();
  BeaconSlot quiet(loopback_options(address_of(watcher)));
  svc_restart_beacon(quiet, copy_of(settings_with("quiet", "Q", true, false)));
  ASSERT_TRUE(quiet.running());
  // Still listening...
  send_text(watcher, "BRWV/1 other macos 24801 1x1 Other", *quiet.listen_address());
  ASSERT_TRUE(wait_for_peers(quiet, [](const auto& p) { return p.size() == 1; }));
  // ... but silent over several send periods (50 ms each).
  EXPECT_EQ(receive_text(watcher, 400ms), std::nullopt);

  // The same settings with discoverable on send the line every period.
  BeaconSlot loud(loopback_options(address_of(watcher)));
  svc_restart_beacon(loud, copy_of(settings_with("loud", "L", true, true)));
  EXPECT_EQ(receive_text(watcher, 2s), "BRWV/1 loud macos 24801 3024x1964 L");
  EXPECT_EQ(receive_text(watcher, 2s), "BRWV/1 loud macos 24801 3024x1964 L");
}

TEST(SvcRestartBeacon, DiscoveryOffRunsNothing) {
  const Socket watcher = test_socket();
  const ProcessFootprint with_watcher;
  BeaconSlot slot(loopback_options(address_of(watcher)));
  svc_restart_beacon(slot, copy_of(settings_with("id", "N", false, true)));
  EXPECT_FALSE(slot.running());
  EXPECT_EQ(slot.peers(), std::nullopt);
  EXPECT_EQ(ProcessFootprint{}, with_watcher);
  EXPECT_EQ(receive_text(watcher, 200ms), std::nullopt);  // discoverable alone announces nothing
}

TEST(SvcRestartBeacon, RestartWithDiscoveryOffStopsThreadsAndClosesSockets) {
  const ProcessFootprint before;
  const auto before_fds = open_fds();
  BeaconSlot slot(loopback_options("127.0.0.1:9"));
  svc_restart_beacon(slot, copy_of(settings_with("id", "N", true, true)));
  ASSERT_TRUE(slot.running());
  const auto listen = *slot.listen_address();
  EXPECT_FALSE(port_is_free(listen));
  EXPECT_EQ(ProcessFootprint{}.threads, before.threads + 2);

  // Every descriptor the beacon made is close-on-exec.
  for (const int fd : open_fds()) {
    if (!before_fds.contains(fd)) {
      EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC) << "fd " << fd;
    }
  }

  svc_restart_beacon(slot, copy_of(settings_with("id", "N", false, true)));
  EXPECT_FALSE(slot.running());
  EXPECT_EQ(slot.peers(), std::nullopt);
  EXPECT_EQ(ProcessFootprint{}, before);
  EXPECT_TRUE(port_is_free(listen));
}

TEST(SvcRestartBeacon, RestartStartsAFreshBeaconWithAnEmptyTable) {
  ManualClock clock;
  BeaconSlot slot(loopback_options("127.0.0.1:9", clock.fn()));
  svc_restart_beacon(slot, copy_of(settings_with("id", "N", true, false)));
  const Socket peer = test_socket();
  send_text(peer, "BRWV/1 p macos 24801 P", *slot.listen_address());
  ASSERT_TRUE(wait_for_peers(slot, [](const auto& p) { return p.size() == 1; }));

  const ProcessFootprint running;
  svc_restart_beacon(slot, copy_of(settings_with("id", "N", true, false)));
  ASSERT_TRUE(slot.running());
  EXPECT_EQ(slot.peers(), std::vector<DiscoveredPeer>{});
  // The old threads and sockets are gone, not piled up (the new sender makes
  // its socket on its own thread, so give it a moment).
  const auto deadline = std::chrono::steady_clock::now() + 2s;
  while (ProcessFootprint{} != running && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(ProcessFootprint{}, running);
}

TEST(SvcRestartBeacon, SettingsAreCopiedWithoutTheSlotLock) {
  BeaconSlot slot(loopback_options("127.0.0.1:9"));
  svc_restart_beacon(slot, copy_of(settings_with("id", "N", true, false)));
  ASSERT_TRUE(slot.running());
  // The shell's settings lock must never be taken inside the slot lock: a
  // callback that reaches the slot would deadlock if restart still held it.
  bool saw_running = true;
  svc_restart_beacon(slot, [&] {
    saw_running = slot.running();
    return settings_with("id", "N", true, false);
  });
  EXPECT_FALSE(saw_running);  // the old beacon was already out of the slot
  EXPECT_TRUE(slot.running());
}

TEST(SvcRestartBeacon, TakenPortLeavesTheSlotEmptyWithoutError) {
  const Socket holder = test_socket();  // bound without SO_REUSEADDR
  auto options = loopback_options("127.0.0.1:9");
  options.listen_address = address_of(holder);
  BeaconSlot slot(options);
  const ProcessFootprint before;
  svc_restart_beacon(slot, copy_of(settings_with("id", "N", true, true)));
  EXPECT_FALSE(slot.running());
  EXPECT_EQ(slot.peers(), std::nullopt);
  EXPECT_EQ(ProcessFootprint{}, before);  // the failed socket is closed, no thread started
}

// A program holding the port with SO_REUSEADDR itself: the beacon must not
// share the port with it (on Linux it could, had it set the option too).
TEST(SvcRestartBeacon, PortTakenWithReuseAddressLeavesTheSlotEmpty) {
  auto holder = bind_udp(*SocketAddress::parse("127.0.0.1:0"), true);
  ASSERT_TRUE(holder.has_value());
  auto options = loopback_options("127.0.0.1:9");
  options.listen_address = address_of(*holder);
  BeaconSlot slot(options);
  svc_restart_beacon(slot, copy_of(settings_with("id", "N", true, true)));
  EXPECT_FALSE(slot.running());
  EXPECT_EQ(slot.peers(), std::nullopt);
}

TEST(SvcRestartBeacon, StopsWithinTheSendPeriod) {
  // Production periods: 1 s between sends, 200 ms receive timeout.
  BeaconOptions options;
  options.listen_address = "127.0.0.1:0";
  options.broadcast_target = "127.0.0.1:9";
  BeaconSlot slot(options);
  svc_restart_beacon(slot, copy_of(settings_with("id", "N", true, true)));
  ASSERT_TRUE(slot.running());
  std::this_thread::sleep_for(50ms);  // both threads are now in their waits

  const auto started = std::chrono::steady_clock::now();
  svc_restart_beacon(slot, copy_of(settings_with("id", "N", false, true)));
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_FALSE(slot.running());
  EXPECT_LT(took, options.send_period);
}

TEST(SvcRestartBeacon, TheSenderSleepsThroughItsPeriodAndAStopEndsIt) {
  BeaconOptions options = loopback_options("127.0.0.1:9");
  options.send_period = std::chrono::hours(1);
  BeaconSlot slot(options);
  svc_restart_beacon(slot, copy_of(settings_with("id", "N", true, false)));
  ASSERT_TRUE(slot.running());
  // Both threads carry names; the sender is found by its own.
  const auto sender = test::wait_for_thread_named("beacon-send");
  ASSERT_TRUE(sender.has_value());
  EXPECT_TRUE(test::wait_for_thread_named("beacon-listen").has_value());
  ASSERT_TRUE(test::wait_until_sleeping(sender->tid));
  // Not discoverable: it only waits, and nothing wakes it within its period.
  EXPECT_LE(test::sleeps_during(sender->tid, 300ms).value_or(99), 1);

  // The restart's stop ends the hour's wait: it returns, and the threads are gone.
  svc_restart_beacon(slot, copy_of(settings_with("id", "N", false, false)));
  EXPECT_FALSE(slot.running());
  EXPECT_FALSE(test::own_thread_named("beacon-send").has_value());
}

// The production defaults (0.0.0.0:24800, broadcast to 255.255.255.255:24800)
// inside a network namespace of its own: two computers' beacons on one host
// share the port and hear each other's broadcasts.
TEST(SvcRestartBeacon, DefaultsBroadcastOnTheLan) {
  const auto rc = test::run_in_net_namespace(true, [] {
    // One beacon per port (nothing shares it): B has the production options
    // and listens on 24800; A broadcasts to it with the production target and
    // period from a port of its own.
    BeaconOptions announcer;
    announcer.listen_address = "0.0.0.0:0";
    BeaconSlot a(announcer);
    BeaconSlot b;
    svc_restart_beacon(a, copy_of(settings_with("id-a", "Announcer", true, true)));
    svc_restart_beacon(b, copy_of(settings_with("id-b", "Listener", true, true)));
    if (!a.running() || !b.running()) return 10;
    if (b.listen_address()->to_string() != "0.0.0.0:24800") return 11;
    if (!wait_for_peers(b, [](const auto& p) { return !p.empty(); }, 5s)) return 12;
    // B hears its own broadcasts too but never lists itself.
    std::this_thread::sleep_for(1500ms);
    const auto peers = *b.peers();
    if (peers.size() != 1 || peers[0].id != "id-a" || peers[0].name != "Announcer") return 13;
    if (peers[0].ip != test::NETNS_LAN_ADDRESS) {
      std::fprintf(stderr, "heard from %s\n", peers[0].ip.c_str());
      return 14;
    }
    return 0;
  });
  ASSERT_TRUE(rc.has_value());
  if (*rc == test::NETNS_UNAVAILABLE) GTEST_SKIP() << "network namespaces are not available";
  EXPECT_EQ(*rc, 0);
}

}  // namespace
}  // namespace bw
