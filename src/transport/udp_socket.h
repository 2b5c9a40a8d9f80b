// Datagram sockets for the LAN beacon, address healing and the local address
// probe, on the transport's owning Socket type.
//
// Every descriptor is close-on-exec; sends never raise SIGPIPE. A receive that
// runs into the socket's read timeout (Socket::set_read_timeout) fails with
// WouldBlock. Errors are those of error_from_errno. Any thread; one socket is
// used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "foundation/error.h"
#include "transport/socket.h"

namespace bw {

// A UDP socket bound to `addr`. With `reuse_address` SO_REUSEADDR is set
// before the bind (tests use it to hold a port the way another program may);
// without it the bind fails with AddressInUse while another socket holds the
// port. The product's UDP sockets never set it.
Result<Socket> bind_udp(const SocketAddress& addr, bool reuse_address);

// SO_BROADCAST on or off.
Status set_udp_broadcast(const Socket& socket, bool on);

struct ReceivedDatagram {
  std::size_t size = 0;  // bytes stored; a longer datagram is cut to the buffer
  SocketAddress from;
};

// One datagram into `into`.
Result<ReceivedDatagram> receive_datagram(const Socket& socket, std::span<std::uint8_t> into);

// One datagram to `to`.
Status send_datagram(const Socket& socket, std::span<const std::uint8_t> bytes, const SocketAddress& to);

// Connects a datagram socket (no packet is sent); an interrupted connect is
// repeated.
Status connect_datagram(const Socket& socket, const SocketAddress& to);

// The address without its port: "192.168.1.24", "fe80::1".
std::string ip_text(const SocketAddress& addr);

}  // namespace bw
