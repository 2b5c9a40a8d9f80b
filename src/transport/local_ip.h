// The local address probe: which LAN IPv4 address this computer uses to
// reach the internet, for the account's device record, the relay candidates
// and the pages.
//
// A UDP socket is connected to a public address (connecting a datagram
// socket only makes the system choose the outgoing interface; no packet is
// sent) and its local address is read. Any thread; blocking only for the
// resolution of a target that is a host name.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace bw {

struct LocalIpProbeOptions {
  // "<host>:<port>" texts, tried in order: a primary and a fallback. Any
  // routable address serves, since nothing is sent to it.
  std::vector<std::string> targets = {"1.1.1.1:80", "8.8.8.8:80"};
};

// The local IPv4 address in dotted decimal, or none (no route, only a
// loopback interface, or an IPv6-only path).
std::optional<std::string> probe_local_ip(const LocalIpProbeOptions& options = {});

}  // namespace bw
