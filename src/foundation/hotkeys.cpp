/*
 * Parses hotkey text such as "Ctrl+Alt+L" into a key code and modifier bits. parse_hotkey_keys
 * splits the text on '+' and passes every part but the last to modifier_bit. It passes the last
 * part to key_code, which tries arrows, named keys, function keys, then a single letter or digit,
 * in that order. Only ASCII letters are lower-cased, so other text matches just the exact arrow
 * strings.
 */
#include "foundation/hotkeys.h"

#include <utility>
#include <vector>

namespace bw {
namespace {

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::optional<std::uint8_t> modifier_bit(std::string_view part) {
  static constexpr std::pair<std::string_view, std::uint8_t> words[] = {
      {"shift", 1}, {"ctrl", 2}, {"control", 2}, {"alt", 4},  {"cmd", 8},
      {"command", 8}, {"win", 8}, {"super", 8},  {"meta", 8},
  };
  const std::string lower = ascii_lower(part);
  for (const auto& [word, bit] : words) {
    if (lower == word) return bit;
  }
  return std::nullopt;
}

// 'f' and a decimal number 1..24 (leading zeros allowed) gives F1..F24.
std::optional<std::uint32_t> function_key(std::string_view lower) {
  if (lower.size() < 2 || lower[0] != 'f') return std::nullopt;
  std::string_view digits = lower.substr(1);
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  while (digits.size() > 1 && digits[0] == '0') digits.remove_prefix(1);
  if (digits.size() > 2) return std::nullopt;
  std::uint32_t n = 0;
  for (char c : digits) n = n * 10 + static_cast<std::uint32_t>(c - '0');
  if (n < 1 || n > 24) return std::nullopt;
  // The codes are consecutive: "f12" gives 111 + 12 = 123.
  return 111 + n;
}

std::optional<std::uint32_t> key_code(std::string_view part) {
  static constexpr std::pair<std::string_view, std::uint32_t> arrows[] = {
      {"→", 39}, {"←", 37}, {"↑", 38}, {"↓", 40},
  };
  for (const auto& [arrow, code] : arrows) {
    if (part == arrow) return code;
  }

  static constexpr std::pair<std::string_view, std::uint32_t> words[] = {
      {"esc", 27},     {"escape", 27}, {"tab", 9},     {"del", 46},      {"delete", 46},
      {"end", 35},     {"home", 36},   {"space", 32},  {"enter", 13},    {"return", 13},
      {"pageup", 33},  {"pagedown", 34}, {"backspace", 8},
  };
  const std::string lower = ascii_lower(part);
  for (const auto& [word, code] : words) {
    if (lower == word) return code;
  }

  if (std::optional<std::uint32_t> f = function_key(lower)) return f;

  // This tests the part as written, not the lower-cased copy; a letter of either case maps to its
  // upper-case code, so "l" and "L" both give 76.
  if (part.size() == 1) {
    const char c = part[0];
    if (c >= 'a' && c <= 'z') return static_cast<std::uint32_t>(c - 'a' + 'A');
    if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return static_cast<std::uint32_t>(c);
  }
  return std::nullopt;
}

}  // namespace

std::optional<HotkeyKeys> parse_hotkey_keys(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t plus = text.find('+', start);
    // Empty parts are kept, so "Ctrl++" ends in an empty key part that key_code rejects.
    parts.push_back(text.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start));
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  if (parts.size() < 2) return std::nullopt;

  HotkeyKeys out;
  // A repeated modifier ORs into the bit it already set, so "Ctrl+Control+K" parses the same as
  // "Ctrl+K".
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    const std::optional<std::uint8_t> bit = modifier_bit(parts[i]);
    if (!bit) return std::nullopt;
    out.modifiers |= *bit;
  }
  const std::optional<std::uint32_t> key = key_code(parts.back());
  if (!key) return std::nullopt;
  out.key = *key;
  return out;
}

}  // namespace bw
