// The table of computers heard on the LAN: one DiscoveredPeer per beacon id,
// ordered by id (byte-wise), each with the address its last hello came from
// and the monotonic instant it was heard.
//
// Ageing: an entry is live while its age, cut to whole seconds, is at most the
// maximum age (2 s by default): heard 2.9 s ago it is listed, 3.0 s ago it is
// not. The listener prunes its own working map by this rule and readers apply
// it again, so a reader never sees an entry older than the limit even when the
// listener has not pruned yet.
//
// PeerTable is the shared copy: the listener thread replaces its whole content
// (`publish`), readers copy live entries out (`snapshot`); both under the
// table's own lock, never held across anything else. The entries' texts come
// from the network and are kept as data.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "transport/hello_line.h"
#include "transport/peer_message.h"

namespace bw {

using MonotonicInstant = std::chrono::steady_clock::time_point;

// The clock the beacon reads; tests hand in their own.
using MonotonicClock = std::function<MonotonicInstant()>;

inline constexpr std::chrono::seconds PEER_MAX_AGE{2};

struct DiscoveredPeer {
  std::string id;
  std::string name;
  std::uint32_t res_w = 0;  // 0 x 0 when the beacon carried no screen size
  std::uint32_t res_h = 0;
  std::uint16_t port = 0;  // the engine port the beacon announced
  OsKind os = OsKind::Windows;
  std::string ip;  // the datagram's source IP address (no port)
  MonotonicInstant last_seen{};
  bool operator==(const DiscoveredPeer&) const = default;
};

DiscoveredPeer discovered_peer_from(const HelloLine& hello, std::string ip, MonotonicInstant heard);

using PeerMap = std::map<std::string, DiscoveredPeer>;

// Whether an entry heard at `last_seen` is still listed at `now`. An instant
// later than `now` (taken by another thread a moment after) counts as age 0.
bool peer_is_live(MonotonicInstant last_seen, MonotonicInstant now, std::chrono::seconds max_age = PEER_MAX_AGE);

// The read-time walk over a table: the first entry from `it` on (before
// `end`) that is live at `now`, with `it` left just past it; null, with `it`
// at `end`, when none is left. Repeated calls give the live entries in id
// order.
const DiscoveredPeer* next_live_peer(PeerMap::const_iterator& it, PeerMap::const_iterator end, MonotonicInstant now,
                                     std::chrono::seconds max_age = PEER_MAX_AGE);

// Removes every entry that is no longer live at `now`.
void prune_peer_table(PeerMap& peers, MonotonicInstant now, std::chrono::seconds max_age = PEER_MAX_AGE);

class PeerTable {
 public:
  // Replaces the whole content with a copy of `peers`.
  void publish(const PeerMap& peers);
  // Copies of the entries live at `now`, in id order.
  std::vector<DiscoveredPeer> snapshot(MonotonicInstant now, std::chrono::seconds max_age = PEER_MAX_AGE) const;

 private:
  mutable std::mutex mutex_;
  PeerMap peers_;
};

}  // namespace bw
