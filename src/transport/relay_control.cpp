/*
 * Builds the relay's outgoing control messages (auth and signal) as compact JSON text, and reads
 * the relay's incoming text in two settings: the reply to auth while connecting, and the messages
 * of a running session, turned into RelayEvent values. Both readers parse the text once, dispatch
 * on its "type" string and leave their output at its defaults for text they do not recognise.
 */
#include "transport/relay_control.h"

namespace bw {

std::string relay_auth_message(std::string_view token) {
  JsonValue m = JsonValue::object();
  m.add("type", "auth");
  m.add("token", token);
  return json_to_compact_text(m);
}

std::string relay_signal_message(std::string_view to_device, const JsonValue& payload) {
  JsonValue m = JsonValue::object();
  m.add("type", "signal");
  m.add("to_device", to_device);
  m.add("payload", payload);
  return json_to_compact_text(m);
}

// A message without a "code" string reads as the code "error".
std::string relay_error_code(const JsonValue& message) { return json_read_string_or(message, "code", "error"); }

std::optional<std::string> relay_message_type(const JsonValue& message) { return json_opt_string(message, "type"); }

// Text that fails to parse becomes NotJson carrying the parse error; a type other than "error" or
// "welcome", or no type at all, returns `out` with its kind left at the struct's default.
RelayAuthReply relay_read_auth_reply(std::string_view text) {
  RelayAuthReply out;
  auto parsed = json_parse(text);
  if (!parsed) {
    out.kind = RelayAuthReply::Kind::NotJson;
    out.text = std::move(parsed.error());
    return out;
  }
  const auto type = relay_message_type(*parsed);
  if (type == "error") {
    out.kind = RelayAuthReply::Kind::Refused;
    out.text = relay_error_code(*parsed);
  } else if (type == "welcome") {
    out.kind = RelayAuthReply::Kind::Welcome;
    // Any of the three welcome fields that is missing reads as an empty string rather than failing
    // the reply.
    out.welcome.device_id = json_read_string_or(*parsed, "device_id", "");
    out.welcome.peer_device_id = json_read_string_or(*parsed, "peer_device_id", "");
    out.welcome.observed_endpoint = json_read_string_or(*parsed, "observed_endpoint", "");
  }
  return out;
}

// Text that is not JSON, has no type or an unknown type, and a "signal" without "payload", all
// give an `out` with no event set.
RelaySessionText relay_read_session_text(std::string_view text) {
  RelaySessionText out;
  auto parsed = json_parse(text);
  if (!parsed) return out;
  const auto type = relay_message_type(*parsed);
  if (!type) return out;
  if (*type == "paired") {
    out.event = RelayEvent::paired();
  } else if (*type == "peer_gone") {
    out.event = RelayEvent::peer_gone();
  } else if (*type == "signal") {
    if (const JsonValue* payload = json_get(*parsed, "payload")) out.event = RelayEvent::signal(*payload);
  } else if (*type == "replaced") {
    out.event = RelayEvent::replaced();
    // `ends` is set only here and for an "auth_failed" error; any other error code stays an
    // ordinary error event.
    out.ends = true;
  } else if (*type == "error") {
    std::string code = relay_error_code(*parsed);
    if (code == "auth_failed") {
      out.event = RelayEvent::closed("relay auth failed");
      out.ends = true;
    } else {
      out.event = RelayEvent::error(std::move(code));
    }
  }
  return out;
}

}  // namespace bw
