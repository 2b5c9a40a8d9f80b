/*
 * Builds the relay's JSON control messages, reads the relay's replies, and estimates how much
 * memory a parsed JSON value holds. The writers build an object and render it as compact text. The
 * readers parse the text, take the "type" member and turn it into an auth reply or a session
 * event; anything they do not understand gives an empty result. The size estimate walks arrays and
 * objects recursively and counts each heap block by its capacity.
 */
#include "transport/relay/relay_control.h"

namespace bw {

namespace {

// What the allocator keeps beside every block it hands out, about.
constexpr std::size_t HEAP_BLOCK_COST = 16;

// A string whose data pointer lies inside the object's own bytes uses its inline buffer and costs
// nothing more. Otherwise a capacity of 31 counts as 31 + 1 + 16 = 48.
std::size_t string_heap(const std::string& s) {
  // A short string lives inside the object itself.
  const char* inside = reinterpret_cast<const char*>(&s);
  if (s.data() >= inside && s.data() < inside + sizeof s) return 0;
  return s.capacity() + 1 + HEAP_BLOCK_COST;
}

// The heap blocks below a value (the value's own bytes are its parent's).
std::size_t heap_below(const JsonValue& value) {
  if (const std::string* s = value.if_string()) return string_heap(*s);
  std::size_t total = 0;
  if (const JsonValue::Array* a = value.if_array()) {
    // Counting by capacity includes unused slots. A capacity of zero means no block was allocated,
    // so no bookkeeping cost is added.
    if (a->capacity() != 0) total += a->capacity() * sizeof(JsonValue) + HEAP_BLOCK_COST;
    for (const JsonValue& e : *a) total += heap_below(e);
  } else if (const JsonValue::Object* o = value.if_object()) {
    if (o->capacity() != 0) total += o->capacity() * sizeof(JsonValue::Member) + HEAP_BLOCK_COST;
    for (const auto& [key, member] : *o) total += string_heap(key) + heap_below(member);
  }
  return total;
}

}  // namespace

// The top value's own size is added here once. Nested values are already counted inside their
// parent's array or object block.
std::size_t relay_json_held_bytes(const JsonValue& value) { return sizeof(JsonValue) + heap_below(value); }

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

std::string relay_error_code(const JsonValue& message) { return json_read_string_or(message, "code", "error"); }

std::optional<std::string> relay_message_type(const JsonValue& message) { return json_opt_string(message, "type"); }

RelayAuthReply relay_read_auth_reply(std::string_view text) {
  RelayAuthReply out;
  auto parsed = json_parse(text);
  if (!parsed) {
    out.kind = RelayAuthReply::Kind::NotJson;
    out.text = std::move(parsed.error());
    return out;
  }
  const auto type = relay_message_type(*parsed);
  // A missing type compares unequal to both strings, so the reply stays Ignore.
  if (type == "error") {
    out.kind = RelayAuthReply::Kind::Refused;
    out.text = relay_error_code(*parsed);
  } else if (type == "welcome") {
    out.kind = RelayAuthReply::Kind::Welcome;
    out.welcome.device_id = json_read_string_or(*parsed, "device_id", "");
    out.welcome.peer_device_id = json_read_string_or(*parsed, "peer_device_id", "");
    out.welcome.observed_endpoint = json_read_string_or(*parsed, "observed_endpoint", "");
  }
  return out;
}

RelaySessionText relay_read_session_text(std::string_view text) {
  RelaySessionText out;
  auto parsed = json_parse(text);
  // Text that does not parse, or has no String "type", gives no event and does not end the
  // session.
  if (!parsed) return out;
  const auto type = relay_message_type(*parsed);
  if (!type) return out;
  if (*type == "paired") {
    out.event = RelayEvent::paired();
  } else if (*type == "peer_gone") {
    out.event = RelayEvent::peer_gone();
  } else if (*type == "signal") {
    // A signal without a "payload" member gives no event.
    if (const JsonValue* payload = json_get(*parsed, "payload")) out.event = RelayEvent::signal(*payload);
  } else if (*type == "replaced") {
    out.event = RelayEvent::replaced();
    out.ends = true;
  } else if (*type == "error") {
    std::string code = relay_error_code(*parsed);
    // Only "auth_failed" ends the session. Any other code is passed on as an Error event, and the
    // session goes on.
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
