/*
 * Parses a page message into a PageMessage in a fixed order: size, JSON, object, op, then the
 * fields that op needs. Each failure becomes an InvalidInput error with a text. Replies are built
 * as {"ok":...} text. page_answer keeps a command's text reply as a shared string, so a transport
 * that passes the value already decoded avoids both escaping and copying it. reply_text produces
 * the escaped form on demand.
 */
#include "shell/page_messages.h"

namespace bw {

namespace {

// Written straight from the text: a reply of megabytes is escaped once.
std::string page_reply_text_value(std::string_view text) {
  std::string out = "{\"ok\":true,\"value\":";
  json_write_string(text, out);
  out += '}';
  return out;
}

// The error names the missing key, e.g. message without "cmd".
Result<std::string> required_text(const JsonValue& message, std::string_view key) {
  auto text = json_opt_string(message, key);
  if (!text) return fail(ErrorKind::InvalidInput, "message without \"" + std::string(key) + "\"");
  return *text;
}

}  // namespace

bool is_window_action(std::string_view action) {
  static constexpr std::string_view kActions[] = {"minimize", "close", "start_dragging", "unminimize",
                                                  "show",     "set_focus", "exists"};
  for (std::string_view a : kActions) {
    if (a == action) return true;
  }
  return false;
}

// "exists" is allowed for any caller and any target, even an unknown label. Other actions are
// allowed only on "main". A caller other than "main" or "float" gets nothing else; "float" asking
// to minimize "main" is refused.
bool window_action_allowed(std::string_view caller, std::string_view target, std::string_view action) {
  if (action == "exists") return true;
  if (caller == "main") {
    return target == "main" && (action == "minimize" || action == "close" || action == "start_dragging");
  }
  if (caller == "float") {
    return target == "main" && (action == "unminimize" || action == "show" || action == "set_focus");
  }
  return false;
}

Result<PageMessage> parse_page_message(std::string_view text) {
  // The size is checked before parsing, so an oversize text is never parsed.
  if (text.size() > PAGE_MESSAGE_MAX_BYTES) return fail(ErrorKind::InvalidInput, "message too large");
  auto parsed = json_parse(text);
  if (!parsed) return fail(ErrorKind::InvalidInput, "message is not JSON: " + parsed.error());
  if (!parsed->is_object()) return fail(ErrorKind::InvalidInput, "message is not an object");
  auto op = required_text(*parsed, "op");
  if (!op) return std::unexpected(op.error());

  PageMessage message;
  if (*op == "invoke") {
    message.op = PageMessage::Op::Invoke;
    auto cmd = required_text(*parsed, "cmd");
    if (!cmd) return std::unexpected(cmd.error());
    message.name = std::move(*cmd);
    // Absent or null args keep the struct's empty object; any other non-object is refused.
    if (const JsonValue* args = json_get(*parsed, "args"); args && !args->is_null()) {
      if (!args->is_object()) return fail(ErrorKind::InvalidInput, "command arguments are not an object");
      message.value = *args;
    }
  } else if (*op == "emit") {
    message.op = PageMessage::Op::Emit;
    auto event = required_text(*parsed, "event");
    if (!event) return std::unexpected(event.error());
    message.name = std::move(*event);
    const JsonValue* payload = json_get(*parsed, "payload");
    // An absent payload becomes a default-constructed JsonValue, not the struct's empty object.
    message.value = payload ? *payload : JsonValue();
  } else if (*op == "window") {
    message.op = PageMessage::Op::Window;
    auto action = required_text(*parsed, "action");
    if (!action) return std::unexpected(action.error());
    // Only membership in the action list is checked here. Whether the caller may perform the
    // action is decided at routing by window_action_allowed.
    if (!is_window_action(*action)) return fail(ErrorKind::InvalidInput, "unknown window action " + *action);
    message.action = std::move(*action);
    // A null or absent label leaves label empty, which stands for the calling window.
    if (const JsonValue* label = json_get(*parsed, "label"); label && !label->is_null()) {
      if (!label->is_string()) return fail(ErrorKind::InvalidInput, "window label is not a text");
      message.label = *label->if_string();
    }
  } else if (*op == "version") {
    message.op = PageMessage::Op::Version;
  } else {
    return fail(ErrorKind::InvalidInput, "unknown op");
  }
  return message;
}

std::string page_reply_value(const JsonValue& value) {
  // Strings go through the direct string writer; every other value is serialized whole.
  if (const std::string* text = value.if_string()) return page_reply_text_value(*text);
  return "{\"ok\":true,\"value\":" + json_to_text(value) + "}";
}

std::string page_reply_error(std::string_view text) {
  std::string out = "{\"ok\":false,\"error\":";
  json_write_string(text, out);
  out += '}';
  return out;
}

std::string page_reply(const CommandReply& reply) {
  switch (reply.kind) {
    case CommandReply::Kind::Text: return page_reply_text_value(reply.text_view());
    case CommandReply::Kind::Nothing: return page_reply_value(JsonValue());
    case CommandReply::Kind::Boolean: return page_reply_value(JsonValue(reply.flag));
    case CommandReply::Kind::Error: return page_reply_error(reply.text);
  }
  // Reached only for a kind value outside the enumerators.
  return page_reply_error("unknown reply");
}

std::string PageAnswer::reply_text() const { return value ? page_reply_text_value(*value) : text; }

PageAnswer page_answer(CommandReply reply) {
  // Non-text replies are rendered at once and carry no value.
  if (reply.kind != CommandReply::Kind::Text) return {page_reply(reply), nullptr};
  // A text already shared is moved on without copying.
  if (reply.shared_text) return {{}, std::move(reply.shared_text)};
  return {{}, std::make_shared<const std::string>(std::move(reply.text))};
}

}  // namespace bw
