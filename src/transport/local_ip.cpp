#include "transport/local_ip.h"

#include <netinet/in.h>

#include "transport/udp_socket.h"

namespace bw {
namespace {

std::optional<SocketAddress> any_v4() { return SocketAddress::parse("0.0.0.0:0"); }

// The local address of a socket connected to the first reachable address of
// `target`, when it is a non-loopback IPv4 address.
std::optional<std::string> probe_target(const Socket& socket, const std::string& target) {
  auto addresses = resolve_socket_addresses(target);
  if (!addresses) return std::nullopt;
  bool connected = false;
  for (const auto& addr : *addresses) {
    if (connect_datagram(socket, addr)) {
      connected = true;
      break;
    }
  }
  if (!connected) return std::nullopt;
  auto local = socket.local_address();
  if (!local || local->family() != AF_INET) return std::nullopt;
  const auto* in = reinterpret_cast<const sockaddr_in*>(local->get());
  const auto first_octet = ntohl(in->sin_addr.s_addr) >> 24;
  if (first_octet == 127) return std::nullopt;
  return ip_text(*local);
}

}  // namespace

std::optional<std::string> probe_local_ip(const LocalIpProbeOptions& options) {
  const auto any = any_v4();
  if (!any) return std::nullopt;
  for (const auto& target : options.targets) {
    // A fresh socket per target: the first one may be left connected.
    auto socket = bind_udp(*any, false);
    if (!socket) return std::nullopt;
    if (auto ip = probe_target(*socket, target)) return ip;
  }
  return std::nullopt;
}

}  // namespace bw
