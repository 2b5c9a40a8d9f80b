/*
 * Trims leading white space by decoding one UTF-8 character of at most three bytes at a time and
 * testing its code point, then leaves the tail to trim_unicode_whitespace_end.
 */
#include "updater/trim.h"

#include "foundation/text.h"

namespace bw {

std::string_view trim_unicode_whitespace(std::string_view text) {
  // Every white-space character is at most three bytes of UTF-8.
  while (!text.empty()) {
    const auto c0 = static_cast<unsigned char>(text[0]);
    const std::size_t len = c0 < 0x80 ? 1 : (c0 & 0xE0) == 0xC0 ? 2 : (c0 & 0xF0) == 0xE0 ? 3 : 0;
    if (len == 0 || text.size() < len || !is_valid_utf8(text.substr(0, len))) break;
    char32_t cp = len == 1 ? c0 : len == 2 ? (c0 & 0x1Fu) : (c0 & 0x0Fu);
    // E3 80 80 gives 0x3, then 0xC0, then U+3000.
    for (std::size_t i = 1; i < len; ++i) cp = (cp << 6) | (static_cast<unsigned char>(text[i]) & 0x3Fu);
    if (!is_unicode_whitespace(cp)) break;
    text.remove_prefix(len);
  }
  return trim_unicode_whitespace_end(text);
}

}  // namespace bw
