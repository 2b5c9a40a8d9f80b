/*
 * Wraps POSIX TCP sockets: SocketAddress holds a copy of one IPv4 or IPv6 sockaddr, Socket owns
 * one file descriptor and closes it when closed or assigned over, and free functions resolve
 * "host:port" text, connect within a timeout, listen, accept and create socket pairs. Every system
 * failure becomes an Error via os_fail from errno, and interrupted calls (EINTR) are retried in
 * reads, writes, accepts and polls. Address text always goes through split_host_port and
 * parse_port, and a numeric lookup is tried before any name lookup.
 */
#include "transport/socket.h"
#include "foundation/system_calls.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace bw {
namespace {

std::unexpected<Error> os_fail(int err) { return std::unexpected(error_from_errno(err)); }

// Zero leaves the system's segment size; larger values are capped at 65535, and the setsockopt
// result is ignored, so a refused value leaves the default in place.
void limit_segment(const Socket& s, std::size_t max_segment) {
  if (max_segment == 0) return;
  const int value = static_cast<int>(std::min<std::size_t>(max_segment, 65535));
  (void)::setsockopt(s.fd(), IPPROTO_TCP, TCP_MAXSEG, &value, sizeof value);
}

// No timeout passes a zeroed timeval, which clears the option so calls block without limit; zero
// or negative durations are refused for the same reason. The value rounds up: 1500 ns becomes 2
// us, and 2.5 s becomes tv_sec 2, tv_usec 500000.
Status set_timeout_option(int fd, int option, std::optional<std::chrono::nanoseconds> timeout) {
  timeval tv{};
  if (timeout) {
    if (timeout->count() <= 0) return fail(ErrorKind::InvalidInput, "cannot set a 0 duration timeout");
    const auto us = std::chrono::ceil<std::chrono::microseconds>(*timeout).count();
    tv.tv_sec = static_cast<time_t>(us / 1000000);
    tv.tv_usec = static_cast<suseconds_t>(us % 1000000);
  }
  if (::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv) != 0) return os_fail(errno);
  return {};
}

// At most five digits, so the value fits before the range check: "080" gives 80, "65536" is
// computed and refused, and any sign or space fails.
std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (text.empty() || text.size() > 5) return std::nullopt;
  unsigned v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  if (v > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(v);
}

// Splits "<host>:<port>" ("[v6]:<port>" keeps the brackets off the host).
std::optional<std::pair<std::string, std::uint16_t>> split_host_port(std::string_view text) {
  std::string_view host;
  std::string_view port;
  // "[::1]:80" gives host "::1" and port "80"; a bracketed text lacking "]:" fails.
  if (!text.empty() && text.front() == '[') {
    const auto close = text.find("]:");
    if (close == std::string_view::npos) return std::nullopt;
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    // The last colon splits, so "example:80" gives host "example", while "::1:80" gives host "::1"
    // and is refused later by parse for lacking brackets; ":80" gives an empty host.
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  auto p = parse_port(port);
  if (!p) return std::nullopt;
  return std::make_pair(std::string(host), *p);
}

// getaddrinfo for a host and port; `numeric_only` refuses names.
Result<std::vector<SocketAddress>> lookup(const std::string& host, std::uint16_t port, bool numeric_only) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // The service is always a decimal port string, so AI_NUMERICSERV stops any service-name lookup.
  hints.ai_flags = AI_NUMERICSERV | (numeric_only ? AI_NUMERICHOST : 0);
  const std::string service = std::to_string(port);
  addrinfo* list = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
  if (rc != 0) {
    // EAI_SYSTEM means the cause is in errno, so it is reported as a system error.
    if (rc == EAI_SYSTEM) return os_fail(errno);
    return fail(ErrorKind::Other, std::string("failed to lookup address information: ") + ::gai_strerror(rc));
  }
  std::vector<SocketAddress> out;
  for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    // Entries that are neither IPv4 nor IPv6 are dropped, so a successful lookup can still return
    // an empty list.
    if (auto a = SocketAddress::from_sockaddr(ai->ai_addr, ai->ai_addrlen)) out.push_back(*a);
  }
  ::freeaddrinfo(list);
  return out;
}

}  // namespace

// ---- SocketAddress -------------------------------------------------------

std::optional<SocketAddress> SocketAddress::from_sockaddr(const sockaddr* addr, socklen_t len) {
  // Only the bytes of the family's struct are copied: a longer `len` is accepted, a shorter one
  // refused.
  if (addr == nullptr) return std::nullopt;
  socklen_t need = 0;
  if (addr->sa_family == AF_INET) need = sizeof(sockaddr_in);
  else if (addr->sa_family == AF_INET6) need = sizeof(sockaddr_in6);
  else return std::nullopt;
  if (len < need) return std::nullopt;
  SocketAddress a;
  std::memcpy(&a.storage_, addr, need);
  a.len_ = need;
  return a;
}

