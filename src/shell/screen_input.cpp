/*
 * Turns the screen page's comma-separated text into one input record. The first piece picks the
 * kind, and two numbers follow (three for a key). Each number is read with parse_record_number and
 * refused unless finite; integer fields are then clamped with saturate_to.
 */
#include "shell/screen_input.h"

#include <charconv>
#include <cmath>
#include <limits>

namespace bw {

namespace {

// Folds only ASCII capitals, so `word` must already be lower case.
bool equals_ignoring_case(std::string_view text, std::string_view word) {
  if (text.size() != word.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != word[i]) return false;
  }
  return true;
}

}  // namespace

// Accepts an optional sign, then "inf", "infinity" or "nan" in any case, or a decimal number that
// must use the whole piece: "1.5x" and "" give none.
std::optional<double> parse_record_number(std::string_view piece) {
  if (piece.empty()) return std::nullopt;
  std::string_view body = piece;
  bool negative = false;
  if (body.front() == '+' || body.front() == '-') {
    negative = body.front() == '-';
    body.remove_prefix(1);
  }
  if (equals_ignoring_case(body, "inf") || equals_ignoring_case(body, "infinity")) {
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  if (equals_ignoring_case(body, "nan")) return std::numeric_limits<double>::quiet_NaN();
  // Digits with an optional fraction and exponent; from_chars refuses a sign
  // of its own here, blanks, hexadecimal and the words handled above.
  if (body.empty() || body.front() == '+' || body.front() == '-') return std::nullopt;
  double value = 0;
  const auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), value, std::chars_format::general);
  if (end != body.data() + body.size()) return std::nullopt;
  // "1e400": mantissa "1" is not zero and the exponent has no '-', so infinity; "1e-400" gives 0;
  // a digit string too long with no exponent counts as too large.
  if (ec == std::errc::result_out_of_range) {
    // Too large gives infinity, too small zero, as a decimal reader does.
    bool big = false;
    const auto e = body.find_first_of("eE");
    const std::string_view mantissa = body.substr(0, e);
    const bool zero_mantissa = mantissa.find_first_not_of("0.") == std::string_view::npos;
    if (e == std::string_view::npos) {
      big = true;
    } else {
      big = !zero_mantissa && body.substr(e + 1).find('-') == std::string_view::npos;
    }
    value = big ? std::numeric_limits<double>::infinity() : 0.0;
  } else if (ec != std::errc()) {
    return std::nullopt;
  }
  // The sign is applied last, so "-0" gives negative zero.
  return negative ? -value : value;
}

// NaN and values at or below zero give 0, values at or above max give max, and anything between
// truncates: 3.9 gives 3.
std::uint32_t saturate_to(double value, std::uint32_t max) {
  if (std::isnan(value) || value <= 0) return 0;
  if (value >= static_cast<double>(max)) return max;
  return static_cast<std::uint32_t>(value);
}

std::optional<ScreenInputRecord> parse_screen_input(std::string_view spec) {
  std::vector<std::string_view> pieces;
  std::size_t at = 0;
  // Each comma ends a piece, so "m,1,2" gives three pieces and an empty spec gives one empty
  // piece; pieces[0] always exists.
  for (;;) {
    const auto comma = spec.find(',', at);
    if (comma == std::string_view::npos) {
      pieces.push_back(spec.substr(at));
      break;
    }
    pieces.push_back(spec.substr(at, comma - at));
    at = comma + 1;
  }
  const std::string_view kind = pieces[0];
  std::size_t needed = 0;
  // The kind must be exactly one lower-case letter.
  if (kind == "m" || kind == "b" || kind == "w") needed = 2;
  else if (kind == "k") needed = 3;
  else return std::nullopt;
  // Extra pieces are ignored: "m,1,2,9" parses as a move to (1,2).
  if (pieces.size() < needed + 1) return std::nullopt;
  // The third slot stays 0 for every kind but a key.
  double n[3] = {0, 0, 0};
  for (std::size_t i = 0; i < needed; ++i) {
    auto value = parse_record_number(pieces[i + 1]);
    // A number that is not finite would reach the peer as a position or a
    // delta nobody can use: the whole record is ignored.
    if (!value || !std::isfinite(*value)) return std::nullopt;
    n[i] = *value;
  }
  ScreenInputRecord record;
  switch (kind[0]) {
    case 'm':
      record.kind = ScreenInputRecord::Move;
      record.first = n[0];
      record.second = n[1];
      break;
    case 'b':
      record.kind = ScreenInputRecord::Button;
      // 300 gives 255, -1 gives 0 and 2.7 gives 2.
      record.button_or_mods = static_cast<std::uint8_t>(saturate_to(n[0], 255));
      // Any non-zero value, 0.5 included, means down.
      record.down = n[1] != 0;
      break;
    case 'w':
      record.kind = ScreenInputRecord::Wheel;
      record.first = n[0];
      record.second = n[1];
      break;
    // Only 'k' is left to reach here.
    default:
      record.kind = ScreenInputRecord::Key;
      record.key_code = saturate_to(n[0], std::numeric_limits<std::uint32_t>::max());
      record.down = n[1] != 0;
      // The third number carries the modifiers, clamped like a button.
      record.button_or_mods = static_cast<std::uint8_t>(saturate_to(n[2], 255));
      break;
  }
  return record;
}

}  // namespace bw
