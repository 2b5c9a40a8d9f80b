// Storing a newly paired peer: the placement rules of a first pairing on
// either side, replacing older records of the same peer, and the save and
// restart after a successful request.
#include "account/paired_peer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>

#include "account/pairing_request.h"
#include "foundation/file_io.h"
#include "foundation/json.h"
#include "foundation/paths.h"
#include "support/temp_dir.h"

namespace bw::test {
namespace {

// Sixty-four characters in all; the persist test checks that this exact text never reaches the
// engine log.
const std::string kToken = "4f1c" + std::string(60, 'a');

// Every machine built here runs macOS at 2560 x 1600 and is controlled unless told otherwise.
Machine machine(std::string id, std::string name, std::string role = "controlled") {
  Machine m;
  m.id = std::move(id);
  m.name = std::move(name);
  m.os = "macos";
  m.role = std::move(role);
  m.resolution = {2560, 1600};
  return m;
}

// The local machine "mac" at (100, 50), 2560 wide, controller; one unrelated machine.
Settings base_settings() {
  Settings s;
  s.self_id = "mac";
  Machine self = machine("mac", "My Mac", "controller");
  self.x = 100;
  self.y = 50;
  Machine other = machine("peer-10-0-0-9", "Other");
  other.addr = "10.0.0.9:24801";
  other.token = "other-token";
  s.machines = {self, other};
  return s;
}

PairedPeerRecord record(std::optional<std::string> name = "Peer PC") {
  PairedPeerRecord r;
  r.host = "10.0.0.5";
  r.token = kToken;
  r.name = std::move(name);
  r.os = "linux";
  r.size_known = true;
  r.width = 3000;
  r.height = 2000;
  return r;
}

// A stored peer is appended, or moved, to the end of the list, so the last machine is always the
// one just written.
const Machine& last(const Settings& s) { return s.machines.back(); }

TEST(PairedPeer, MachineIdReplacesEveryDot) {
  EXPECT_EQ(paired_peer_machine_id("192.168.1.23"), "peer-192-168-1-23");
  EXPECT_EQ(paired_peer_machine_id(""), "peer-");
}

TEST(PairedPeer, FirstPairingOnTheAskingSideGoesRightOfTheLocalMachineOffTheCanvas) {
  Settings s = base_settings();
  // The returned id is the host with each dot turned into a dash after "peer-"; it is placed at
  // 100 + 2560 / 10 = 356.
  EXPECT_EQ(upsert_paired_peer_machine(s, record(), false), "peer-10-0-0-5");
  ASSERT_EQ(s.machines.size(), 3u);
  EXPECT_EQ(s.machines[0].id, "mac");
  EXPECT_EQ(s.machines[1].id, "peer-10-0-0-9");
  const Machine& m = last(s);
  EXPECT_EQ(m.id, "peer-10-0-0-5");
  EXPECT_EQ(m.name, "Peer PC");
  EXPECT_EQ(m.os, "linux");
  EXPECT_EQ(m.role, "controlled");
  EXPECT_EQ(m.resolution, (Resolution{3000, 2000}));
  EXPECT_DOUBLE_EQ(m.x, 100 + 256);  // local x + local width / 10
  EXPECT_DOUBLE_EQ(m.y, 50);
  EXPECT_DOUBLE_EQ(m.w, 0);
  EXPECT_DOUBLE_EQ(m.h, 0);
  EXPECT_FALSE(m.on_canvas);
  // The stored address is the host with the engine port 24801 added.
  EXPECT_EQ(m.addr, "10.0.0.5:24801");
  EXPECT_EQ(m.token, kToken);
  EXPECT_FALSE(m.path.has_value());
}

TEST(PairedPeer, FirstPairingOnTheAnsweringSideGoesLeftByThePeersWidth) {
  Settings s = base_settings();
  upsert_paired_peer_machine(s, record(), true);
  EXPECT_DOUBLE_EQ(last(s).x, 100 - 300);  // local x - peer width / 10
  EXPECT_FALSE(last(s).on_canvas);
  EXPECT_EQ(last(s).role, "controlled");

  // Without a size: 1920 x 1080 and 192 to the left.
  Settings t = base_settings();
  PairedPeerRecord r = record();
  r.size_known = false;
  upsert_paired_peer_machine(t, r, true);
  EXPECT_EQ(last(t).resolution, (Resolution{1920, 1080}));
  // Default width 1920 / 10 = 192, so x is 100 - 192 = -92.
  EXPECT_DOUBLE_EQ(last(t).x, 100 - 192);

  // A size flagged known but 0 x 0 counts as missing.
  Settings u = base_settings();
  r.size_known = true;
  r.width = 0;
  r.height = 0;
  upsert_paired_peer_machine(u, r, false);
  EXPECT_EQ(last(u).resolution, (Resolution{1920, 1080}));
  // The asking side still offsets by the local width, 2560 / 10 = 256, whatever the peer's size.
  EXPECT_DOUBLE_EQ(last(u).x, 100 + 256);
}

TEST(PairedPeer, TheNewRoleIsTheOppositeOfTheLocalOne) {
  struct Case {
    std::optional<std::string> local_role;  // none: no local machine
    std::string want;
  };
  // The role test is case sensitive: only an exact "controller" makes the peer "controlled", any
  // other local role, even "Controller" or empty, makes it "controller", and with no local machine
  // the peer is "controlled".
  for (const Case& c : {Case{"controller", "controlled"}, Case{"controlled", "controller"},
                        Case{"Controller", "controller"}, Case{"", "controller"}, Case{std::nullopt, "controlled"}}) {
    Settings s = base_settings();
    if (c.local_role) s.machines[0].role = *c.local_role;
    else s.machines.erase(s.machines.begin());
    upsert_paired_peer_machine(s, record(), false);
    EXPECT_EQ(last(s).role, c.want) << (c.local_role ? *c.local_role : "<no local machine>");
    if (!c.local_role) {
      // With no local machine to offset from, the peer lands at the origin.
      EXPECT_DOUBLE_EQ(last(s).x, 0);
      EXPECT_DOUBLE_EQ(last(s).y, 0);
    }
  }
}

TEST(PairedPeer, PairingAgainKeepsThePlaceSizeAndRoleMovesToTheEndAndStoresTheNewToken) {
  Settings s = base_settings();
  Machine old = machine("peer-10-0-0-5", "Old Name", "controller");
  old.os = "windows";
  old.resolution = {1280, 800};
  old.x = 900;
  old.y = -40;
  old.w = 320;
  old.h = 200;
  old.on_canvas = true;
  old.addr = "10.0.0.5:24801";
  old.token = "old-token";
  old.path = "relay";
  // The older record sits in the middle; after the upsert it must be gone from there and found at
  // the end.
  s.machines.insert(s.machines.begin() + 1, old);

  // The peer's decision carried no name (the host stands in) and no size or os.
  PairedPeerRecord r;
  r.host = "10.0.0.5";
  r.token = kToken;
  // A name equal to the host counts as no name, so the stored "Old Name" survives.
  r.name = "10.0.0.5";
  upsert_paired_peer_machine(s, r, false);

  ASSERT_EQ(s.machines.size(), 3u);
  EXPECT_EQ(s.machines[1].id, "peer-10-0-0-9");
  const Machine& m = last(s);
  EXPECT_EQ(m.id, "peer-10-0-0-5");
  EXPECT_EQ(m.name, "Old Name");
  EXPECT_EQ(m.os, "windows");
  EXPECT_EQ(m.role, "controller");
  EXPECT_EQ(m.resolution, (Resolution{1280, 800}));
  EXPECT_DOUBLE_EQ(m.x, 900);
  EXPECT_DOUBLE_EQ(m.y, -40);
  EXPECT_DOUBLE_EQ(m.w, 320);
  EXPECT_DOUBLE_EQ(m.h, 200);
  EXPECT_TRUE(m.on_canvas);
  EXPECT_EQ(m.token, kToken);
  // The old "relay" path is cleared even though the placement is kept.
  EXPECT_FALSE(m.path.has_value());

  // A known size replaces the stored one; the placement stays.
  upsert_paired_peer_machine(s, record(), true);
  EXPECT_EQ(last(s).resolution, (Resolution{3000, 2000}));
  EXPECT_DOUBLE_EQ(last(s).x, 900);
  EXPECT_EQ(last(s).name, "Peer PC");
  EXPECT_EQ(last(s).os, "linux");
}

TEST(PairedPeer, OlderEntriesAreFoundByIdBeaconIdAddressHostOrTokenAndAllDropped) {
  Settings s = base_settings();
  Machine by_beacon = machine("beacon-id-7", "");
  by_beacon.x = 11;
  by_beacon.on_canvas = true;
  Machine by_addr = machine("peer-old", "10.0.0.5");  // a name equal to the host is no better
  by_addr.addr = "10.0.0.5:24901";
  Machine by_token = machine("acct-dev", "Named");
  by_token.token = kToken;
  Machine bare_addr = machine("typed", "Bare");
  bare_addr.addr = "10.0.0.5";  // no port: the whole text is the host
  Machine not_it = machine("near", "Near");
  not_it.addr = "10.0.0.50:24801";
  s.machines.insert(s.machines.end(), {by_beacon, by_addr, by_token, bare_addr, not_it});

  PairedPeerRecord r = record(std::nullopt);
  r.peer_id = "beacon-id-7";
  r.os.reset();
  upsert_paired_peer_machine(s, r, false);

  std::vector<std::string> ids;
  for (const Machine& m : s.machines) ids.push_back(m.id);
  // All four matches are dropped and replaced by one entry; the unrelated machines keep their
  // order.
  EXPECT_EQ(ids, (std::vector<std::string>{"mac", "peer-10-0-0-9", "near", "peer-10-0-0-5"}));
  // Placement of the first older entry; the name of the first one with a better name.
  EXPECT_DOUBLE_EQ(last(s).x, 11);
  EXPECT_TRUE(last(s).on_canvas);
  EXPECT_EQ(last(s).name, "Named");
  // The record has no os, so the older entries' macos is kept.
  EXPECT_EQ(last(s).os, "macos");
}

TEST(PairedPeer, TheLocalMachineIsNeverAnOlderEntry) {
  Settings s = base_settings();
  // The local machine shares the peer's address and token yet is still skipped when older entries
  // are searched.
  s.machines[0].addr = "10.0.0.5:24801";
  s.machines[0].token = kToken;
  s.machines[0].id = "mac";
  upsert_paired_peer_machine(s, record(), false);
  ASSERT_EQ(s.machines.size(), 3u);
  EXPECT_EQ(s.machines[0].id, "mac");
  EXPECT_FALSE(last(s).on_canvas);  // placed as a first pairing
}

TEST(PairedPeer, WithoutAnyNameTheHostIsTheName) {
  Settings s = base_settings();
  // An empty name counts as missing, so the host stands in.
  upsert_paired_peer_machine(s, record(""), false);
  EXPECT_EQ(last(s).name, "10.0.0.5");
  EXPECT_EQ(last(s).os, "linux");
  PairedPeerRecord r = record(std::nullopt);
  r.os.reset();
  Settings t = base_settings();
  upsert_paired_peer_machine(t, r, false);
  EXPECT_EQ(last(t).name, "10.0.0.5");
  // With no os in the record and no older entry to take one from, windows is the default.
  EXPECT_EQ(last(t).os, "windows");
}

// ---- identity and storing a requested peer --------------------------------

TEST(PairIdentity, NameOfTheLocalMachineAndTheInstallIdOrElseTheSelfId) {
  Settings s = base_settings();
  s.install_id = "inst-1";
  // The name comes from the machine whose id equals self_id; the id is install_id, or self_id when
  // that is empty.
  EXPECT_EQ(pair_identity_of(s), (PairIdentity{"My Mac", "inst-1"}));
  s.install_id.clear();
  EXPECT_EQ(pair_identity_of(s), (PairIdentity{"My Mac", "mac"}));
  s.machines.erase(s.machines.begin());
  std::mutex m;
  // With the local machine gone the name is empty; the variant taking a mutex gives the same
  // answer.
  EXPECT_EQ(local_pair_identity(m, s), (PairIdentity{"", "mac"}));
}

class PersistRequested : public ::testing::Test {
 protected:
  PairRequestOutcome outcome() const {
    // The request came through port 24901; os byte 3 is stored as linux, as the first test below
    // shows.
    return PairRequestOutcome{kToken, "10.0.0.5:24901", "Peer PC", msg::PairInfo{2560, 1440, 3}};
  }
  std::string log() const { return read_text_file(engine_log_path()).value_or(""); }

