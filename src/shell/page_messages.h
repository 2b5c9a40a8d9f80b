// The messages a page of the application sends to the shell through its
// page-side API, and the shell's answers, independent of the transport (the
// web view's message handler inside the application).
//
// A message is a JSON object:
//   {"op":"invoke","cmd":<name>,"args":<object>}
//   {"op":"emit","event":<name>,"payload":<any>}
//   {"op":"window","label":<label or null for the calling window>,"action":<a>}
//   {"op":"version"}
// and every message is answered once with {"ok":true,"value":<v>} or
// {"ok":false,"error":<text>}. The page is not trusted to name its own
// window: the transport knows which window sent the message.
//
// Window operations are granted per calling window: "main" may minimize,
// close and start dragging itself; "float" may unminimize, show and focus
// "main"; any window may ask whether a label exists.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/error.h"
#include "foundation/json.h"
#include "shell/shell_app.h"

namespace bw {

// Bounds of one message: a page never needs more (the largest is a settings
// save or a screen input record).
inline constexpr std::size_t PAGE_MESSAGE_MAX_BYTES = 4 * 1024 * 1024;

struct PageMessage {
  enum class Op { Invoke, Emit, Window, Version };
  Op op = Op::Version;
  std::string name;                  // command (invoke) or event (emit)
  JsonValue value = JsonValue::object();  // arguments (invoke) or payload (emit)
  std::optional<std::string> label;  // window: none for the calling window
  std::string action;                // window
};

Result<PageMessage> parse_page_message(std::string_view text);

// The window actions a page may ask for.
bool is_window_action(std::string_view action);

// Whether the page of window `caller` may carry out `action` on the window
// `target` (the caller's own label when the message named none).
bool window_action_allowed(std::string_view caller, std::string_view target, std::string_view action);

std::string page_reply_value(const JsonValue& value);
std::string page_reply_error(std::string_view text);
// A command's reply: text as a string, nothing as null, a boolean as is, an
// error as the plain error text.
std::string page_reply(const CommandReply& reply);

// A reply on its way to the page. A command's text reply comes as `value`,
// which a transport that hands the page the reply already decoded
// ({ok: true, value: <text>}) passes on as it is: neither escaped into the
// reply text nor copied before (a text held by reference, a screen frame's
// megabytes, stays that same text). Every other reply comes as its reply
// text in `text`.
struct PageAnswer {
  std::string text;
  std::shared_ptr<const std::string> value;

  // The reply text in either case (page_reply's for a command).
  std::string reply_text() const;
};

PageAnswer page_answer(CommandReply reply);

}  // namespace bw
