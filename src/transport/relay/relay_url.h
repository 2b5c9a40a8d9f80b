// A relay address: a websocket URL with the scheme ws (plain TCP) or wss
// (TLS), a host (a name, an IPv4 address or an IPv6 address in brackets), an
// optional port (default 80 for ws, 443 for wss) and a path with optional
// query (default "/").
//
// Pure functions; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "foundation/error.h"

namespace bw {

struct RelayUrl {
  bool tls = false;
  std::string host;  // without brackets
  std::uint16_t port = 0;
  std::string target;  // path and query, beginning with '/'

  // What the Host header carries: the host (IPv6 in brackets) and ":<port>"
  // unless the port is the scheme's default.
  std::string host_header() const;

  bool operator==(const RelayUrl&) const = default;
};

// Fails with InvalidInput: "unsupported URL scheme: <url>" for any scheme but
// ws and wss (case-insensitive), "invalid relay URL: <url>" for a missing
// host, a bad port (not 1..65535 in decimal), user information, a fragment,
// white space or control characters.
Result<RelayUrl> parse_relay_url(std::string_view url);

}  // namespace bw
