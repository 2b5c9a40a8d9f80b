#include "foundation/subprocess.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <set>
#include <sstream>

namespace bw {
namespace {

SpawnOptions piped(std::vector<std::string> argv) {
  SpawnOptions o;
  o.argv = std::move(argv);
  o.stdin_mode = StdioMode::Pipe;
  o.stdout_mode = StdioMode::Pipe;
  o.stderr_mode = StdioMode::Pipe;
  return o;
}

TEST(Subprocess, FeedsInputAndCollectsBothOutputsAndExitCode) {
  auto child = Subprocess::spawn(piped({"sh", "-c", "cat; echo oops >&2; exit 3"}));
  ASSERT_TRUE(child) << child.error().text;
  auto out = child->communicate("hello\nworld");
  ASSERT_TRUE(out) << out.error().text;
  EXPECT_EQ(out->out, "hello\nworld");
  EXPECT_EQ(out->err, "oops\n");
  auto status = child->wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, (ExitStatus{3, 0}));
  EXPECT_FALSE(status->success());
  EXPECT_EQ(child->wait(), status);  // a second wait gives the same status
}

TEST(Subprocess, LargeInputAndOutputBothWaysDoNotDeadlock) {
  // The child writes a large output on both streams while it still has input
  // to read; pipe buffers are far smaller than these sizes.
  std::string input(4 << 20, 'x');
  for (std::size_t i = 0; i < input.size(); i += 997) input[i] = static_cast<char>('a' + i % 26);
  auto child = Subprocess::spawn(piped({"sh", "-c", "head -c 3000000 /dev/zero >&2; cat"}));
  ASSERT_TRUE(child);
  auto out = child->communicate(input);
  ASSERT_TRUE(out) << out.error().text;
  EXPECT_EQ(out->out, input);
  EXPECT_EQ(out->err.size(), 3000000u);
  EXPECT_TRUE(child->wait()->success());
}

// A child that writes without end is cut off at the limit and killed; what
// fits within the limit is read as usual.
TEST(Subprocess, OutputPastTheLimitEndsTheChild) {
  auto endless = Subprocess::spawn(piped({"sh", "-c", "exec cat /dev/zero"}));
  ASSERT_TRUE(endless);
  auto cut = endless->communicate("", 1 << 20);
  ASSERT_FALSE(cut.has_value());
  EXPECT_EQ(cut.error().kind, ErrorKind::InvalidData);
  auto status = endless->wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_NE(status->signal, 0);  // killed (or stopped by its closed pipe first)

  auto fits = Subprocess::spawn(piped({"sh", "-c", "head -c 1000 /dev/zero"}));
  ASSERT_TRUE(fits);
  auto out = fits->communicate("", 1000);
  ASSERT_TRUE(out) << out.error().text;
  EXPECT_EQ(out->out.size(), 1000u);
  EXPECT_TRUE(fits->wait()->success());
}

TEST(Subprocess, ChildThatStopsReadingGivesBrokenPipeAndNoSignal) {
  // SIGPIPE at its default action would kill this test process.
  std::signal(SIGPIPE, SIG_DFL);
  auto child = Subprocess::spawn(piped({"sh", "-c", "exec 0<&-; echo done"}));
  ASSERT_TRUE(child);
  auto out = child->communicate(std::string(8 << 20, 'y'));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind, ErrorKind::BrokenPipe);
  EXPECT_TRUE(child->wait()->success());

  auto gone = Subprocess::spawn(piped({"true"}));
  ASSERT_TRUE(gone);
  ASSERT_TRUE(gone->wait());
  auto st = gone->write_stdin(std::string(1 << 20, 'z'));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().kind, ErrorKind::BrokenPipe);
}

TEST(Subprocess, WriteStdinThenReadToEnd) {
  auto child = Subprocess::spawn(piped({"tr", "a-z", "A-Z"}));
  ASSERT_TRUE(child);
  ASSERT_TRUE(child->write_stdin("shout"));
  child->close_stdin();
  EXPECT_EQ(child->read_to_end(OutputStream::Stdout).value_or("?"), "SHOUT");
  EXPECT_EQ(child->read_to_end(OutputStream::Stderr).value_or("?"), "");
  EXPECT_TRUE(child->wait()->success());
  EXPECT_FALSE(child->write_stdin("late"));  // closed
}

TEST(Subprocess, MissingProgramIsNotFound) {
  auto child = Subprocess::spawn(piped({"brindlewave-no-such-program"}));
  ASSERT_FALSE(child);
  EXPECT_EQ(child.error().kind, ErrorKind::NotFound);
  EXPECT_FALSE(Subprocess::spawn(SpawnOptions{}));
}

