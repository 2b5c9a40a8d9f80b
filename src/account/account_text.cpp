#include "account/account_text.h"

#include <glib.h>

#include "foundation/text.h"

namespace bw {
namespace {

// Decodes the character at text[i]; returns its length in bytes, with `cp`
// set to U+FFFD for a byte that starts no valid sequence (length 1).
std::size_t next_char(std::string_view text, std::size_t i, char32_t& cp) {
  const gunichar c = g_utf8_get_char_validated(text.data() + i, static_cast<gssize>(text.size() - i));
  if (c == static_cast<gunichar>(-1) || c == static_cast<gunichar>(-2)) {
    cp = 0xFFFD;
    return 1;
  }
  cp = c;
  return static_cast<std::size_t>(g_utf8_next_char(text.data() + i) - (text.data() + i));
}

}  // namespace

std::string_view trim_unicode_white_space(std::string_view text) {
  // Leading side: skip characters while they are white space.
  std::size_t begin = 0;
  while (begin < text.size()) {
    char32_t cp;
    const std::size_t len = next_char(text, begin, cp);
    if (!is_unicode_whitespace(cp)) break;
    begin += len;
  }
  // Trailing side: walk forward, remembering where the last non-space ends.
  std::size_t end = begin;
  for (std::size_t i = begin; i < text.size();) {
    char32_t cp;
    const std::size_t len = next_char(text, i, cp);
    i += len;
    if (!is_unicode_whitespace(cp)) end = i;
  }
  return text.substr(begin, end - begin);
}

bool contains_unicode_white_space(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp;
    i += next_char(text, i, cp);
    if (is_unicode_whitespace(cp)) return true;
  }
  return false;
}

std::size_t unicode_char_count(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++count) {
    char32_t cp;
    i += next_char(text, i, cp);
  }
  return count;
}

}  // namespace bw
