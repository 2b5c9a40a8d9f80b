// The relay's control messages: one JSON object per websocket text message,
// with a string member "type" (docs/protocol.md, "Relay"). The writers give
// the compact form (no white space, members in byte order of their names);
// the readers take any member order and never fail: text from the relay that
// is not understood is ignored, as the protocol asks.
//
// Pure functions; any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/json.h"
#include "transport/relay/relay_event.h"

namespace bw {

// The longest text message from the relay that is read at all. Control
// messages and the peers' signals (a candidates list is a few dozen bytes)
// stay far below it; a longer text is dropped unread, so no text from the
// relay is ever parsed into a tree many times its size.
inline constexpr std::size_t RELAY_TEXT_MAX_BYTES = 64 * 1024;

// What a JSON value holds in memory, near enough to bound it: the value
// itself, every heap block of its strings, arrays and objects (by capacity),
// and a small bookkeeping cost per block. A parsed text can hold twenty
// times its own length or more.
std::size_t relay_json_held_bytes(const JsonValue& value);

// {"type":"ping"}: the keep-alive the client sends.
inline constexpr std::string_view RELAY_PING_MESSAGE = R"({"type":"ping"})";

// {"token":"<token>","type":"auth"}
std::string relay_auth_message(std::string_view token);

// {"payload":<payload>,"to_device":"<peer device id>","type":"signal"}
std::string relay_signal_message(std::string_view to_device, const JsonValue& payload);

// The "code" member of an "error" message when it is a String, else "error".
std::string relay_error_code(const JsonValue& message);

// The "type" member when the message is an object with a String "type".
std::optional<std::string> relay_message_type(const JsonValue& message);

struct RelayWelcome {
  std::string device_id;
  std::string peer_device_id;
  std::string observed_endpoint;  // empty when the relay left it out
  bool operator==(const RelayWelcome&) const = default;
};

// How one text message read while waiting for the welcome counts.
struct RelayAuthReply {
  enum class Kind {
    Ignore,   // not for this phase: another type, no type, not an object
    Welcome,  // `welcome` is filled
    Refused,  // "error": `text` is its code
    NotJson,  // `text` is the parser's message
  };
  Kind kind = Kind::Ignore;
  RelayWelcome welcome;
  std::string text;
};
RelayAuthReply relay_read_auth_reply(std::string_view text);

// How one text message read by the io thread after the welcome counts: the
// event to deliver (if any) and whether the session ends with it.
struct RelaySessionText {
  std::optional<RelayEvent> event;
  bool ends = false;
};
RelaySessionText relay_read_session_text(std::string_view text);

}  // namespace bw
