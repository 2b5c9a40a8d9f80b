/*
 * route_page_message parses one page message and answers it. Version, emit and window messages are
 * answered before it returns. invoke hands a CommandCall to the program's handler with a reply
 * callback that forwards only the first reply. window_operation checks permission, then existence,
 * and then runs the adapter's window action. The string overload wraps the PageAnswer one and
 * renders reply_text.
 */
#include "shell/page_routing.h"

#include <atomic>
#include <memory>

namespace bw {

namespace {

std::string window_operation(const PageRoute& route, const std::string& caller, const PageMessage& message) {
  // A message without a label targets the caller itself.
  const std::string target = message.label.value_or(caller);
  // Permission comes first, so a refused action gets the same answer whether or not the target
  // exists.
  if (!window_action_allowed(caller, target, message.action)) {
    return page_reply_error("window." + message.action + " is not allowed on window " + target);
  }
  const bool exists = route.app->window(target) != nullptr;
  // "exists" answers true or false, never an error.
  if (message.action == "exists") return page_reply_value(JsonValue(exists));
  if (!exists) return page_reply_error("no window " + target);
  if (!route.window_action) return page_reply_error("window." + message.action + " is not available");
  if (auto done = route.window_action(target, message.action); !done) return page_reply_error(done.error().text);
  return page_reply_value(JsonValue());
}

}  // namespace

bool is_app_page(std::string_view uri) {
  const std::string_view origin = APP_PAGE_ORIGIN;
  return uri.size() > origin.size() && uri.starts_with(origin) && uri[origin.size()] == '/';
}

bool navigation_allowed(std::string_view uri) {
  return is_app_page(uri) || uri == "about:blank" || uri == "about:srcdoc";
}

void route_page_message(const PageRoute& route, const std::string& caller, std::string_view text,
                        std::function<void(PageAnswer)> answer) {
  // Captures answer by reference. It is only used on the paths that return before answer is moved
  // into reply.
  auto answer_text = [&answer](std::string reply) { answer(PageAnswer{std::move(reply), nullptr}); };
  auto message = parse_page_message(text);
  if (!message) return answer_text(page_reply_error(message.error().text));

  switch (message->op) {
    case PageMessage::Op::Version:
      return answer_text(page_reply_value(JsonValue(route.version)));
    case PageMessage::Op::Emit:
      route.app->emit(message->name, message->value);
      return answer_text(page_reply_value(JsonValue()));
    case PageMessage::Op::Window:
      return answer_text(window_operation(route, caller, *message));
    case PageMessage::Op::Invoke:
      break;
  }

  // A command replies once, from any thread; a second reply is dropped.
  auto answered = std::make_shared<std::atomic<bool>>(false);
  auto reply = [answer = std::move(answer), answered](CommandReply outcome) {
    // exchange lets exactly one reply through even when replies race on different threads.
    if (answered->exchange(true)) return;
    answer(page_answer(std::move(outcome)));
  };
  CommandCall call;
  call.name = message->name;
  call.args = std::move(message->value);
  call.reply = reply;
  // The name is copied before call is moved into the handler.
  const std::string name = call.name;
  // A missing handler, or one returning false, answers "not found" through the same guarded reply,
  // so any later reply from the handler is dropped.
  if (!route.command || !route.command(route.app, std::move(call))) {
    reply(CommandReply::error("command " + name + " not found"));
  }
}

void route_page_message(const PageRoute& route, const std::string& caller, std::string_view text,
                        std::function<void(std::string)> answer) {
  route_page_message(route, caller, text,
                     std::function<void(PageAnswer)>([answer = std::move(answer)](const PageAnswer& reply) {
                       answer(reply.reply_text());
                     }));
}

}  // namespace bw
