// Which host addresses from the account service we dial or store.
//
// A device's "lan_ip" (the device list, a code pairing's target, the lanIp a
// page hands back) is text from outside: it must name another computer on
// the network by a plain IP literal, never a host name to resolve, never
// extra text, and never an address that means this computer or no computer
// at all. Every place that dials such an address or stores it in the
// settings goes through account_host_address first.
//
// Pure functions of their arguments; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace bw {

// The shipped rules refuse this computer's own loopback. A test whose "LAN"
// peer can only live on this computer accepts it through its options; the
// form of the text is checked all the same.
struct AccountAddressRules {
  bool loopback_allowed = false;
};

// The address in its canonical text when `text` is acceptable, else none.
//
// Accepted: a dotted-quad IPv4 address (exactly four decimal parts of one to
// three digits, each at most 255, no leading zero but in "0" itself), or an
// IPv6 literal without brackets, zone or prefix. IPv6 comes back in its
// compressed lower-case form; an IPv4-mapped IPv6 address (::ffff:a.b.c.d)
// is judged and returned as its IPv4 address.
//
// Refused: anything else (surrounding blanks, "127.1", "0x7f.0.0.1",
// "010.0.0.1", a port, a host name), and addresses of no other host:
// 0.0.0.0/8 (unspecified, "this network"), 127.0.0.0/8 (loopback),
// 224.0.0.0/4 (multicast), 240.0.0.0/4 (reserved, 255.255.255.255 broadcast
// included); "::", "::1", ff00::/8 (multicast) and the deprecated
// IPv4-compatible ::a.b.c.d.
std::optional<std::string> account_host_address(std::string_view text, const AccountAddressRules& rules = {});

// "<ip>:<port>" or "[<ipv6>]:<port>" of an acceptable address, else none.
std::optional<std::string> account_host_endpoint(std::string_view text, std::uint16_t port,
                                                 const AccountAddressRules& rules = {});

}  // namespace bw
