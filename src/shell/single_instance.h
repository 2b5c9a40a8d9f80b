// The single-instance guard of the application and its listener.
//
// 127.0.0.1:<port> is one port for the whole machine, so whoever holds it may
// be another program or another user's instance as well as our own. A start
// that cannot bind the port asks the holder who it is, in one short exchange
// on one connection (lines of ASCII ending in "\n"):
//   the start sends        "brindlewave show <uid>"
//   an instance answers    "brindlewave instance <uid>"
// <uid> being the decimal user id of the sending process. An instance
// answers at once and then, unless the hello named another user, brings its
// main window forward. The start ends quietly (status 0) when the answer
// names its own user. Everything else (nothing accepts the connection, no
// answer within the wait, the connection closed without an answer, another
// text, another user's instance) is a refusal: its text is printed on
// standard error and logged, the user is told in Chinese, and the start ends
// with status 1.
//
// Older instances read nothing and write nothing: they bring their main
// window forward on any connection and close it. A start meeting one sees a
// connection closed without an answer; its refusal says that an older
// Brindlewave behaves so (its window has then come forward). The other way
// round, an older start sends nothing and closes at once: a connection that
// closes, stays silent for the hello wait or sends any other text counts as
// a request to show the window, as any local program's connection always
// did. Only a hello naming another user does not.
//
// Bounded: the listener serves one connection at a time on its one thread,
// reads at most one short line within the hello wait (a whole-message
// deadline), and writes one line; the start's whole exchange, connect
// included, has one deadline.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "transport/socket.h"

namespace bw {

// The longest line either side reads; anything longer is not ours.
inline constexpr std::size_t INSTANCE_LINE_MAX = 64;

std::string instance_hello_line(std::uint32_t uid);
std::string instance_answer_line(std::uint32_t uid);

// The user id of a hello ("show") or an answer ("instance") line, without
// its "\n"; none for any other text.
std::optional<std::uint32_t> parse_instance_hello(std::string_view line);
std::optional<std::uint32_t> parse_instance_answer(std::string_view line);

// This process's user id.
std::uint32_t current_uid();

struct SingleInstanceGuard {
  enum class Outcome {
    // This start is the instance: `listener` is bound and listening.
    Listening,
    // The holder is this user's instance, which now brings its window forward.
    OursBroughtForward,
    // The holder is not this user's instance: `refusal` says what holds it
    // (English, for standard error and the log), `notice` says it to the
    // user: Chinese, with the refusal after it as the detail.
    HeldByOther,
  };
  Outcome outcome = Outcome::HeldByOther;
  Socket listener;
  std::string refusal;
  std::string notice;
};

// Binds 127.0.0.1:<port>, or else runs the start's side of the exchange
// within `answer_wait`. Logs nothing itself.
SingleInstanceGuard guard_single_instance(std::uint16_t port, std::chrono::milliseconds answer_wait);

// The instance's side of one accepted connection: reads the hello within
// `hello_wait`, answers, closes. Whether the window should come forward.
bool answer_instance_connection(Socket connection, std::chrono::milliseconds hello_wait);

// The body of the single-instance listener thread; never returns. After a
// failed accept it pauses `accept_pause`; after answering a connection it
// brings "main" forward once setup has stored the application handle.
[[noreturn]] void instance_listener_loop(Socket listener, std::chrono::milliseconds accept_pause,
                                         std::chrono::milliseconds hello_wait);

}  // namespace bw
