/*
 * Starts programs through posix_spawnp with each standard stream set to /dev/null, a pipe or the
 * parent's own, and keeps the child's pid and the parent's pipe ends in a Subprocess. spawn builds
 * the pipes, the file actions and the signal attributes, then gives the parent's ends to the new
 * object and closes the child's ends. write_stdin, communicate, read_to_end and read_available
 * move bytes over those ends. wait and try_wait reap the child and cache its status. release runs
 * on destruction and on move-assignment: it closes the pipes and, unless the status is cached or
 * detach was called, kills and reaps the child.
 */
#include "foundation/subprocess.h"
#include "foundation/system_calls.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <utility>

// The parent's environment, passed unchanged to every child by posix_spawnp.
extern char** environ;

namespace bw {
namespace {

// Takes the descriptor by reference and sets it to -1, so a second call on the same variable does
// nothing; close_pipes and close_all depend on this when they run after some ends have already
// been closed.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// A pipe whose two ends are close-on-exec and numbered 3 or higher, so neither
// can coincide with the standard stream it is later duplicated onto (a dup2
// onto itself would keep the close-on-exec flag and the child would lose it).
Status make_pipe(int fds[2]) {
  // open_pipe already makes both ends close-on-exec; the loop below only changes their numbers.
  if (open_pipe(fds) != 0) return std::unexpected(error_from_errno(errno));
  for (int i = 0; i < 2; ++i) {
    if (fds[i] > 2) continue;
    // An end numbered 0 to 2 appears when the process has closed one of its own standard streams.
    // F_DUPFD_CLOEXEC copies it to the lowest free number of 3 or more, and the copy keeps
    // close-on-exec.
    const int moved = ::fcntl(fds[i], F_DUPFD_CLOEXEC, 3);
    if (moved < 0) {
      const int err = errno;
      ::close(fds[0]);
      ::close(fds[1]);
      return std::unexpected(error_from_errno(err));
    }
    ::close(fds[i]);
    fds[i] = moved;
  }
  return {};
}

// One-argument Status overload, local to this file; the two-argument bool version comes from
// system_calls.h.
Status set_nonblocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return std::unexpected(error_from_errno(errno));
  return {};
}

// Keeps SIGPIPE away from the process while the calling thread writes to a
// pipe: the signal is blocked in this thread, and one that the writes raised
// is taken off the thread's pending set before the old mask comes back. A
// SIGPIPE that was already pending before is left alone.
class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigemptyset(&pipe_set_);
    sigaddset(&pipe_set_, SIGPIPE);
    // The old mask is saved so the destructor can put it back exactly.
    pthread_sigmask(SIG_BLOCK, &pipe_set_, &old_mask_);
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    // Read after blocking, so a SIGPIPE that was pending before the guard is recorded as such and
    // the destructor leaves it in place.
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
  }
  ~SigpipeGuard() {
    if (!was_pending_) {
      sigset_t pending;
      sigemptyset(&pending);
      sigpending(&pending);
      if (sigismember(&pending, SIGPIPE) == 1) {
        const timespec zero{0, 0};
        // A zero timeout takes one pending SIGPIPE without waiting and retries only when
        // interrupted. It runs before the mask comes back, so the signal is never delivered.
        while (sigtimedwait(&pipe_set_, nullptr, &zero) < 0 && errno == EINTR) {
        }
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
  }
  SigpipeGuard(const SigpipeGuard&) = delete;
  SigpipeGuard& operator=(const SigpipeGuard&) = delete;

 private:
  sigset_t pipe_set_;
  sigset_t old_mask_;
  bool was_pending_ = false;
};

// Example: exit(3) gives {3, 0}; death by SIGKILL gives {-1, 9}; any other status gives the
// default {-1, 0}.
ExitStatus decode_wait_status(int status) {
  if (WIFEXITED(status)) return ExitStatus{WEXITSTATUS(status), 0};
  if (WIFSIGNALED(status)) return ExitStatus{-1, WTERMSIG(status)};
  return ExitStatus{};
}

// Adds the file action for one standard stream of the child.
int add_stdio_action(posix_spawn_file_actions_t& fa, StdioMode mode, int target, int child_end) {
  switch (mode) {
    case StdioMode::Null:
      // Standard input is opened read-only; descriptors 1 and 2 are opened write-only.
      return posix_spawn_file_actions_addopen(&fa, target, "/dev/null", target == 0 ? O_RDONLY : O_WRONLY, 0);
    case StdioMode::Pipe:
      // make_pipe keeps child_end at 3 or above, so this dup2 really copies it onto the target,
      // and the copy has no close-on-exec flag.
      return posix_spawn_file_actions_adddup2(&fa, child_end, target);
    case StdioMode::Inherit:
      // No action is added, so the child keeps the parent's descriptor; the close from 3 up leaves
      // descriptors 0 to 2 alone.
      return 0;
  }
  return 0;
}

}  // namespace

