// KEY_MAP: the one table between macOS virtual key codes and protocol key
// codes (Windows virtual-key numbers). Capture maps macOS codes to protocol
// codes, injection the other way; both take the first matching row, so where a
// protocol code appears twice (return and keypad enter, '=' and keypad '=',
// left- and right-hand modifiers) injection gets the earlier row.
//
// Constant data; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

namespace bw {

struct KeyMapEntry {
  std::uint16_t mac_code;
  std::uint16_t reserved;  // always 0
  std::uint32_t protocol_code;
};

extern const std::array<KeyMapEntry, 105> KEY_MAP;

// The protocol code of the first row with this macOS code.
std::optional<std::uint32_t> protocol_code_for_mac(std::uint16_t mac_code);

// The macOS code of the first row with this protocol code.
std::optional<std::uint16_t> mac_code_for_protocol(std::uint32_t protocol_code);

}  // namespace bw
