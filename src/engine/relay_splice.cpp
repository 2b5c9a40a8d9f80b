/*
 * Moves bytes between one accepted local connection and the punched socket. accept_local_polling
 * polls a non-blocking listener until a client arrives or the stop flag rises; splice_copy pumps
 * one direction until end, failure or stop; plain_splice_loop runs the peer-to-local copy itself
 * while a second thread runs plain_splice_back on cloned handles. The stop flag is the only shared
 * state, and read timeouts set before copying let each loop look at it while idle.
 */
#include "engine/relay_splice.h"

#include <fcntl.h>

#include <array>
#include <thread>

#include "foundation/engine_log.h"

namespace bw {

namespace {

bool set_blocking(int fd, bool blocking) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return false;
  const int want = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
  return ::fcntl(fd, F_SETFL, want) == 0;
}

// An empty flag pointer counts as never raised.
bool raised(const StopFlag& stop) { return stop && stop->load(); }

}  // namespace

std::optional<Socket> accept_local_polling(const Socket& listener, const StopFlag& stop,
                                           std::chrono::milliseconds poll) {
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
    // Only WouldBlock means no client yet; any other accept error gives up at once instead of
    // spinning.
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
      // Timeouts are expected: they only bring the loop back to look at the flag.
      if (n.error().kind == ErrorKind::WouldBlock || n.error().kind == ErrorKind::TimedOut) continue;
      return;
    }
    // A zero-length read is the orderly end of the source.
    if (*n == 0) return;
    if (!to.write_all(std::span<const std::uint8_t>(buffer.data(), *n))) return;
  }
}

void plain_splice_back(StopFlag stop, Socket from, Socket to) {
  try {
    splice_copy(from, to, stop);
    (void)to.shutdown_both();
  } catch (const std::exception& e) {
    elog_append(std::string("relay bridge: splice thread failed: ") + e.what());
  } catch (...) {
    elog_append("relay bridge: splice thread failed");
  }
}

void plain_splice_loop(Socket listener, StopFlag stop, Socket punched, std::chrono::milliseconds poll,
                       std::chrono::milliseconds read_timeout) {
  try {
    std::optional<Socket> local = accept_local_polling(listener, stop, poll);
    if (!local) return;  // the sockets close as this frame ends
    // Both timeouts must take, or a copy could block past the stop; the clones give the second
    // thread handles of its own.
    const bool timed = local->set_read_timeout(read_timeout) && punched.set_read_timeout(read_timeout);
    auto local_dup = local->try_clone();
    auto punched_dup = punched.try_clone();
    if (!timed || !local_dup || !punched_dup) return;
    std::thread back;
    try {
      back = std::thread(plain_splice_back, stop, std::move(*local_dup), std::move(*punched_dup));
    } catch (const std::system_error&) {
      return;
    }
    splice_copy(punched, *local, stop);
    (void)local->shutdown_both();
    (void)punched.shutdown_both();
    back.join();
  } catch (const std::exception& e) {
    elog_append(std::string("relay bridge: splice thread failed: ") + e.what());
  } catch (...) {
    elog_append("relay bridge: splice thread failed");
  }
}

}  // namespace bw