Result<Subprocess> Subprocess::spawn(const SpawnOptions& options) {
  // An empty program name is rejected here too, before any pipe is opened.
  if (options.argv.empty() || options.argv.front().empty()) {
    return fail(ErrorKind::InvalidInput, "no program to start");
  }

  // Pipes: [0] read end, [1] write end. The child's ends are closed in the
  // parent once the child runs; all ends are close-on-exec in any case.
  int in_pipe[2] = {-1, -1}, out_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1};
  // Skips every end already set to -1, including the parent's ends once they are handed to the
  // Subprocess.
  auto close_pipes = [&] {
    for (int* p : {in_pipe, out_pipe, err_pipe}) {
      close_fd(p[0]);
      close_fd(p[1]);
    }
  };
  if (options.stdin_mode == StdioMode::Pipe) {
    // No other pipe exists yet when the first one fails, so there is nothing to close.
    if (auto st = make_pipe(in_pipe); !st) return std::unexpected(st.error());
  }
  if (options.stdout_mode == StdioMode::Pipe) {
    if (auto st = make_pipe(out_pipe); !st) {
      close_pipes();
      return std::unexpected(st.error());
    }
  }
  if (options.stderr_mode == StdioMode::Pipe) {
    if (auto st = make_pipe(err_pipe); !st) {
      close_pipes();
      return std::unexpected(st.error());
    }
  }

  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_init(&attr);
  // The posix_spawn calls return an error number instead of setting errno; the first nonzero rc
  // skips every later step and is reported below.
  int rc = add_stdio_action(fa, options.stdin_mode, 0, in_pipe[0]);
  if (rc == 0) rc = add_stdio_action(fa, options.stdout_mode, 1, out_pipe[1]);
  if (rc == 0) rc = add_stdio_action(fa, options.stderr_mode, 2, err_pipe[1]);
  // Nothing beyond the standard streams reaches the child, not even a
  // descriptor some library opened without close-on-exec.
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&fa, 3);

  sigset_t empty_mask, default_signals;
  sigemptyset(&empty_mask);
  sigemptyset(&default_signals);
  sigaddset(&default_signals, SIGPIPE);
  // The calling thread's mask passes to the child otherwise, and a SigpipeGuard may be blocking
  // SIGPIPE in it at this moment.
  if (rc == 0) rc = posix_spawnattr_setsigmask(&attr, &empty_mask);
  // An ignored SIGPIPE would survive the exec, so the child gets the default action back.
  if (rc == 0) rc = posix_spawnattr_setsigdefault(&attr, &default_signals);
  if (rc == 0) rc = posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv;
  argv.reserve(options.argv.size() + 1);
  // posix_spawnp wants char* const[]; the pointers point into options.argv, which outlives the
  // call.
  for (const std::string& a : options.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  if (rc == 0) rc = posix_spawnp(&pid, argv[0], &fa, &attr, argv.data(), environ);
  // The file actions and attributes are destroyed whether or not the spawn worked.
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    close_pipes();
    // rc is an error number, not errno.
    Error e = error_from_errno(rc);
    e.text = "cannot start " + options.argv.front() + ": " + e.text;
    return std::unexpected(std::move(e));
  }

  Subprocess child;
  child.pid_ = pid;
  // Each end taken is set to -1, so close_pipes below leaves the parent's ends open.
  child.stdin_fd_ = std::exchange(in_pipe[1], -1);
  child.stdout_fd_ = std::exchange(out_pipe[0], -1);
  child.stderr_fd_ = std::exchange(err_pipe[0], -1);
  // The parent closes its copies of the child's ends; without this the output pipes would never
  // report end of file while the parent held their write ends.
  close_pipes();  // the child's ends
  return child;
}

