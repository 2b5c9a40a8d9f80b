/*
 * Keeps one instance per machine on a loopback port. guard_single_instance binds the port, or else
 * connects to the holder, sends a hello naming this user and sorts the reply into an outcome with
 * refusal texts. The running instance's listener thread accepts one connection at a time, answers
 * it through answer_instance_connection, then brings the main window forward through the handle
 * that setup stored. Both sides share the line format and read_line, whose byte cap and deadline
 * bound each exchange.
 */
#include "shell/single_instance.h"

#include <unistd.h>

#include <thread>

#include "foundation/engine_log.h"
#include "shell/setup_app.h"

namespace bw {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kHelloWord = "show";
constexpr std::string_view kAnswerWord = "instance";

// Builds the fixed prefix, the word, a space, the decimal uid and "\n"; for example, word "show"
// with uid 501 ends in "show 501\n".
std::string instance_line(std::string_view word, std::uint32_t uid) {
  return "brindlewave " + std::string(word) + " " + std::to_string(uid) + "\n";
}

// Accepts only the prefix followed by 1 to 10 plain digits: "0" passes; "01", "+5", "5 " and "5\r"
// fail; "4294967296" has ten digits but fails the 32-bit check below.
std::optional<std::uint32_t> parse_instance_line(std::string_view line, std::string_view word) {
  const std::string prefix = "brindlewave " + std::string(word) + " ";
  if (!line.starts_with(prefix)) return std::nullopt;
  const std::string_view digits = line.substr(prefix.size());
  // Written as we write it: no sign, no leading zero.
  if (digits.empty() || digits.size() > 10 || (digits.size() > 1 && digits.front() == '0')) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  // Ten digits can reach 9999999999, so the value is summed in 64 bits and checked here before
  // narrowing.
  if (value > 0xffffffffULL) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

struct LineRead {
  enum class Kind { Line, Closed, TimedOut };
  Kind kind = Kind::Closed;
  // The line without its "\n", or what came before the connection closed
  // (also on a line too long to be ours).
  std::string text;
};

// One line of at most INSTANCE_LINE_MAX bytes, read by `deadline`. A reset
// connection counts as closed: a peer that closes with our bytes unread
// resets it.
LineRead read_line(const Socket& socket, Clock::time_point deadline) {
  // kind starts as Closed, so every early return other than a timeout or a full line reports a
  // closed connection with whatever text had arrived.
  LineRead out;
  std::uint8_t buffer[INSTANCE_LINE_MAX];
  for (;;) {
    const auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) {
      out.kind = LineRead::Kind::TimedOut;
      return out;
    }
    // Each pass sets the timeout to what is left of the one deadline, at least 1 ms so that a
    // remainder under a millisecond is never passed as zero; if the timeout cannot be set, the
    // read counts as closed.
    if (!socket.set_read_timeout(std::max<Clock::duration>(left, std::chrono::milliseconds(1)))) return out;
    // Reading at most the room left keeps the text within INSTANCE_LINE_MAX bytes across all
    // reads.
    const std::size_t room = INSTANCE_LINE_MAX - out.text.size();
    auto n = socket.read_some(std::span<std::uint8_t>(buffer, room));
    if (!n) {
      if (n.error().kind == ErrorKind::WouldBlock || n.error().kind == ErrorKind::TimedOut) {
        out.kind = LineRead::Kind::TimedOut;
      }
      return out;
    }
    if (*n == 0) return out;
    out.text.append(reinterpret_cast<const char*>(buffer), *n);
    // Bytes after the first newline are dropped, since each side sends only one line.
    if (const auto end = out.text.find('\n'); end != std::string::npos) {
      out.text.resize(end);
      out.kind = LineRead::Kind::Line;
      return out;
    }
    // Longer than any line of ours: treated as whatever closed the connection.
    if (out.text.size() >= INSTANCE_LINE_MAX) return out;
  }
}

Status write_line(const Socket& socket, const std::string& line, Clock::duration wait) {
  if (auto set = socket.set_write_timeout(std::max<Clock::duration>(wait, std::chrono::milliseconds(1))); !set) {
    return set;
  }
  return socket.write_all(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(line.data()), line.size()));
}

// For example, 2000 ms gives "2 s" and 1500 ms gives "1500 ms".
std::string seconds_text(std::chrono::milliseconds wait) {
  const auto ms = wait.count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + " s";
  return std::to_string(ms) + " ms";
}

}  // namespace

std::string instance_hello_line(std::uint32_t uid) { return instance_line(kHelloWord, uid); }
std::string instance_answer_line(std::uint32_t uid) { return instance_line(kAnswerWord, uid); }

std::optional<std::uint32_t> parse_instance_hello(std::string_view line) {
  return parse_instance_line(line, kHelloWord);
}
std::optional<std::uint32_t> parse_instance_answer(std::string_view line) {
  return parse_instance_line(line, kAnswerWord);
}

std::uint32_t current_uid() { return static_cast<std::uint32_t>(::getuid()); }