  TempDir tmp;
  // Members start in declaration order, so tmp exists before its path is used and this variable is
  // set before the settings and log are touched.
  ScopedEnv env{"BRINDLEWAVE_CONFIG_DIR", (tmp.path() / "config").string()};
  std::mutex settings_mutex;
  Settings settings = base_settings();
  std::atomic<int> restarts{0};
  // try_lock succeeds only if persist_requested_peer has released settings_mutex before calling
  // restart.
  std::function<void()> restart = [this] {
    // The lock is released before the restart.
    EXPECT_TRUE(settings_mutex.try_lock());
    settings_mutex.unlock();
    ++restarts;
  };
};

TEST_F(PersistRequested, StoresTheMachineSavesLogsRestartsAndRepliesWithThePeerName) {
  // The host is passed apart from the address, so the stored id and address are built from it, not
  // from the request's port.
  auto reply = persist_requested_peer(settings_mutex, settings, outcome(), "10.0.0.5", std::string("beacon-1"), restart);
  ASSERT_TRUE(reply.has_value()) << reply.error().text;
  // The reply is JSON pretty-printed with a two-space indent.
  EXPECT_EQ(*reply, "{\n  \"peer_name\": \"Peer PC\"\n}");
  EXPECT_EQ(restarts.load(), 1);
  const Machine& m = last(settings);
  EXPECT_EQ(m.id, "peer-10-0-0-5");
  EXPECT_EQ(m.addr, "10.0.0.5:24801");  // the engine port, not the one the request used
  EXPECT_EQ(m.os, "linux");
  EXPECT_EQ(m.resolution, (Resolution{2560, 1440}));
  // Reloading settings.json from disk yields exactly the machines held in memory.
  EXPECT_EQ(load_settings(settings_path()).settings.machines, settings.machines);
  EXPECT_NE(log().find("start_pairing_request: peer Peer PC (10.0.0.5:24901) persisted"), std::string::npos);
  EXPECT_EQ(log().find(kToken), std::string::npos);
}

TEST_F(PersistRequested, AnUnknownOsByteAndNoSizeLeaveTheDefaults) {
  PairRequestOutcome o = outcome();
  // An os byte of 9 is unknown and a 0 x 0 size counts as missing.
  o.peer_info = msg::PairInfo{0, 0, 9};
  ASSERT_TRUE(persist_requested_peer(settings_mutex, settings, o, "10.0.0.5", std::nullopt, restart).has_value());
  EXPECT_EQ(last(settings).os, "windows");
  EXPECT_EQ(last(settings).resolution, (Resolution{1920, 1080}));
}

TEST_F(PersistRequested, AFailedSaveKeepsTheChangeInMemoryAndDoesNotRestart) {
  // settings.json is a folder: the rename over it fails.
  ASSERT_TRUE(create_dir_all(settings_path() / "blocker").has_value());
  auto reply = persist_requested_peer(settings_mutex, settings, outcome(), "10.0.0.5", std::nullopt, restart);
  ASSERT_FALSE(reply.has_value());
  EXPECT_NE(reply.error().text.find("os error"), std::string::npos) << reply.error().text;
  EXPECT_EQ(restarts.load(), 0);
  // The new machine stays in memory even though nothing was written.
  EXPECT_EQ(last(settings).id, "peer-10-0-0-5");
  EXPECT_NE(log().find("start_pairing_request: settings save FAILED for 10.0.0.5: " + reply.error().text),
            std::string::npos);
}

}  // namespace
}  // namespace bw::test
