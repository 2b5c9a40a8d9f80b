// The segment size a connected TCP socket sends with, for tests of what the
// two ends announced in their handshake.
#pragma once

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cstddef>

#include "transport/socket.h"

namespace bw::test {

// TCP_MAXSEG on a connected socket; 0 when the system won't say.
inline std::size_t sending_segment(const Socket& s) {
  int mss = 0;
  socklen_t len = sizeof mss;
  if (::getsockopt(s.fd(), IPPROTO_TCP, TCP_MAXSEG, &mss, &len) != 0) return 0;
  return static_cast<std::size_t>(mss);
}

}  // namespace bw::test
