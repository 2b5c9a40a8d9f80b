// Loopback TCP ports a test holds for as long as it needs them. A port that
// was merely free a moment ago (bound and let go again) can be taken by any
// other test running beside this one, which then answers in its place or
// keeps this test's server from binding; a held port cannot: the system hands
// out no port that is bound, to a bind or to a connection alike.
//
// ClosedPort refuses every connection: a socket bound to 127.0.0.1 without
// SO_REUSEADDR, never listening; nothing else can bind the port meanwhile.
//
// ReservedPort keeps a port for a server of the test that must be told its
// port before it binds: a socket bound to 127.0.0.1 with SO_REUSEADDR, never
// listening. A listener that binds the port with SO_REUSEADDR (every listener
// of ours does) binds and listens beside it; every other choice of a port
// passes it over. Connections to it are refused while nothing listens there.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "foundation/system_calls.h"
#include "transport/socket.h"

namespace bw::test {

class HeldPort {
 public:
  std::uint16_t port() const { return port_; }
  // "127.0.0.1:<port>".
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  SocketAddress socket_address() const { return SocketAddress::loopback_v4(port_); }

 protected:
  explicit HeldPort(bool reuse_address) {
    const int fd = open_socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) std::abort();
    socket_ = Socket(fd);
    const int on = reuse_address ? 1 : 0;
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) std::abort();
    const SocketAddress any = SocketAddress::loopback_v4(0);
    if (::bind(fd, any.get(), any.size()) != 0) std::abort();
    auto local = socket_.local_address();
    if (!local) std::abort();
    port_ = local->port();
  }

 private:
  Socket socket_;
  std::uint16_t port_ = 0;
};

class ClosedPort : public HeldPort {
 public:
  ClosedPort() : HeldPort(false) {}
};

class ReservedPort : public HeldPort {
 public:
  ReservedPort() : HeldPort(true) {}
};

}  // namespace bw::test