SocketAddress SocketAddress::loopback_v4(std::uint16_t port) {
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_port = htons(port);
  in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A full sockaddr_in with AF_INET always passes from_sockaddr, so the optional is dereferenced
  // directly.
  return *from_sockaddr(reinterpret_cast<const sockaddr*>(&in), sizeof in);
}

std::optional<SocketAddress> SocketAddress::parse(std::string_view text) {
  auto hp = split_host_port(text);
  if (!hp) return std::nullopt;
  // An IPv6 address must be bracketed, as in "[::1]:80".
  if (hp->first.find(':') != std::string::npos && text.front() != '[') return std::nullopt;
  // Numeric lookup only, so parse never queries DNS; names are handled by
  // resolve_socket_addresses.
  auto found = lookup(hp->first, hp->second, true);
  if (!found || found->empty()) return std::nullopt;
  // Only the first resolved address is kept.
  return found->front();
}

std::uint16_t SocketAddress::port() const {
  if (family() == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&storage_)->sin_port);
  if (family() == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&storage_)->sin6_port);
  return 0;
}

std::string SocketAddress::to_string() const {
  char ip[INET6_ADDRSTRLEN] = {};
  if (family() == AF_INET) {
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&storage_)->sin_addr, ip, sizeof ip);
    return std::string(ip) + ":" + std::to_string(port());
  }
  if (family() == AF_INET6) {
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&storage_)->sin6_addr, ip, sizeof ip);
    return "[" + std::string(ip) + "]:" + std::to_string(port());
  }
  return "<unknown>";
}

// ---- Socket --------------------------------------------------------------

Socket& Socket::operator=(Socket&& other) noexcept {
  // Without the self-check, close() would shut the descriptor about to be kept.
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

void Socket::close() {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

Result<Socket> Socket::try_clone() const {
  // The duplicate refers to the same open socket and is marked close-on-exec.
  const int fd = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return os_fail(errno);
  return Socket(fd);
}

Status Socket::set_read_timeout(std::optional<std::chrono::nanoseconds> timeout) const {
  return set_timeout_option(fd_, SO_RCVTIMEO, timeout);
}

Status Socket::set_write_timeout(std::optional<std::chrono::nanoseconds> timeout) const {
  return set_timeout_option(fd_, SO_SNDTIMEO, timeout);
}

Status Socket::set_nodelay(bool on) const {
  const int v = on ? 1 : 0;
  if (::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &v, sizeof v) != 0) return os_fail(errno);
  return {};
}

Status Socket::shutdown_both() const {
  if (::shutdown(fd_, SHUT_RDWR) != 0) return os_fail(errno);
  return {};
}

// The limit becomes a deadline so EINTR retries do not extend it; true means writable or a poll
// error, false only the timeout, and the wait is clamped to 0..2^30 ms for poll's int argument.
bool Socket::wait_writable(std::chrono::milliseconds limit) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd pfd{fd_, POLLOUT, 0};
    const int rc = ::poll(&pfd, 1, static_cast<int>(std::clamp<long long>(left.count(), 0, 1 << 30)));
    if (rc > 0) return true;
    if (rc == 0) return false;
    if (errno != EINTR) return true;  // the write that follows reports it
  }
}

Result<std::size_t> Socket::read_some(std::span<std::uint8_t> into) const {
  for (;;) {
    const ssize_t n = ::recv(fd_, into.data(), into.size(), 0);
    // Zero is returned as is, meaning the peer has closed its side.
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return os_fail(errno);
  }
}

Status Socket::write_all(std::span<const std::uint8_t> bytes) const {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // The loop resends the rest after partial sends until every byte is out.
    const ssize_t n = send_no_signal(fd_, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_fail(errno);
    }
    // A zero-byte send with bytes left is treated as failure so the loop cannot spin.
    if (n == 0) return fail(ErrorKind::Other, "failed to write whole buffer");
    done += static_cast<std::size_t>(n);
  }
  return {};
}

