/*
 * Wraps descriptor creation, sends, the random source, errno text, non-blocking mode, thread names
 * and the unsent-bytes limit for TCP. On Linux the flags are passed to the creating call itself.
 * On other systems the descriptor is made plainly, then fixed with fcntl and, where the system has
 * it, SO_NOSIGPIPE, and is closed again if that fails. The functions share no state.
 */
#include "foundation/system_calls.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <unistd.h>
#if defined(__APPLE__)
#include <sys/random.h>  // getentropy
#endif

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace bw {
namespace {

[[maybe_unused]] bool set_cloexec(int fd) {
  // The descriptor flags are read and FD_CLOEXEC is ORed in, so other flags are kept; a failed
  // fcntl gives false.
  const int flags = ::fcntl(fd, F_GETFD);
  return flags >= 0 && ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) == 0;
}

// Closes `fd` keeping the errno of the failure that led here.
[[maybe_unused]] int close_failed(int fd) {
  // close can overwrite errno, so the failure that led here is saved and restored.
  const int err = errno;
  ::close(fd);
  errno = err;
  return -1;
}

#if !defined(__linux__)
// Systems without MSG_NOSIGNAL mark the socket instead.
bool set_no_sigpipe(int fd) {
#if defined(SO_NOSIGPIPE)
  const int one = 1;
  return ::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one) == 0;
#else
  (void)fd;
  // Without the option there is nothing to set, and the socket is still used.
  return true;
#endif
}
#endif

// The XSI strerror_r returns an int and fills the buffer; the GNU one returns
// the text, which may or may not live in the buffer. One overload each.
[[maybe_unused]] const char* strerror_result(int rc, const char* buf) { return rc == 0 ? buf : nullptr; }
// Overload resolution picks one of the two by the return type of the strerror_r the library
// declares.
[[maybe_unused]] const char* strerror_result(const char* text, const char*) { return text; }

}  // namespace

int open_socket(int family, int type, int protocol) {
#if defined(__linux__)
  // The flag is set by the socket call itself, so a fork and exec in another thread never sees the
  // descriptor without close-on-exec.
  return ::socket(family, type | SOCK_CLOEXEC, protocol);
#else
  const int fd = ::socket(family, type, protocol);
  if (fd < 0) return -1;
  // On failure the new socket is closed and -1 comes back with the errno of the step that failed.
  if (!set_cloexec(fd) || !set_no_sigpipe(fd)) return close_failed(fd);
  return fd;
#endif
}

int accept_socket(int listener, sockaddr* address, socklen_t* length) {
#if defined(__linux__)
  return ::accept4(listener, address, length, SOCK_CLOEXEC);
#else
  const int fd = ::accept(listener, address, length);
  if (fd < 0) return -1;
  if (!set_cloexec(fd) || !set_no_sigpipe(fd)) return close_failed(fd);
  return fd;
#endif
}

int open_socket_pair(int fds[2]) {
#if defined(__linux__)
  return ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds);
#else
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return -1;
  for (int i = 0; i < 2; ++i) {
    if (!set_cloexec(fds[i]) || !set_no_sigpipe(fds[i])) {
      // Both ends are closed, and close_failed keeps the first errno each time.
      close_failed(fds[1 - i]);
      return close_failed(fds[i]);
    }
  }
  return 0;
#endif
}

int open_pipe(int fds[2]) {
#if defined(__linux__)
  return ::pipe2(fds, O_CLOEXEC);
#else
  if (::pipe(fds) != 0) return -1;
  for (int i = 0; i < 2; ++i) {
    if (!set_cloexec(fds[i])) {
      close_failed(fds[1 - i]);
      return close_failed(fds[i]);
    }
  }
  return 0;
#endif
}

ssize_t send_no_signal(int fd, const void* data, std::size_t length) {
#if defined(MSG_NOSIGNAL)
  return ::send(fd, data, length, MSG_NOSIGNAL);
#else
  // The call passes no flag here; the socket-level SO_NOSIGPIPE, where present, covers sockets
  // made in this file.
  return ::send(fd, data, length, 0);
#endif
}

ssize_t send_to_no_signal(int fd, const void* data, std::size_t length, const sockaddr* to, socklen_t to_length) {
#if defined(MSG_NOSIGNAL)
  return ::sendto(fd, data, length, MSG_NOSIGNAL, to, to_length);
#else
  return ::sendto(fd, data, length, 0, to, to_length);
#endif
}

ssize_t send_parts_no_signal(int fd, const iovec* parts, int count) {
  msghdr message{};
  // msghdr declares its field non-const; sendmsg only reads the buffers.
  message.msg_iov = const_cast<iovec*>(parts);
  message.msg_iovlen = count;
#if defined(MSG_NOSIGNAL)
  return ::sendmsg(fd, &message, MSG_NOSIGNAL);
#else
  return ::sendmsg(fd, &message, 0);
#endif
}

bool fill_random(void* into, std::size_t length) {
  // getentropy gives at most 256 bytes per call on both systems.
  auto* p = static_cast<unsigned char*>(into);
  while (length > 0) {
    // Example: 600 bytes are filled as 256, 256 and then 88.
    const std::size_t n = std::min<std::size_t>(length, 256);
    if (::getentropy(p, n) != 0) {
      // An interrupted call retries the same chunk.
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    length -= n;
  }
  return true;
}

std::string system_error_text(int err) {
  char buf[256] = {};
  const char* text = strerror_result(::strerror_r(err, buf, sizeof buf), buf);
  // A missing or empty text becomes "Unknown error " followed by the number.
  if (text == nullptr || *text == '\0') return "Unknown error " + std::to_string(err);
  return text;
}

bool set_nonblocking(int fd, bool on) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return false;
  const int want = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
  // No second fcntl when the flag is already as wanted.
  return want == flags || ::fcntl(fd, F_SETFL, want) == 0;
}

bool set_thread_name(std::string_view name) {
  // Cut at THREAD_NAME_MAX, then moved back over continuation bytes so no character is split.
  std::size_t length = std::min(name.size(), THREAD_NAME_MAX);
  // Back off to the start of a UTF-8 character that the cut would split.
  if (length < name.size()) {
    while (length > 0 && (static_cast<unsigned char>(name[length]) & 0xC0) == 0x80) --length;
  }
  // Zero-filled and one byte longer than the cut, so the copied name always ends with NUL.
  char buf[THREAD_NAME_MAX + 1] = {};
  std::memcpy(buf, name.data(), length);
#if defined(__APPLE__)
  // macOS names only the calling thread, and takes no thread argument.
  return ::pthread_setname_np(buf) == 0;
#else
  return ::pthread_setname_np(::pthread_self(), buf) == 0;
#endif
}

std::string current_thread_name() {
  char buf[64] = {};
  // A failure gives an empty string rather than a partial name.
  if (::pthread_getname_np(::pthread_self(), buf, sizeof buf) != 0) return {};
  return buf;
}

bool limit_unsent_bytes(int fd, std::size_t bytes) {
#if defined(TCP_NOTSENT_LOWAT)
  // Clamped to 2^30 so the value fits in the int that setsockopt takes.
  const int value = static_cast<int>(std::min<std::size_t>(bytes, 1u << 30));
  return ::setsockopt(fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &value, sizeof value) == 0;
#else
  (void)fd;
  (void)bytes;
  // errno is set by hand so callers see the same failure convention as a refused setsockopt.
  errno = ENOPROTOOPT;
  return false;
#endif
}

}  // namespace bw