// The source is left with no pid and no descriptors, so its destructor does nothing.
Subprocess::Subprocess(Subprocess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      stdin_fd_(std::exchange(other.stdin_fd_, -1)),
      stdout_fd_(std::exchange(other.stdout_fd_, -1)),
      stderr_fd_(std::exchange(other.stderr_fd_, -1)),
      status_(std::exchange(other.status_, std::nullopt)),
      detached_(std::exchange(other.detached_, false)) {}

Subprocess& Subprocess::operator=(Subprocess&& other) noexcept {
  if (this != &other) {
    // The child currently held is released first: it is killed and reaped unless it has been
    // waited for or detached.
    release();
    pid_ = std::exchange(other.pid_, -1);
    stdin_fd_ = std::exchange(other.stdin_fd_, -1);
    stdout_fd_ = std::exchange(other.stdout_fd_, -1);
    stderr_fd_ = std::exchange(other.stderr_fd_, -1);
    status_ = std::exchange(other.status_, std::nullopt);
    detached_ = std::exchange(other.detached_, false);
  }
  return *this;
}

Subprocess::~Subprocess() { release(); }

void Subprocess::close_all() {
  close_fd(stdin_fd_);
  close_fd(stdout_fd_);
  close_fd(stderr_fd_);
}

void Subprocess::release() {
  close_all();
  // A reaped child is left alone because its pid may already belong to another process; a detached
  // child is neither killed nor reaped.
  if (pid_ > 0 && !status_ && !detached_) {
    ::kill(pid_, SIGKILL);
    int st = 0;
    // Reaping right after the kill means no zombie stays behind; an interrupted waitpid is
    // repeated.
    while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
    }
  }
  // Makes a later release a no-op.
  pid_ = -1;
}

void Subprocess::close_stdin() { close_fd(stdin_fd_); }

Status Subprocess::write_stdin(std::string_view bytes) {
  if (stdin_fd_ < 0) return fail(ErrorKind::InvalidInput, "standard input is not an open pipe");
  // With SIGPIPE held back, a write to a closed reader returns EPIPE as an error and the process
  // is not stopped by the signal.
  SigpipeGuard guard;
  while (!bytes.empty()) {
    const ssize_t n = ::write(stdin_fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // EAGAIN appears only when the descriptor is non-blocking, for example after communicate;
      // poll waits until the pipe can take more.
      if (errno == EAGAIN) {
        pollfd p{stdin_fd_, POLLOUT, 0};
        ::poll(&p, 1, -1);
        continue;
      }
      return std::unexpected(error_from_errno(errno));
    }
    if (n == 0) return fail(ErrorKind::BrokenPipe, "the child accepted no input");
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<ProcessOutput> Subprocess::communicate(std::string_view input, std::size_t max_output) {
  ProcessOutput output;
  std::optional<Error> write_error;
  // With empty input, standard input is closed at once so the child sees end of file.
  if (stdin_fd_ >= 0 && input.empty()) close_stdin();
  if (stdin_fd_ >= 0) {
    // If standard input cannot be made non-blocking, feeding stops and the error is kept, but the
    // outputs are still read.
    if (auto st = set_nonblocking(stdin_fd_); !st) {
      close_stdin();
      write_error = st.error();
    }
  }
  for (int fd : {stdout_fd_, stderr_fd_}) {
    if (fd >= 0) {
      if (auto st = set_nonblocking(fd); !st) return std::unexpected(st.error());
    }
  }

  SigpipeGuard guard;
  char buf[65536];
  while (stdin_fd_ >= 0 || stdout_fd_ >= 0 || stderr_fd_ >= 0) {
    pollfd fds[3];
    nfds_t count = 0;
    int* owners[3];
    // owners maps each poll entry back to its member, so close_fd sets that member to -1 and the
    // stream drops out of the next round.
    if (stdin_fd_ >= 0) owners[count] = &stdin_fd_, fds[count++] = pollfd{stdin_fd_, POLLOUT, 0};
    if (stdout_fd_ >= 0) owners[count] = &stdout_fd_, fds[count++] = pollfd{stdout_fd_, POLLIN, 0};
    if (stderr_fd_ >= 0) owners[count] = &stderr_fd_, fds[count++] = pollfd{stderr_fd_, POLLIN, 0};
    if (::poll(fds, count, -1) < 0) {
      if (errno == EINTR) continue;
      const Error e = error_from_errno(errno);
      close_all();
      return std::unexpected(e);
    }
    for (nfds_t i = 0; i < count; ++i) {
      if (fds[i].revents == 0) continue;
      int& fd = *owners[i];
      if (&fd == &stdin_fd_) {
        // The descriptor is non-blocking, so the write takes only what fits now and the loop comes
        // back for the rest.
        const ssize_t n = ::write(fd, input.data(), input.size());
        if (n > 0) {
          input.remove_prefix(static_cast<std::size_t>(n));
          if (input.empty()) close_fd(fd);
        } else if (n == 0) {
          write_error = Error{ErrorKind::BrokenPipe, "the child accepted no input"};
          close_fd(fd);
        } else if (errno != EINTR && errno != EAGAIN) {
          write_error = error_from_errno(errno);
          close_fd(fd);
        }
        continue;
      }
      std::string& sink = &fd == &stdout_fd_ ? output.out : output.err;
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n > 0) {
        // Written as a subtraction so the default max_output of SIZE_MAX cannot overflow; sink
        // never grows past max_output, so the subtraction never wraps. Example: limit 100, 90
        // held, 20 read gives 20 > 10, which fails.
        if (static_cast<std::size_t>(n) > max_output - sink.size()) {
          close_all();
          (void)kill(SIGKILL);
          return fail(ErrorKind::InvalidData, "output exceeds " + std::to_string(max_output) + " bytes");
        }
        sink.append(buf, static_cast<std::size_t>(n));
      } else if (n == 0) {
        close_fd(fd);
      } else if (errno != EINTR && errno != EAGAIN) {
        const Error e = error_from_errno(errno);
        close_all();
        return std::unexpected(e);
      }
    }
  }
  // A write error is reported only after both outputs reached their end, and the collected output
  // is dropped.
  if (write_error) return std::unexpected(*write_error);
  return output;
}

Result<std::string> Subprocess::read_to_end(OutputStream stream) {
  int& fd = stream == OutputStream::Stdout ? stdout_fd_ : stderr_fd_;
  if (fd < 0) return fail(ErrorKind::InvalidInput, "output stream is not an open pipe");
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno == EAGAIN) {
      pollfd p{fd, POLLIN, 0};
      ::poll(&p, 1, -1);
    } else if (errno != EINTR) {
      const Error e = error_from_errno(errno);
      close_fd(fd);
      return std::unexpected(e);
    }
  }
  close_fd(fd);
  return out;
}

