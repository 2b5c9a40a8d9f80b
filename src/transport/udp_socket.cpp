/*
 * Binds, configures and drives UDP sockets on the transport's owning Socket type, and prints an
 * address's IP part. bind_udp makes the socket; the other calls act on any Socket already holding
 * a descriptor and share no state. Receive, send and connect repeat a call cut short by a signal
 * (EINTR) and turn any other errno into an Error through os_fail.
 */
#include "transport/udp_socket.h"
#include "foundation/system_calls.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>

namespace bw {
namespace {

// Wraps error_from_errno so each failure path can return it directly from a Result or Status
// function.
std::unexpected<Error> os_fail(int err) { return std::unexpected(error_from_errno(err)); }

}  // namespace

Result<Socket> bind_udp(const SocketAddress& addr, bool reuse_address) {
  Socket s(open_socket(addr.family(), SOCK_DGRAM, 0));
  if (!s.valid()) return os_fail(errno);
  // SO_REUSEADDR only affects the port check when it is set before bind, hence this order.
  if (reuse_address) {
    const int one = 1;
    if (::setsockopt(s.fd(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) return os_fail(errno);
  }
  if (::bind(s.fd(), addr.get(), addr.size()) != 0) return os_fail(errno);
  // On every earlier return `s` goes out of scope and its destructor closes the descriptor.
  return s;
}

Status set_udp_broadcast(const Socket& socket, bool on) {
  const int v = on ? 1 : 0;
  if (::setsockopt(socket.fd(), SOL_SOCKET, SO_BROADCAST, &v, sizeof v) != 0) return os_fail(errno);
  return {};
}

Result<ReceivedDatagram> receive_datagram(const Socket& socket, std::span<std::uint8_t> into) {
  for (;;) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    const ssize_t n = ::recvfrom(socket.fd(), into.data(), into.size(), 0, reinterpret_cast<sockaddr*>(&ss), &len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_fail(errno);
    }
    // A sender whose family is neither AF_INET nor AF_INET6 (or an empty address) gives a default
    // SocketAddress rather than an error.
    auto from = SocketAddress::from_sockaddr(reinterpret_cast<const sockaddr*>(&ss), len);
    return ReceivedDatagram{static_cast<std::size_t>(n), from.value_or(SocketAddress{})};
  }
}

Status send_datagram(const Socket& socket, std::span<const std::uint8_t> bytes, const SocketAddress& to) {
  for (;;) {
    const ssize_t n = send_to_no_signal(socket.fd(), bytes.data(), bytes.size(), to.get(), to.size());
    if (n >= 0) return {};
    if (errno != EINTR) return os_fail(errno);
  }
}

Status connect_datagram(const Socket& socket, const SocketAddress& to) {
  for (;;) {
    if (::connect(socket.fd(), to.get(), to.size()) == 0) return {};
    if (errno != EINTR) return os_fail(errno);
  }
}

std::string ip_text(const SocketAddress& addr) {
  char ip[INET6_ADDRSTRLEN] = {};
  const void* raw = nullptr;
  if (addr.family() == AF_INET) raw = &reinterpret_cast<const sockaddr_in*>(addr.get())->sin_addr;
  else if (addr.family() == AF_INET6) raw = &reinterpret_cast<const sockaddr_in6*>(addr.get())->sin6_addr;
  // An unknown family, or inet_ntop failing, yields the empty string.
  if (raw == nullptr || ::inet_ntop(addr.family(), raw, ip, sizeof ip) == nullptr) return {};
  return ip;
}

}  // namespace bw