TEST(Subprocess, NullStreamsAndSignalStatus) {
  SpawnOptions o;
  o.argv = {"sh", "-c", "cat; kill -TERM $$"};  // stdin /dev/null: cat ends at once
  auto child = Subprocess::spawn(o);
  ASSERT_TRUE(child);
  auto out = child->communicate("");
  ASSERT_TRUE(out);
  EXPECT_EQ(out->out, "");
  EXPECT_EQ(child->wait(), (ExitStatus{-1, SIGTERM}));
}

TEST(Subprocess, ChildSeesOnlyItsStandardStreams) {
  // A descriptor opened without close-on-exec (as a careless library might)
  // still does not reach the child.
  const int leaky = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaky, 3);
  auto child = Subprocess::spawn(piped({"sh", "-c", "ls /proc/$$/fd"}));
  ASSERT_TRUE(child);
  auto out = child->communicate("");
  ::close(leaky);
  ASSERT_TRUE(out);
  std::istringstream lines(out->out);
  std::set<std::string> fds;
  for (std::string line; std::getline(lines, line);) fds.insert(line);
  EXPECT_EQ(fds, (std::set<std::string>{"0", "1", "2"})) << out->out;
}

TEST(Subprocess, ChildStartsWithSigpipeAtDefaultEvenWhenParentIgnoresIt) {
  std::signal(SIGPIPE, SIG_IGN);
  SpawnOptions o;
  o.argv = {"grep", "^SigIgn", "/proc/self/status"};
  o.stdout_mode = StdioMode::Pipe;
  auto child = Subprocess::spawn(o);
  std::signal(SIGPIPE, SIG_DFL);
  ASSERT_TRUE(child);
  auto out = child->communicate("");
  ASSERT_TRUE(out);
  // SigIgn is a hexadecimal mask; SIGPIPE (13) is bit 12.
  const std::string mask = out->out.substr(out->out.find(':') + 1);
  EXPECT_EQ(std::strtoull(mask.c_str(), nullptr, 16) & (1ull << (SIGPIPE - 1)), 0u) << out->out;
}

TEST(Subprocess, TryWaitKillAndDropReapTheChild) {
  SpawnOptions o;
  o.argv = {"sleep", "30"};
  auto child = Subprocess::spawn(o);
  ASSERT_TRUE(child);
  auto early = child->try_wait();
  ASSERT_TRUE(early);
  EXPECT_FALSE(early->has_value());
  ASSERT_TRUE(child->kill(SIGKILL));
  EXPECT_EQ(child->wait(), (ExitStatus{-1, SIGKILL}));
  EXPECT_FALSE(child->kill(SIGKILL));  // reaped: the pid is no longer ours

  pid_t dropped_pid;
  {
    auto dropped = Subprocess::spawn(o);
    ASSERT_TRUE(dropped);
    dropped_pid = dropped->pid();
  }
  // Killed and reaped by the destructor: no such process (not even a zombie).
  EXPECT_NE(::kill(dropped_pid, 0), 0);
}

TEST(Subprocess, DetachedChildOutlivesItsHandle) {
  SpawnOptions o;
  o.argv = {"sleep", "30"};
  pid_t pid;
  {
    auto child = Subprocess::spawn(o);
    ASSERT_TRUE(child);
    pid = child->pid();
    child->detach();
  }
  EXPECT_EQ(::kill(pid, 0), 0);
  ::kill(pid, SIGKILL);
}

TEST(Subprocess, ReadAvailableDrainsWhileTheChildRunsAndKeepsOnlyTheCap) {
  // The child writes far more than a pipe holds before it ends: reading while
  // it runs keeps it from blocking, and only the first `keep` bytes are kept.
  auto child = Subprocess::spawn(piped({"sh", "-c", "head -c 1000000 /dev/zero | tr '\\0' x >&2; echo done"}));
  ASSERT_TRUE(child) << child.error().text;
  child->close_stdin();
  std::string err;
  bool ended = false;
  while (!ended) {
    auto r = child->read_available(OutputStream::Stderr, err, 100, 1000);
    ASSERT_TRUE(r) << r.error().text;
    ended = *r;
  }
  EXPECT_EQ(err, std::string(100, 'x'));
  auto out = child->read_to_end(OutputStream::Stdout);
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, "done\n");
  EXPECT_EQ(child->wait(), (ExitStatus{0, 0}));
  // A stream that has ended stays ended.
  EXPECT_EQ(child->read_available(OutputStream::Stderr, err, 100), true);
}

}  // namespace
}  // namespace bw
