/*
 * Reads the pairing-request wait from the environment. pair_request_wait fetches the variable and
 * falls back to the default, and parse_pair_request_wait turns the text into capped milliseconds.
 */
#include "account/pair_request_wait.h"

#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>

#include "foundation/text.h"

namespace bw {

std::optional<std::chrono::milliseconds> parse_pair_request_wait(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Refuses a digit that would carry the value past the 64-bit maximum, so
    // "18446744073709551616" gives none rather than a wrapped value.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  const auto cap = static_cast<std::uint64_t>(PAIR_REQ_WAIT_MAX.count());
  if (value > cap) return PAIR_REQ_WAIT_MAX;
  return std::chrono::milliseconds(static_cast<std::int64_t>(value));
}

std::chrono::milliseconds pair_request_wait() {
  const std::string name(PAIR_REQ_WAIT_ENV);
  const char* raw = std::getenv(name.c_str());
  if (raw == nullptr || !is_valid_utf8(raw)) return PAIR_REQ_WAIT_DEFAULT;
  return parse_pair_request_wait(raw).value_or(PAIR_REQ_WAIT_DEFAULT);
}

}  // namespace bw
