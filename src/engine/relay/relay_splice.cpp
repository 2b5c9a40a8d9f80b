/*
 * Helpers for the relay path's local bridge: one waits for a single local connection while
 * watching a stop flag, the other copies bytes between two sockets until either side or the flag
 * ends it.
 */
#include "engine/relay/relay_splice.h"

#include <fcntl.h>

#include <array>
#include <thread>


namespace bw {

namespace {

bool set_blocking(int fd, bool blocking) {
  // Changes only O_NONBLOCK and leaves the other flags as they were.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return false;
  const int want = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
  return ::fcntl(fd, F_SETFL, want) == 0;
}

}  // namespace

std::optional<Socket> accept_local_polling(const Socket& listener, const StopFlag& stop,
                                           std::chrono::milliseconds poll) {
  // The listener stays non-blocking after the call returns.
  if (!set_blocking(listener.fd(), false)) return std::nullopt;
  while (!raised(stop)) {
    auto accepted = accept_connection(listener);
    if (accepted) {
      Socket s = std::move(accepted->first);
      // Some systems hand the listener's non-blocking mode on to the accepted
      // socket; the copy loops want blocking reads with a timeout.
      set_blocking(s.fd(), true);
      (void)s.set_nodelay(true);
      return s;
    }
    // Only WouldBlock means no connection yet; any other accept error ends the wait.
    if (accepted.error().kind != ErrorKind::WouldBlock) return std::nullopt;
    std::this_thread::sleep_for(poll);
  }
  return std::nullopt;
}

void splice_copy(const Socket& from, const Socket& to, const StopFlag& stop) {
  std::array<std::uint8_t, 16'384> buffer{};
  while (!raised(stop)) {
    auto n = from.read_some(buffer);
    if (!n) {
      // A timeout only means nothing arrived, so the loop goes round to look at the stop flag
      // again.
      if (n.error().kind == ErrorKind::WouldBlock || n.error().kind == ErrorKind::TimedOut) continue;
      return;
    }
    // A read of zero bytes is the orderly end of the source's stream.
    if (*n == 0) return;
    if (!to.write_all(std::span<const std::uint8_t>(buffer.data(), *n))) return;
  }
}

}  // namespace bw
