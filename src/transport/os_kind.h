// The text and wire forms of OsKind (declared in peer_message.h).
//
// Text form: exactly "windows", "macos", "linux" (lower case) in beacon lines,
// machine records and account device records. Wire form: the os byte of
// PairInfo, OsKind + 1 (1 windows, 2 macos, 3 linux), 0 when unknown.
//
// Pure functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "foundation/error.h"
#include "transport/peer_message.h"

namespace bw {

// "windows", "macos" or "linux".
std::string_view os_kind_text(OsKind os);

// Exact, case-sensitive match of the three texts; anything else (other case,
// surrounding blanks) is none.
std::optional<OsKind> parse_os_token(std::string_view text);

// The same match; anything else fails (InvalidInput) with "unknown os '<text>'".
Result<OsKind> parse_peer_os(std::string_view text);

// The os byte of PairInfo for an OsKind, or 0 for none.
std::uint8_t os_wire_byte(std::optional<OsKind> os);

// The OsKind of a received os byte: 1..3 map back, every other value is none.
std::optional<OsKind> os_from_wire_byte(std::uint8_t byte);

}  // namespace bw
