// Stream sockets owned by value.
//
// A Socket owns one descriptor and closes it when it goes away; it is
// move-only. Every descriptor made here is close-on-exec, and writes never
// raise SIGPIPE (foundation/system_calls.h): a peer that has gone away gives
// a BrokenPipe error instead.
//
// Sharing with other threads: `try_clone` gives a second Socket on the same
// connection (a duplicated descriptor) with a lifetime of its own, so a reader
// and writers each hold their own handle. Options set on one handle (read
// and send timeouts, no-delay) and `shutdown_both` act on the connection and
// so on every handle. Receiving and sending on one connection from two
// threads at once is safe; two threads sending frames on one connection must
// serialise whole frames (see SharedWriter in transport/connection.h).
//
// Errors are those of error_from_errno: the system's text with
// " (os error <n>)", so "refused" and "timed out" survive for callers that
// branch on them.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/error.h"

namespace bw {

// An IPv4 or IPv6 socket address.
class SocketAddress {
 public:
  SocketAddress() = default;
  // Copies a system address of family AF_INET or AF_INET6; none otherwise.
  static std::optional<SocketAddress> from_sockaddr(const sockaddr* addr, socklen_t len);
  // 127.0.0.1:<port>.
  static SocketAddress loopback_v4(std::uint16_t port);
  // An IP address with port ("1.2.3.4:80", "[::1]:80"), numeric only.
  static std::optional<SocketAddress> parse(std::string_view text);

  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage_); }
  socklen_t size() const { return len_; }
  int family() const { return storage_.ss_family; }
  std::uint16_t port() const;
  // "<ip>:<port>", an IPv6 address in brackets.
  std::string to_string() const;

 private:
  sockaddr_storage storage_{};
  socklen_t len_ = 0;
};

class Socket {
 public:
  Socket() = default;
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket() { close(); }
  Socket(Socket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Socket& operator=(Socket&& other) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  bool valid() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  void close();

  // A second handle on the same connection (close-on-exec).
  Result<Socket> try_clone() const;

  // Receive timeout; none (or clearing) makes reads block again. A read that
  // times out fails with WouldBlock. A zero duration is InvalidInput.
  Status set_read_timeout(std::optional<std::chrono::nanoseconds> timeout) const;
  // Send timeout; a write blocked longer fails with WouldBlock.
  Status set_write_timeout(std::optional<std::chrono::nanoseconds> timeout) const;
  // Nagle's algorithm off (TCP only).
  Status set_nodelay(bool on) const;
  // Ends the connection in both directions for every handle; a thread blocked
  // in a read on another handle sees the end of the stream.
  Status shutdown_both() const;

  // Waits until a write would not block (by the system's own measure, which
  // on a TCP socket counts TCP_NOTSENT_LOWAT; a connection that is shut down
  // or has failed does not block either) or `limit` passes; false when it
  // passed.
  bool wait_writable(std::chrono::milliseconds limit) const;

  // One read of at most `into.size()` bytes; 0 is the end of the stream.
  Result<std::size_t> read_some(std::span<std::uint8_t> into) const;
  // Writes every byte (several calls if need be).
  Status write_all(std::span<const std::uint8_t> bytes) const;

  Result<SocketAddress> local_address() const;
  Result<SocketAddress> peer_address() const;

 private:
  int fd_ = -1;
};

// Resolves "<ip>:<port>" directly, or "<host>:<port>" (split at the last ':')
// through the system resolver, keeping the resolver's order. A text that
// cannot be split or whose port is not a decimal 0..65535 fails with
// InvalidInput; a failed lookup fails with "failed to lookup address
// information: <resolver text>".
Result<std::vector<SocketAddress>> resolve_socket_addresses(std::string_view text);

// Opens a TCP connection to `addr`, giving up after `timeout` (ETIMEDOUT's
// "Connection timed out" text). The socket is blocking when returned. A zero
// timeout is InvalidInput. A `max_segment` other than 0 is announced in the
// handshake as the largest segment this end takes (TCP_MAXSEG; see
// listen_tcp).
Result<Socket> connect_with_timeout(const SocketAddress& addr, std::chrono::nanoseconds timeout,
                                    std::size_t max_segment = 0);

// A listening TCP socket bound to `addr` (SO_REUSEADDR on). A `max_segment`
// other than 0 is the largest segment its connections take (TCP_MAXSEG,
// announced in each handshake): a loopback connection otherwise sends
// segments of up to 64 KiB, which a small receive buffer can only drop.
// Failing that is not an error.
Result<Socket> listen_tcp(const SocketAddress& addr, int backlog = 128, std::size_t max_segment = 0);

// Accepts one connection from a listening socket (close-on-exec).
Result<std::pair<Socket, SocketAddress>> accept_connection(const Socket& listener);

// Two connected local stream sockets (AF_UNIX), for tests and benchmarks.
Result<std::pair<Socket, Socket>> socket_pair();

}  // namespace bw
