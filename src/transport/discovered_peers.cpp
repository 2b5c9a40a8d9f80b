/*
 * Builds peer entries from hello lines and applies the ageing rule. One liveness test serves both
 * the listener's pruning of its own map and the read-time walk, so both agree on which entries
 * count. PeerTable publishes by swapping in a copy made before taking the lock, and snapshots by
 * walking only the live entries while holding it.
 */
#include "transport/discovered_peers.h"

namespace bw {

DiscoveredPeer discovered_peer_from(const HelloLine& hello, std::string ip, MonotonicInstant heard) {
  return DiscoveredPeer{hello.id, hello.name, hello.res_w, hello.res_h, hello.port, hello.os, std::move(ip), heard};
}

bool peer_is_live(MonotonicInstant last_seen, MonotonicInstant now, std::chrono::seconds max_age) {
  // An instant ahead of now counts as age 0 and is live, so no negative difference is ever cast.
  if (last_seen >= now) return true;
  // Whole seconds, cut (not rounded): 2.9 s is 2, 3.0 s is 3.
  return std::chrono::duration_cast<std::chrono::seconds>(now - last_seen) <= max_age;
}

const DiscoveredPeer* next_live_peer(PeerMap::const_iterator& it, PeerMap::const_iterator end, MonotonicInstant now,
                                     std::chrono::seconds max_age) {
  while (it != end) {
    // The iterator is advanced before the test, so on return it already sits just past the entry
    // handed back, and the next call resumes there.
    const DiscoveredPeer& peer = (it++)->second;
    if (peer_is_live(peer.last_seen, now, max_age)) return &peer;
  }
  return nullptr;
}

void prune_peer_table(PeerMap& peers, MonotonicInstant now, std::chrono::seconds max_age) {
  std::erase_if(peers, [&](const auto& entry) { return !peer_is_live(entry.second.last_seen, now, max_age); });
}

void PeerTable::publish(const PeerMap& peers) {
  PeerMap copy = peers;  // built outside the lock
  std::lock_guard lock(mutex_);
  // After the swap, copy holds the old content. The lock_guard was declared later, so it is
  // released first, and the old map is freed outside the lock.
  peers_.swap(copy);
}

std::vector<DiscoveredPeer> PeerTable::snapshot(MonotonicInstant now, std::chrono::seconds max_age) const {
  std::vector<DiscoveredPeer> out;
  std::lock_guard lock(mutex_);
  auto it = peers_.cbegin();
  while (const DiscoveredPeer* peer = next_live_peer(it, peers_.cend(), now, max_age)) out.push_back(*peer);
  return out;
}

}  // namespace bw
