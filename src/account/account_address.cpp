#include "account/account_address.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <array>

namespace bw {
namespace {

// The longest IPv6 text (INET6_ADDRSTRLEN less its zero); longer is refused
// before any parsing.
constexpr std::size_t MAX_ADDRESS_TEXT = 45;

// Strict dotted quad: four parts, one to three decimal digits each, no
// leading zero, at most 255.
std::optional<std::array<std::uint8_t, 4>> parse_dotted_quad(std::string_view text) {
  std::array<std::uint8_t, 4> out{};
  std::size_t part = 0;
  std::size_t i = 0;
  while (true) {
    const std::size_t start = i;
    unsigned value = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9' && i - start < 3) {
      value = value * 10 + static_cast<unsigned>(text[i] - '0');
      ++i;
    }
    const std::size_t digits = i - start;
    if (digits == 0 || value > 255 || (digits > 1 && text[start] == '0')) return std::nullopt;
    out[part++] = static_cast<std::uint8_t>(value);
    if (part == 4) break;
    if (i >= text.size() || text[i] != '.') return std::nullopt;
    ++i;
  }
  if (i != text.size()) return std::nullopt;
  return out;
}

bool ipv4_of_another_host(const std::array<std::uint8_t, 4>& a, const AccountAddressRules& rules) {
  if (a[0] == 0) return false;                     // unspecified, "this network"
  if (a[0] == 127) return rules.loopback_allowed;  // loopback
  if (a[0] >= 224) return false;                   // multicast, reserved, broadcast
  return true;
}

std::string ipv4_text(const std::array<std::uint8_t, 4>& a) {
  return std::to_string(a[0]) + "." + std::to_string(a[1]) + "." + std::to_string(a[2]) + "." + std::to_string(a[3]);
}

bool is_ipv6_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' || c == '.';
}

std::optional<std::string> ipv6_address(std::string_view text, const AccountAddressRules& rules) {
  // Only hex digits, colons and the dots of an embedded IPv4 tail: no zone
  // ("%eth0"), brackets, prefix or blanks reach the system's parser.
  for (char c : text) {
    if (!is_ipv6_char(c)) return std::nullopt;
  }
  in6_addr addr{};
  if (::inet_pton(AF_INET6, std::string(text).c_str(), &addr) != 1) return std::nullopt;
  const std::uint8_t* b = addr.s6_addr;
  bool first_ten_zero = true;
  for (int i = 0; i < 10; ++i) first_ten_zero = first_ten_zero && b[i] == 0;
  if (first_ten_zero && b[10] == 0xff && b[11] == 0xff) {
    // IPv4-mapped: the IPv4 address decides, and is what we keep.
    const std::array<std::uint8_t, 4> v4{b[12], b[13], b[14], b[15]};
    if (!ipv4_of_another_host(v4, rules)) return std::nullopt;
    return ipv4_text(v4);
  }
  // "::", "::1" and the deprecated IPv4-compatible ::a.b.c.d.
  if (first_ten_zero && b[10] == 0 && b[11] == 0) {
    const bool loopback = b[12] == 0 && b[13] == 0 && b[14] == 0 && b[15] == 1;
    if (!(loopback && rules.loopback_allowed)) return std::nullopt;
  }
  if (b[0] == 0xff) return std::nullopt;  // multicast
  char out[INET6_ADDRSTRLEN] = {};
  if (::inet_ntop(AF_INET6, &addr, out, sizeof out) == nullptr) return std::nullopt;
  return std::string(out);
}

}  // namespace

std::optional<std::string> account_host_address(std::string_view text, const AccountAddressRules& rules) {
  if (text.empty() || text.size() > MAX_ADDRESS_TEXT) return std::nullopt;
  if (text.find(':') != std::string_view::npos) return ipv6_address(text, rules);
  const auto v4 = parse_dotted_quad(text);
  if (!v4 || !ipv4_of_another_host(*v4, rules)) return std::nullopt;
  return ipv4_text(*v4);
}

std::optional<std::string> account_host_endpoint(std::string_view text, std::uint16_t port,
                                                 const AccountAddressRules& rules) {
  auto host = account_host_address(text, rules);
  if (!host) return std::nullopt;
  if (host->find(':') != std::string::npos) return "[" + *host + "]:" + std::to_string(port);
  return *host + ":" + std::to_string(port);
}

}  // namespace bw
