/*
 * Parses and builds the LAN beacon's hello line. The parser checks the whole datagram for UTF-8,
 * trims its trailing white space and cuts it into at most six blank-separated tokens with
 * split_blanks. It then checks each field in order: tag, id length, os token, a non-zero port
 * through parse_decimal, and an optional screen size, and it takes what is left as the name. Any
 * field that fails ends the parse with none. format_hello_line writes the same order but checks
 * nothing.
 */
#include "transport/hello_line.h"

#include <limits>
#include <vector>

#include "foundation/text.h"
#include "transport/os_kind.h"

namespace bw {
namespace {

// An optional '+' and at least one decimal digit, no larger than `max`.
std::optional<std::uint64_t> parse_decimal(std::string_view text, std::uint64_t max) {
  // The '+' is dropped before the empty check, so "+" alone leaves nothing and fails.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    // Worked number with max 65535: "65536" reaches 6553 after four digits, then 65536 exceeds max
    // and the text is refused.
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > max) return std::nullopt;  // checked per digit, so it never wraps
  }
  return value;
}

// Up to `max_tokens` tokens at single blanks; the last one keeps the rest.
std::vector<std::string_view> split_blanks(std::string_view text, std::size_t max_tokens) {
  std::vector<std::string_view> tokens;
  // One slot is kept back so the last token takes the rest, blanks included: "a b c d" with max 3
  // gives "a", "b", "c d". A double blank yields an empty token: "a  b" gives "a", "", "b".
  while (tokens.size() + 1 < max_tokens) {
    const auto blank = text.find(' ');
    if (blank == std::string_view::npos) break;
    tokens.push_back(text.substr(0, blank));
    text.remove_prefix(blank + 1);
  }
  tokens.push_back(text);
  return tokens;
}

}  // namespace

std::optional<std::pair<std::uint32_t, std::uint32_t>> parse_resolution_token(std::string_view text) {
  const auto x = text.find('x');
  // "x720" is refused here. "1920x" gets past this check, but its empty height then fails
  // parse_decimal. Splitting at the first 'x' makes "1x2x3" fail too, since the height "2x3" is
  // not all digits.
  if (x == std::string_view::npos || x == 0) return std::nullopt;
  constexpr auto max = std::numeric_limits<std::uint32_t>::max();
  const auto w = parse_decimal(text.substr(0, x), max);
  const auto h = parse_decimal(text.substr(x + 1), max);
  if (!w || !h) return std::nullopt;
  return std::make_pair(static_cast<std::uint32_t>(*w), static_cast<std::uint32_t>(*h));
}

std::optional<HelloLine> parse_hello_line(std::string_view bytes) {
  if (!is_valid_utf8(bytes)) return std::nullopt;
  // At most six tokens, so a name of several words stays whole in the last one. Only the end is
  // trimmed: a leading blank makes tokens[0] empty, and the tag check refuses it.
  const auto tokens = split_blanks(trim_unicode_whitespace_end(bytes), 6);
  // Fewer than five tokens leaves no room for a name.
  if (tokens.size() < 5) return std::nullopt;
  if (tokens[0] != HELLO_TAG) return std::nullopt;

  HelloLine line;
  if (tokens[1].empty() || tokens[1].size() > HELLO_ID_MAX_BYTES) return std::nullopt;
  line.id = std::string(tokens[1]);

  const auto os = parse_os_token(tokens[2]);
  if (!os) return std::nullopt;
  line.os = *os;

  // The bound is the u16 maximum, so the cast below keeps the value. A port of 0 is refused as
  // well.
  const auto port = parse_decimal(tokens[3], std::numeric_limits<std::uint16_t>::max());
  if (!port || *port == 0) return std::nullopt;
  line.port = static_cast<std::uint16_t>(*port);

  const bool has_sixth = tokens.size() == 6;
  // "... 5000 1920x1080 Desk" gives a size of 1920x1080 and the name "Desk". A name whose first
  // word looks like "2x3" is read as a size here.
  if (const auto size = parse_resolution_token(tokens[4])) {
    // With a screen size the name is the sixth token and must be there.
    if (!has_sixth) return std::nullopt;
    line.res_w = size->first;
    line.res_h = size->second;
    line.name = std::string(tokens[5]);
  } else if (!has_sixth || tokens[5].empty()) {
    line.name = std::string(tokens[4]);
  } else {
    line.name = std::string(tokens[4]) + " " + std::string(tokens[5]);
  }
  // The limit is in bytes and is checked after the join, so the rejoined blank counts.
  if (line.name.empty() || line.name.size() > HELLO_NAME_MAX_BYTES) return std::nullopt;
  return line;
}

std::optional<HelloLine> parse_hello_line(std::span<const std::uint8_t> bytes) {
  return parse_hello_line(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::string format_hello_line(std::string_view id, std::string_view os_text, std::uint16_t port, std::uint32_t res_w,
                              std::uint32_t res_h, std::string_view name) {
  // A blank inside id or os_text would shift every later token for a receiver.
  std::string line(HELLO_TAG);
  line += ' ';
  line += id;
  line += ' ';
  line += os_text;
  line += ' ';
  line += std::to_string(port);
  line += ' ';
  line += std::to_string(res_w);
  line += 'x';
  line += std::to_string(res_h);
  line += ' ';
  line += name;
  return line;
}

}  // namespace bw
