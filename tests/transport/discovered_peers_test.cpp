#include "transport/discovered_peers.h"

#include <gtest/gtest.h>

namespace bw {
namespace {

using namespace std::chrono_literals;

const MonotonicInstant T0 = MonotonicInstant{} + 1000s;

DiscoveredPeer peer(std::string id, MonotonicInstant seen) {
  DiscoveredPeer p;
  p.id = id;
  p.name = "name of " + id;
  p.os = OsKind::Macos;
  p.port = 24801;
  p.ip = "192.168.1.20";
  p.last_seen = seen;
  return p;
}

std::vector<std::string> ids(const std::vector<DiscoveredPeer>& peers) {
  std::vector<std::string> out;
  for (const auto& p : peers) out.push_back(p.id);
  return out;
}

TEST(PeerAgeing, WholeSecondsCutNotRounded) {
  struct Case {
    std::chrono::nanoseconds age;
    bool live;
  };
  const Case cases[] = {
      {0ns, true},
      {1500ms, true},
      {2s, true},
      {2999ms, true},
      {2999999999ns, true},
      {3s, false},
      {3001ms, false},
      {1h, false},
      {-1s, true},  // heard by the listener a moment after the reader took its instant
  };
  for (const auto& c : cases) {
    EXPECT_EQ(peer_is_live(T0, T0 + c.age), c.live) << c.age.count() << " ns";
  }
  // A longer maximum age moves the edge by whole seconds.
  EXPECT_TRUE(peer_is_live(T0, T0 + 5999ms, 5s));
  EXPECT_FALSE(peer_is_live(T0, T0 + 6s, 5s));
}

TEST(PeerAgeing, PruneRemovesOnlyExpiredEntries) {
  PeerMap map;
  map["fresh"] = peer("fresh", T0 + 1s);
  map["edge"] = peer("edge", T0 + 100ms);   // 2.9 s old at T0 + 3 s
  map["gone"] = peer("gone", T0);           // 3.0 s old
  map["older"] = peer("older", T0 - 10s);
  prune_peer_table(map, T0 + 3s);
  std::vector<std::string> left;
  for (const auto& [id, p] : map) left.push_back(id);
  EXPECT_EQ(left, (std::vector<std::string>{"edge", "fresh"}));
}

TEST(PeerTable, SnapshotFiltersByAgeAgainAndKeepsIdOrder) {
  PeerTable table;
  EXPECT_TRUE(table.snapshot(T0).empty());

  PeerMap map;
  // Byte-wise order: upper case before lower case, multi-byte after ASCII.
  for (const char* id : {"beta", "Alpha", "\xc3\xa9t\xc3\xa9", "alpha", "0-peer"}) map[id] = peer(id, T0);
  map["stale"] = peer("stale", T0 - 1s);
  table.publish(map);

  // The listener has not pruned "stale" (3.0 s old at T0 + 2 s), yet readers never see it.
  EXPECT_EQ(ids(table.snapshot(T0 + 2s)), (std::vector<std::string>{"0-peer", "Alpha", "alpha", "beta", "\xc3\xa9t\xc3\xa9"}));
  EXPECT_EQ(ids(table.snapshot(T0 + 2900ms)).size(), 5u);
  EXPECT_TRUE(table.snapshot(T0 + 3s).empty());

  // The snapshot holds copies with every field.
  const auto one = table.snapshot(T0);
  ASSERT_FALSE(one.empty());
  EXPECT_EQ(one.front(), map.at("0-peer"));

  // A publish replaces the whole content.
  PeerMap next;
  next["new"] = peer("new", T0);
  table.publish(next);
  EXPECT_EQ(ids(table.snapshot(T0)), (std::vector<std::string>{"new"}));
}

}  // namespace
}  // namespace bw
