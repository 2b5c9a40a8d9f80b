// Child processes: start a program with pipes to its standard streams, feed
// its standard input and collect its output without deadlocking, wait for it,
// and read its exit status. The account client runs `curl` through it, the
// updater `curl`, the unpacker, `kill` and the relaunch.
//
// Every descriptor this file opens is close-on-exec, and the child starts with
// only its three standard streams open (everything from 3 up is closed in the
// child), so no socket or file of the program leaks into another program. The
// child starts with an empty signal mask and SIGPIPE at its default action.
// Writing to a child that has already closed its input returns a BrokenPipe
// error; the calling process is never sent SIGPIPE for it.
//
// A Subprocess owns the child and the parent's ends of its pipes. It belongs to
// one thread at a time (move it to hand it over). Dropping it closes the pipes
// and, unless the child has been waited for or detached, kills the child with
// SIGKILL and reaps it, so an error path never leaves a program running or a
// zombie behind.
#pragma once

#include <sys/types.h>

#include <csignal>
#include <cstddef>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/error.h"

namespace bw {

// What one standard stream of the child is connected to.
enum class StdioMode {
  Null,     // /dev/null
  Pipe,     // a pipe whose other end the Subprocess holds
  Inherit,  // the parent's own stream
};

struct SpawnOptions {
  // argv[0] is the program: a name without '/' is searched on PATH, as a shell
  // would; the whole list is handed to the program unchanged, never through a
  // shell. Must not be empty.
  std::vector<std::string> argv;
  StdioMode stdin_mode = StdioMode::Null;
  StdioMode stdout_mode = StdioMode::Null;
  StdioMode stderr_mode = StdioMode::Null;
};

// How a child ended: by exit (code >= 0, signal 0) or by a signal (code -1).
struct ExitStatus {
  int code = -1;
  int signal = 0;

  bool success() const { return signal == 0 && code == 0; }
  bool operator==(const ExitStatus&) const = default;
};

// What a child wrote to its piped output streams (empty for other modes).
struct ProcessOutput {
  std::string out;
  std::string err;
};

enum class OutputStream { Stdout, Stderr };

class Subprocess {
 public:
  // Starts the program. Fails when the argument list is empty, a pipe cannot
  // be made, or the program cannot be found or started (kind NotFound for a
  // program that is not there).
  static Result<Subprocess> spawn(const SpawnOptions& options);

  Subprocess(Subprocess&& other) noexcept;
  Subprocess& operator=(Subprocess&& other) noexcept;
  Subprocess(const Subprocess&) = delete;
  Subprocess& operator=(const Subprocess&) = delete;
  ~Subprocess();

  pid_t pid() const { return pid_; }

  // Writes all bytes to the child's standard input, blocking as needed. An
  // interrupted write is repeated. A child that has closed its input (or
  // ended) gives kind BrokenPipe; a write that accepts nothing ends with an
  // error too. Fails with InvalidInput when standard input is not a pipe or is
  // already closed.
  Status write_stdin(std::string_view bytes);

  // Closes the parent's end of standard input (the child sees end of file).
  void close_stdin();

  // Feeds `input` to standard input (when it is a pipe), closes it, and reads
  // the piped output streams to their end, all at once, so a child that
  // writes much before it has read all its input cannot block either side.
  // When the child stops reading early, writing stops, the outputs are still
  // read to their end, and the result is the BrokenPipe error. An output
  // stream that grows past `max_output` bytes ends it all at once: the child
  // is killed and the result is an InvalidData error, so a child (or the
  // server behind it) cannot make us hold an unbounded amount.
  Result<ProcessOutput> communicate(std::string_view input,
                                    std::size_t max_output = std::numeric_limits<std::size_t>::max());

  // Reads one piped output stream to its end (blocking) and closes it.
  Result<std::string> read_to_end(OutputStream stream);

  // Reads what one piped output stream holds now, waiting up to `timeout_ms`
  // (0: not at all) for the first bytes, and closes the stream at its end.
  // At most `keep` bytes are kept in `sink` in total; anything beyond is read
  // and dropped, so a child that writes without end never blocks on a full
  // pipe and never fills our memory. True once the stream has ended (also for
  // a stream that was already closed); never blocks longer than the timeout.
  Result<bool> read_available(OutputStream stream, std::string& sink, std::size_t keep, int timeout_ms = 0);

  // Waits for the child to end. After a successful wait, repeated calls give
  // the same status.
  Result<ExitStatus> wait();

  // The status when the child has ended, none while it runs; never blocks.
  Result<std::optional<ExitStatus>> try_wait();

  // Sends a signal to a child that has not been reaped yet.
  Status kill(int signal = SIGKILL);

  // Gives the child up: the destructor then neither kills nor reaps it (a
  // program meant to outlive this one, such as a relaunched application).
  void detach();

 private:
  Subprocess() = default;
  void close_all();
  void release();

  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  int stdout_fd_ = -1;
  int stderr_fd_ = -1;
  std::optional<ExitStatus> status_;
  bool detached_ = false;
};

}  // namespace bw
