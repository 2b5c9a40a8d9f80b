// The few system calls that differ between Linux and macOS, each behind one
// small function with a branch per system. Everything outside the platform
// layer opens sockets and pipes, sends on sockets, reads the system's random
// source, turns errno into text and names threads through these, so no other
// file needs to know which system it runs on (scripts/check-portable keeps it
// that way).
//
// Every descriptor made here is close-on-exec; every socket made or accepted
// here never raises SIGPIPE when written to (MSG_NOSIGNAL on each send where
// the system has it, SO_NOSIGPIPE on the socket where it has that instead).
// Failures follow the system calls: -1 (or false) with errno set.
//
// Plain functions without state; any thread.
#pragma once

#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace bw {

// socket(2), close-on-exec.
int open_socket(int family, int type, int protocol);

// accept(2), the new socket close-on-exec.
int accept_socket(int listener, sockaddr* address, socklen_t* length);

// A connected pair of local stream sockets, both close-on-exec.
int open_socket_pair(int fds[2]);

// pipe(2), both ends close-on-exec.
int open_pipe(int fds[2]);

// send(2) / sendto(2) that never raise SIGPIPE.
ssize_t send_no_signal(int fd, const void* data, std::size_t length);
ssize_t send_to_no_signal(int fd, const void* data, std::size_t length, const sockaddr* to, socklen_t to_length);

// sendmsg(2) of `count` buffers in order, without raising SIGPIPE.
ssize_t send_parts_no_signal(int fd, const iovec* parts, int count);

// Fills `length` bytes from the system's random source; false (errno set)
// when it fails.
bool fill_random(void* into, std::size_t length);

// The system's text for an errno value ("Connection refused").
std::string system_error_text(int err);

// Turns O_NONBLOCK on or off (fcntl).
bool set_nonblocking(int fd, bool on);

// Keeps at most about `bytes` written to a TCP socket but not yet sent
// (TCP_NOTSENT_LOWAT, which Linux and macOS both have): a write beyond it
// waits, so whatever is written next leaves after that little rather than
// after the megabytes the system's buffer would take. May be changed at any
// time. False (errno set) when the system refused or lacks the option.
bool limit_unsent_bytes(int fd, std::size_t bytes);

// The longest thread name, in bytes, that every system keeps whole.
inline constexpr std::size_t THREAD_NAME_MAX = 15;

// Names the calling thread, so per-thread tools (top -H, ps -L, a debugger,
// a crash report) tell the program's threads apart. A longer name is cut to
// THREAD_NAME_MAX bytes, never inside a UTF-8 character. False when the
// system refused.
bool set_thread_name(std::string_view name);

// The calling thread's name as the system keeps it; empty when it cannot say.
std::string current_thread_name();

}  // namespace bw