Result<bool> Subprocess::read_available(OutputStream stream, std::string& sink, std::size_t keep, int timeout_ms) {
  int& fd = stream == OutputStream::Stdout ? stdout_fd_ : stderr_fd_;
  // A stream that is already closed counts as ended.
  if (fd < 0) return true;
  // Non-blocking, so the read loop stops with EAGAIN once the pipe is empty instead of waiting for
  // the child.
  if (auto st = set_nonblocking(fd); !st) return std::unexpected(st.error());
  pollfd p{fd, POLLIN, 0};
  // A negative timeout is treated as 0, so the call never blocks without end.
  int ready = ::poll(&p, 1, timeout_ms < 0 ? 0 : timeout_ms);
  if (ready < 0 && errno != EINTR) return std::unexpected(error_from_errno(errno));
  // An interrupted poll counts as nothing ready.
  if (ready <= 0) return false;
  char buf[65536];
  // A bounded number of reads per call: a child writing without pause cannot
  // keep the caller here.
  for (int reads = 0; reads < 16; ++reads) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      // Example: keep 100, 95 held, 20 bytes read: 5 are appended and 15 dropped.
      const std::size_t room = sink.size() < keep ? keep - sink.size() : 0;
      sink.append(buf, std::min(room, static_cast<std::size_t>(n)));
    } else if (n == 0) {
      close_fd(fd);
      return true;
    } else if (errno == EAGAIN) {
      // The pipe is empty for now but still open.
      return false;
    } else if (errno != EINTR) {
      const Error e = error_from_errno(errno);
      close_fd(fd);
      return std::unexpected(e);
    }
  }
  return false;
}

Result<ExitStatus> Subprocess::wait() {
  if (status_) return *status_;
  if (pid_ <= 0) return fail(ErrorKind::InvalidInput, "no child process");
  int st = 0;
  for (;;) {
    const pid_t r = ::waitpid(pid_, &st, 0);
    if (r == pid_) break;
    if (r < 0 && errno == EINTR) continue;
    // Any other failure, such as ECHILD, is returned and status_ stays empty.
    return std::unexpected(error_from_errno(errno));
  }
  // The cached status makes repeated waits return it and stops release from killing the child.
  status_ = decode_wait_status(st);
  return *status_;
}

Result<std::optional<ExitStatus>> Subprocess::try_wait() {
  if (status_) return status_;
  if (pid_ <= 0) return fail(ErrorKind::InvalidInput, "no child process");
  int st = 0;
  for (;;) {
    const pid_t r = ::waitpid(pid_, &st, WNOHANG);
    // 0 from WNOHANG means the child is still running.
    if (r == 0) return std::optional<ExitStatus>{};
    if (r == pid_) break;
    if (r < 0 && errno == EINTR) continue;
    return std::unexpected(error_from_errno(errno));
  }
  status_ = decode_wait_status(st);
  return status_;
}

Status Subprocess::kill(int signal) {
  // Refused once the child is reaped, so a pid the system may have reused is never signalled.
  if (pid_ <= 0 || status_) return fail(ErrorKind::InvalidInput, "no running child process");
  if (::kill(pid_, signal) != 0) return std::unexpected(error_from_errno(errno));
  return {};
}

// Pipes are still closed by release; only the kill and the reap are skipped.
void Subprocess::detach() { detached_ = true; }

}  // namespace bw
