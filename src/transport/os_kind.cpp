/*
 * Maps OsKind to its lower-case text and back, and to the PairInfo os byte and back. The wire byte
 * is the enum value plus one, which leaves 0 to mean unknown.
 */
#include "transport/os_kind.h"

#include <string>

namespace bw {

std::string_view os_kind_text(OsKind os) {
  switch (os) {
    case OsKind::Windows: return "windows";
    case OsKind::Macos: return "macos";
    case OsKind::Linux: return "linux";
  }
  // Reached only for a value outside the three enumerators, which then reads as "linux".
  return "linux";
}

std::optional<OsKind> parse_os_token(std::string_view text) {
  if (text == "windows") return OsKind::Windows;
  if (text == "macos") return OsKind::Macos;
  if (text == "linux") return OsKind::Linux;
  return std::nullopt;
}

Result<OsKind> parse_peer_os(std::string_view text) {
  if (auto os = parse_os_token(text)) return *os;
  return fail(ErrorKind::InvalidInput, "unknown os '" + std::string(text) + "'");
}

std::uint8_t os_wire_byte(std::optional<OsKind> os) {
  return os ? static_cast<std::uint8_t>(static_cast<std::uint8_t>(*os) + 1) : 0;
}

std::optional<OsKind> os_from_wire_byte(std::uint8_t byte) {
  // Byte 2 gives Macos; bytes 0 and 4..255 give none.
  if (byte >= 1 && byte <= 3) return static_cast<OsKind>(byte - 1);
  return std::nullopt;
}

}  // namespace bw
