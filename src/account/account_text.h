// Text rules of the account client that go by Unicode characters rather than
// bytes: white space as Unicode defines it (the White_Space property), the
// number of characters, and full lower-casing (GLib's tables, including the
// mappings that change a text's length, such as U+0130 and final sigma).
//
// Pure functions; any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace bw {

// The text without Unicode white space (is_unicode_whitespace) at either end. Bytes that are not
// valid UTF-8 count as other characters.
std::string_view trim_unicode_white_space(std::string_view text);

// True when the text holds at least one Unicode white-space character.
bool contains_unicode_white_space(std::string_view text);

// The number of Unicode scalar values; each byte of an invalid sequence
// counts as one.
std::size_t unicode_char_count(std::string_view text);

}  // namespace bw