namespace {

// The address getsockname or getpeername reports for `fd`.
Result<SocketAddress> socket_name(int fd, int (*query)(int, sockaddr*, socklen_t*)) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (query(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return os_fail(errno);
  auto a = SocketAddress::from_sockaddr(reinterpret_cast<const sockaddr*>(&ss), len);
  if (!a) return fail(ErrorKind::InvalidInput, "not an IP socket address");
  return *a;
}

}  // namespace

Result<SocketAddress> Socket::local_address() const { return socket_name(fd_, ::getsockname); }

Result<SocketAddress> Socket::peer_address() const { return socket_name(fd_, ::getpeername); }

// ---- free functions ------------------------------------------------------

Result<std::vector<SocketAddress>> resolve_socket_addresses(std::string_view text) {
  if (auto direct = SocketAddress::parse(text)) return std::vector<SocketAddress>{*direct};
  if (text.find(':') == std::string_view::npos) return fail(ErrorKind::InvalidInput, "invalid socket address");
  auto hp = split_host_port(text);
  if (!hp) return fail(ErrorKind::InvalidInput, "invalid port value");
  return lookup(hp->first, hp->second, false);
}

Result<Socket> connect_with_timeout(const SocketAddress& addr, std::chrono::nanoseconds timeout,
                                    std::size_t max_segment) {
  // A non-positive timeout is refused, as set_timeout_option does.
  if (timeout.count() <= 0) return fail(ErrorKind::InvalidInput, "cannot set a 0 duration timeout");
  Socket s(open_socket(addr.family(), SOCK_STREAM, 0));
  if (!s.valid()) return os_fail(errno);
  // The segment limit is set before connect so that it applies to the handshake.
  limit_segment(s, max_segment);
  // Non-blocking, so connect returns at once with EINPROGRESS and poll can bound the wait.
  if (!set_nonblocking(s.fd(), true)) return os_fail(errno);

  if (::connect(s.fd(), addr.get(), addr.size()) != 0) {
    // An interrupted connect keeps going in the background, so it is waited for like EINPROGRESS.
    if (errno != EINPROGRESS && errno != EINTR) return os_fail(errno);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const auto left = deadline - std::chrono::steady_clock::now();
      if (left <= std::chrono::nanoseconds::zero()) return os_fail(ETIMEDOUT);
      // Whole milliseconds, rounded up so the wait never ends early.
      const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
      pollfd pfd{s.fd(), POLLOUT, 0};
      const int rc = ::poll(&pfd, 1, static_cast<int>(std::min<long long>(ms, 1 << 30)));
      if (rc < 0) {
        if (errno == EINTR) continue;
        return os_fail(errno);
      }
      if (rc == 0) return os_fail(ETIMEDOUT);
      int err = 0;
      socklen_t len = sizeof err;
      // Once writable, SO_ERROR holds the connect result: zero for success, else the errno to
      // report.
      if (::getsockopt(s.fd(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) return os_fail(errno);
      if (err != 0) return os_fail(err);
      if (pfd.revents & (POLLHUP | POLLERR)) return fail(ErrorKind::Other, "no error set after POLLHUP");
      break;
    }
  }
  // Back to blocking, so later reads and writes wait and use the socket's timeouts.
  if (!set_nonblocking(s.fd(), false)) return os_fail(errno);
  return s;
}

Result<Socket> listen_tcp(const SocketAddress& addr, int backlog, std::size_t max_segment) {
  Socket s(open_socket(addr.family(), SOCK_STREAM, 0));
  if (!s.valid()) return os_fail(errno);
  limit_segment(s, max_segment);
  const int one = 1;
  // SO_REUSEADDR lets a listener bind a port whose previous connections are still in TIME_WAIT.
  if (::setsockopt(s.fd(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) return os_fail(errno);
  if (::bind(s.fd(), addr.get(), addr.size()) != 0) return os_fail(errno);
  if (::listen(s.fd(), backlog) != 0) return os_fail(errno);
  return s;
}

Result<std::pair<Socket, SocketAddress>> accept_connection(const Socket& listener) {
  for (;;) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    const int fd = accept_socket(listener.fd(), reinterpret_cast<sockaddr*>(&ss), &len);
    if (fd < 0) {
      if (errno == EINTR) continue;
      return os_fail(errno);
    }
    auto peer = SocketAddress::from_sockaddr(reinterpret_cast<const sockaddr*>(&ss), len);
    // A peer address that cannot be read as IPv4 or IPv6 becomes a default SocketAddress, yet the
    // connection is still returned.
    return std::make_pair(Socket(fd), peer.value_or(SocketAddress{}));
  }
}

Result<std::pair<Socket, Socket>> socket_pair() {
  int fds[2];
  // The two sockets are connected to each other, each owned by its own Socket.
  if (open_socket_pair(fds) != 0) return os_fail(errno);
  return std::make_pair(Socket(fds[0]), Socket(fds[1]));
}

}  // namespace bw
