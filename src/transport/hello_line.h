// The LAN beacon's hello line: one UDP datagram of UTF-8 text, no line end,
// "BRWV/1 <id> <os> <port> <w>x<h> <name>", tokens separated by single blanks
// (the name is the rest of the line and may hold blanks). The format is
// written up in docs/protocol.md.
//
// The parser takes bytes straight from the network: everything it returns is
// checked for form and length, and the texts stay data (a name may hold any
// character but trailing white space; escape it before logging).
//
// Pure functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "transport/peer_message.h"

namespace bw {

// The first token: tag and version.
inline constexpr std::string_view HELLO_TAG = "BRWV/1";
inline constexpr std::size_t HELLO_ID_MAX_BYTES = 64;
inline constexpr std::size_t HELLO_NAME_MAX_BYTES = 128;

struct HelloLine {
  std::string id;
  std::string name;
  std::uint32_t res_w = 0;  // both 0 when the line carried no screen size
  std::uint32_t res_h = 0;
  std::uint16_t port = 0;  // the sender's engine port, never 0 in a parsed line
  OsKind os = OsKind::Windows;
  bool operator==(const HelloLine&) const = default;
};

// A valid hello line, or none. Trailing Unicode white space is ignored,
// leading white space is not; the screen size token is optional.
std::optional<HelloLine> parse_hello_line(std::span<const std::uint8_t> bytes);
std::optional<HelloLine> parse_hello_line(std::string_view bytes);

// "<w>x<h>" in decimal (each an optional '+' and digits, within u32; zero
// allowed), split at the first 'x'. None for anything else.
std::optional<std::pair<std::uint32_t, std::uint32_t>> parse_resolution_token(std::string_view text);

// The line a sender broadcasts. The screen size is always written, 0x0
// included; the fields are put in as given (an empty name makes a line that
// receivers refuse).
std::string format_hello_line(std::string_view id, std::string_view os_text, std::uint16_t port, std::uint32_t res_w,
                              std::uint32_t res_h, std::string_view name);

}  // namespace bw
