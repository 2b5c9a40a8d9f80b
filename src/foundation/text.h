// Small text helpers shared by every library. Pure functions, any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bw {

// Bytes of a hexadecimal text; none for an empty or odd-length text or any
// byte outside 0-9, a-f, A-F.
std::optional<std::vector<std::uint8_t>> hex_decode(std::string_view text);

// Lower-case hexadecimal of the bytes, two characters per byte.
std::string hex_encode(const std::uint8_t* bytes, std::size_t len);

// The text without every '/' at its end; nothing else is trimmed.
std::string trim_trailing_slashes(std::string_view text);

// Full Unicode lower-casing of UTF-8 text (the full case mappings, through
// GLib): account e-mails and log keywords alike. Invalid UTF-8 bytes are kept
// unchanged.
std::string unicode_lower(std::string_view text);

// Text from outside (peer names, server messages) made safe for one log line:
// control characters (below 0x20 and 0x7F) become escapes such as \n, \r, \t
// and \x1b, so such text cannot start or forge a line. Everything else is
// kept as it is.
std::string escape_control(std::string_view text);

// Longest text from outside (a name a peer sends) that goes into a log line.
inline constexpr std::size_t LOG_TEXT_MAX_BYTES = 200;

// Text from outside cut for a log line: at most `max_bytes` bytes, cut at a
// character boundary, with "…(<n> bytes)" telling the whole size when cut, so
// a peer sending huge names cannot rotate the log away. (Control characters
// are escaped by the log itself.)
std::string log_text_cut(std::string_view text, std::size_t max_bytes = LOG_TEXT_MAX_BYTES);

// What the user reads for a computer's name in a text of ours: the name as it
// stands, or "未命名电脑" when it is empty (a peer or the account service may
// send none), the same placeholder the pages show.
std::string shown_machine_name(std::string_view name);

// True when the bytes are valid UTF-8.
bool is_valid_utf8(std::string_view text);

// The bytes as valid UTF-8: every ill-formed sequence (each maximal invalid
// subpart, as the Unicode standard recommends) becomes one U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// Unicode White_Space: tab to carriage return, blank, U+0085, U+00A0, U+1680,
// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F and U+3000.
bool is_unicode_whitespace(char32_t cp);

// The text without the Unicode white space at its end. Trimming stops at the
// first character that is not white space or not valid UTF-8.
std::string_view trim_unicode_whitespace_end(std::string_view text);

}  // namespace bw
