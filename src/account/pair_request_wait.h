// How long a pairing request waits for the answering user: the answering
// engine holds the request that long before it answers "no answer", and the
// asking side waits for the verdict accordingly.
//
// Reads the environment on every call; any thread.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

namespace bw {

inline constexpr std::string_view PAIR_REQ_WAIT_ENV = "BRINDLEWAVE_PAIR_REQ_WAIT_MS";
inline constexpr std::chrono::milliseconds PAIR_REQ_WAIT_DEFAULT{60'000};

// The longest wait this program handles: far beyond any real use, small
// enough that adding it to a clock reading cannot overflow.
inline constexpr std::chrono::milliseconds PAIR_REQ_WAIT_MAX{std::chrono::hours(24 * 365 * 50)};

// The milliseconds of a wait text: an optional leading "+", then only the
// digits 0-9 (at least one), at most 18446744073709551615; none otherwise
// (blanks, signs, units, an empty text). Values above PAIR_REQ_WAIT_MAX
// give PAIR_REQ_WAIT_MAX.
std::optional<std::chrono::milliseconds> parse_pair_request_wait(std::string_view text);

// BRINDLEWAVE_PAIR_REQ_WAIT_MS read as milliseconds when it is set, valid
// UTF-8 and parses; otherwise 60 s. A value of 0 is a zero wait.
std::chrono::milliseconds pair_request_wait();

}  // namespace bw
