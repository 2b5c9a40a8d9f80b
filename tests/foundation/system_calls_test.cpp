// The calls that differ between systems: what each promises on this one.
#include "foundation/system_calls.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <string>
#include <thread>

namespace bw {
namespace {

bool cloexec(int fd) { return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }

TEST(SystemCalls, DescriptorsAreCloseOnExec) {
  const int s = open_socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(s, 0);
  EXPECT_TRUE(cloexec(s));

  // A listener and the socket it accepts.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(s, 1), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const int c = open_socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(c, 0);
  ASSERT_EQ(::connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const int a = accept_socket(s, nullptr, nullptr);
  ASSERT_GE(a, 0);
  EXPECT_TRUE(cloexec(a));

  int pair[2];
  ASSERT_EQ(open_socket_pair(pair), 0);
  EXPECT_TRUE(cloexec(pair[0]) && cloexec(pair[1]));
  int pipe_fds[2];
  ASSERT_EQ(open_pipe(pipe_fds), 0);
  EXPECT_TRUE(cloexec(pipe_fds[0]) && cloexec(pipe_fds[1]));

  // Non-blocking on and off.
  ASSERT_TRUE(set_nonblocking(pipe_fds[0], true));
  char byte = 0;
  EXPECT_EQ(::read(pipe_fds[0], &byte, 1), -1);
  EXPECT_EQ(errno, EAGAIN);
  ASSERT_TRUE(set_nonblocking(pipe_fds[0], false));
  EXPECT_EQ(::fcntl(pipe_fds[0], F_GETFL) & O_NONBLOCK, 0);

  for (int fd : {s, c, a, pair[0], pair[1], pipe_fds[0], pipe_fds[1]}) ::close(fd);
}

// With SIGPIPE at its default action a write to a closed peer would end the
// test process; these give EPIPE instead.
TEST(SystemCalls, SendsToAGonePeerRaiseNoSignal) {
  ASSERT_NE(::signal(SIGPIPE, SIG_DFL), SIG_ERR);
  int pair[2];
  ASSERT_EQ(open_socket_pair(pair), 0);
  ::close(pair[1]);
  EXPECT_EQ(send_no_signal(pair[0], "x", 1), -1);
  EXPECT_EQ(errno, EPIPE);
  ::close(pair[0]);
}

TEST(SystemCalls, RandomBytesAndErrorTexts) {
  // More than one call's worth of the system source, and not all zero.
  std::array<unsigned char, 1000> bytes{};
  ASSERT_TRUE(fill_random(bytes.data(), bytes.size()));
  std::size_t zeros = 0;
  for (unsigned char b : bytes) zeros += b == 0;
  EXPECT_LT(zeros, 100u);
  std::array<unsigned char, 1000> again{};
  ASSERT_TRUE(fill_random(again.data(), again.size()));
  EXPECT_NE(bytes, again);

  EXPECT_EQ(system_error_text(ECONNREFUSED), std::strerror(ECONNREFUSED));
  EXPECT_FALSE(system_error_text(123456).empty());
}

TEST(SystemCalls, ThreadNamesAreCutToWhatEverySystemKeeps) {
  struct Case {
    std::string given;
    std::string kept;
  };
  const Case cases[] = {
      {"heartbeat", "heartbeat"},
      {"exactly-15-byte", "exactly-15-byte"},
      {"one-byte-too-long", "one-byte-too-lo"},
      // Three bytes a character: a cut at 15 bytes would split the fifth.
      {"b-状态状态状态", "b-状态状态"},
      {"", ""},
  };
  for (const Case& c : cases) {
    std::string seen;
    bool named = false;
    // A thread of its own each, so the test's own thread keeps its name.
    std::thread([&] {
      named = set_thread_name(c.given);
      seen = current_thread_name();
    }).join();
    EXPECT_TRUE(named) << c.given;
    EXPECT_EQ(seen, c.kept) << c.given;
  }
}

}  // namespace
}  // namespace bw