SingleInstanceGuard guard_single_instance(std::uint16_t port, std::chrono::milliseconds answer_wait) {
  SingleInstanceGuard out;
  const SocketAddress address = SocketAddress::loopback_v4(port);
  auto bound = listen_tcp(address);
  if (bound) {
    out.outcome = SingleInstanceGuard::Outcome::Listening;
    out.listener = std::move(*bound);
    return out;
  }
  const std::string where = address.to_string();
  const std::string end_it = "; end the program that holds it and start Brindlewave again";
  // The notice is read by the user: why and what to do in their language,
  // then the technical detail as it goes to the log.
  const std::string held_zh = "另一个程序占用了 Brindlewave 需要的本机端口 " + where + "，";
  const std::string end_it_zh = "请退出占用这个端口的程序，再打开 Brindlewave。";
  // The notice is the user's text, a blank line, a label and then the English detail; refusal
  // keeps only the detail, for standard error and the log.
  auto refuse = [&out](std::string zh, std::string detail) {
    out.notice = std::move(zh) + "\n\n详细信息：" + detail;
    out.refusal = std::move(detail);
  };
  out.outcome = SingleInstanceGuard::Outcome::HeldByOther;

  // One deadline covers the connect, the write and the read; the write gets what is left (at least
  // 1 ms), and read_line stops at the same point.
  const auto deadline = Clock::now() + answer_wait;
  auto connection = connect_with_timeout(address, answer_wait);
  if (!connection) {
    refuse("Brindlewave 需要的本机端口 " + where + " 无法使用，那里也没有程序应答。" + end_it_zh,
           where + " cannot be bound (" + bound.error().text + ") and nobody answers there (" +
               connection.error().text + ")" + end_it);
    return out;
  }
  LineRead answer;
  // If the hello cannot be written, answer stays Closed with empty text and is reported as a
  // holder that closed without answering.
  if (write_line(*connection, instance_hello_line(current_uid()), deadline - Clock::now())) {
    answer = read_line(*connection, deadline);
  }
  if (answer.kind == LineRead::Kind::Line) {
    if (auto uid = parse_instance_answer(answer.text)) {
      if (*uid == current_uid()) {
        out.outcome = SingleInstanceGuard::Outcome::OursBroughtForward;
        return out;
      }
      refuse("这台电脑上的另一个用户（用户 ID " + std::to_string(*uid) +
                 "）正在运行 Brindlewave，同一时间只能有一个用户使用 Brindlewave。",
             "another user's Brindlewave (user id " + std::to_string(*uid) + ") holds " + where +
                 "; Brindlewave runs for one user at a time on this computer");
      return out;
    }
  }
  // A close with no text at all is taken as an older instance; a close after a too-long line falls
  // through to "not as Brindlewave", as does a line that is not an answer.
  switch (answer.kind) {
    case LineRead::Kind::TimedOut:
      refuse(held_zh + "它一直没有应答。" + end_it_zh,
             "another program holds " + where + ": it did not answer as Brindlewave within " +
                 seconds_text(answer_wait) + end_it);
      break;
    case LineRead::Kind::Closed:
      if (answer.text.empty()) {
        refuse("一个程序占用了 Brindlewave 需要的本机端口 " + where +
                   "，它没有应答就断开了。旧版 Brindlewave 会这样做（如果它正在运行，它的窗口已经显示出来）；"
                   "否则请退出占用这个端口的程序，再打开 Brindlewave。",
               "a program holds " + where +
                   " that closed the connection without answering as Brindlewave. An older Brindlewave "
                   "does so (if one is running, its window has come forward); otherwise end the program "
                   "that holds the port and start Brindlewave again");
        break;
      }
      [[fallthrough]];
    case LineRead::Kind::Line:
      refuse(held_zh + "它不是 Brindlewave。" + end_it_zh,
             "another program holds " + where + ": it answered, but not as Brindlewave" + end_it);
      break;
  }
  return out;
}

// Only a well-formed hello with a different uid suppresses the window; a timeout, a close, a
// too-long line or any other text all leave show true.
bool answer_instance_connection(Socket connection, std::chrono::milliseconds hello_wait) {
  const LineRead hello = read_line(connection, Clock::now() + hello_wait);
  bool show = true;
  if (hello.kind == LineRead::Kind::Line) {
    // A start of another user gets the answer (so it can say who holds the
    // port) but shows nothing here.
    if (auto uid = parse_instance_hello(hello.text); uid && *uid != current_uid()) show = false;
  }
  // An older start has closed already: the answer then goes nowhere.
  (void)write_line(connection, instance_answer_line(current_uid()), hello_wait);
  return show;
}

void instance_listener_loop(Socket listener, std::chrono::milliseconds accept_pause,
                            std::chrono::milliseconds hello_wait) {
  // A failed accept or a thrown exception pauses for accept_pause before the next try, so a
  // lasting failure does not spin the thread.
  for (;;) {
    try {
      auto accepted = accept_connection(listener);
      if (!accepted) {
        std::this_thread::sleep_for(accept_pause);
        continue;
      }
      // Answered before the window comes forward, so a busy main thread
      // never makes a start wait past its deadline.
      const bool show = answer_instance_connection(std::move(accepted->first), hello_wait);
      if (!show) continue;
      // Before setup stores the handle, the copy is empty: the connection is still answered, but
      // no window comes forward.
      if (std::optional<AppHandle> app = copy_app_handle()) bring_main_forward(*app);
    } catch (const std::exception& e) {
      elog_append(std::string("single instance listener: ") + e.what());
      std::this_thread::sleep_for(accept_pause);
    }
  }
}

}  // namespace bw
