#include "foundation/text.h"

#include <gtest/gtest.h>

namespace bw {
namespace {

TEST(HexDecode, Cases) {
  using Bytes = std::vector<std::uint8_t>;
  struct Case {
    const char* text;
    std::optional<Bytes> want;
  };
  const Case cases[] = {
      {"", std::nullopt},
      {"abc", std::nullopt},
      {"0A", Bytes{10}},
      {"0a", Bytes{10}},
      {"00ff7F", Bytes{0, 255, 127}},
      {"0a 0b", std::nullopt},
      {"0x0a", std::nullopt},
      {"+1", std::nullopt},
      {"\xc3\xa9", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(hex_decode(c.text), c.want) << c.text;
}

TEST(TrimTrailingSlashes, Cases) {
  EXPECT_EQ(trim_trailing_slashes("https://a/b"), "https://a/b");
  EXPECT_EQ(trim_trailing_slashes("https://a/b///"), "https://a/b");
  EXPECT_EQ(trim_trailing_slashes("///"), "");
  EXPECT_EQ(trim_trailing_slashes(""), "");
}

TEST(UnicodeLower, FullMappingBeyondAscii) {
  EXPECT_EQ(unicode_lower("ÄÖÜ ABC ΣΑ"), "äöü abc σα");
  EXPECT_EQ(unicode_lower("\xE2\x84\xAA"), "k");  // KELVIN SIGN lower-cases to ASCII k
  // The full mapping: capital I with dot above becomes i and a combining dot,
  // and a final capital sigma becomes the final form.
  EXPECT_EQ(unicode_lower("\xC4\xB0X"), "i\xCC\x87x");
  EXPECT_EQ(unicode_lower("ΟΔΟΣ"), "οδος");
  // Bytes that are not UTF-8, and NUL, stay; the text around them is lowered.
  EXPECT_EQ(unicode_lower("BAD \xff BYTE"), "bad \xff byte");
  EXPECT_EQ(unicode_lower(std::string("A\0B", 3)), std::string("a\0b", 3));
}

TEST(LogTextCut, ShortTextsStayLongOnesAreCutAtACharacter) {
  EXPECT_EQ(log_text_cut("Kitchen PC"), "Kitchen PC");
  EXPECT_EQ(log_text_cut(std::string(200, 'a')), std::string(200, 'a'));
  EXPECT_EQ(log_text_cut(std::string(1 << 20, 'a')), std::string(200, 'a') + "…(1048576 bytes)");
  // "中" is three bytes: a cut inside it moves back to its first byte.
  EXPECT_EQ(log_text_cut("ab中文", 4), "ab…(8 bytes)");
  EXPECT_EQ(log_text_cut("ab中文", 5), "ab中…(8 bytes)");
}

TEST(Utf8, Validity) {
  EXPECT_TRUE(is_valid_utf8("plain 中文 😀"));
  EXPECT_FALSE(is_valid_utf8("\xc3"));
  EXPECT_FALSE(is_valid_utf8("\xed\xa0\x80"));  // a surrogate
  EXPECT_FALSE(is_valid_utf8("\xc0\xaf"));      // overlong
}

TEST(TrimUnicodeWhitespaceEnd, Cases) {
  struct Case {
    std::string_view text;
    std::string_view want;
  };
  const Case cases[] = {
      {"", ""},
      {"name", "name"},
      {" name", " name"},                          // only the end is trimmed
      {"name \t\n\v\f\r", "name"},
      {"a b ", "a b"},
      {"x\xc2\x85\xc2\xa0", "x"},                 // U+0085, U+00A0
      {"x\xe3\x80\x80\xe2\x80\xa8", "x"},         // U+3000, U+2028
      {"x\xe2\x80\x8b", "x\xe2\x80\x8b"},         // U+200B is not white space
      {"\xe4\xb8\xad ", "\xe4\xb8\xad"},             // a CJK character before the blank stays whole
      {"x\xff ", "x\xff"},                         // invalid byte: trimming stops there
      {" \t ", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(trim_unicode_whitespace_end(c.text), c.want) << escape_control(c.text);
}

}  // namespace
}  // namespace bw

namespace bw {
namespace {

TEST(Utf8Lossy, ReplacesEachIllFormedSubpart) {
  const std::string r = "\xEF\xBF\xBD";
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"plain", "plain"},
      {"h\xC3\xA9 \xE4\xB8\x96 \xF0\x9F\x98\x80", "h\xC3\xA9 \xE4\xB8\x96 \xF0\x9F\x98\x80"},
      {"a\xFF" "b", "a" + r + "b"},
      {"\xC0\xAF", r + r},               // overlong lead byte: each byte on its own
      {"\xE2\x82", r},                   // truncated at the end: one replacement
      {"\xE2\x82x", r + "x"},            // truncated before ASCII
      {"\xED\xA0\x80", r + r + r},       // surrogate: the second byte is already invalid
      {"\xF4\x90\x80\x80", r + r + r + r},  // above U+10FFFF
      {"\xF0\x9F\x98", r},
      {std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(utf8_lossy(in), want) << in;
    EXPECT_TRUE(is_valid_utf8(utf8_lossy(in)));
  }
}

}  // namespace
}  // namespace bw
