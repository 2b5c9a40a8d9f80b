#include "transport/hello_line.h"

#include <gtest/gtest.h>

#include "foundation/text.h"

namespace bw {
namespace {

using Res = std::pair<std::uint32_t, std::uint32_t>;

HelloLine hello(std::string id, OsKind os, std::uint16_t port, std::uint32_t w, std::uint32_t h, std::string name) {
  return HelloLine{std::move(id), std::move(name), w, h, port, os};
}

TEST(ParseHelloLine, AcceptedLines) {
  const std::string id64(64, 'i');
  const std::string name128(128, 'n');
  const std::string cjk_name = "\xe5\xb0\x8f\xe6\x98\x8e\xe7\x9a\x84 Mac";  // 小明的 Mac
  struct Case {
    std::string text;
    HelloLine want;
  };
  const Case cases[] = {
      {"BRWV/1 abc macos 24801 1920x1080 Studio", hello("abc", OsKind::Macos, 24801, 1920, 1080, "Studio")},
      {"BRWV/1 abc windows 24801 2560x1440 Work PC", hello("abc", OsKind::Windows, 24801, 2560, 1440, "Work PC")},
      {"BRWV/1 abc linux 1 0x0 x", hello("abc", OsKind::Linux, 1, 0, 0, "x")},
      // Trailing white space (line feed, blanks, CR, U+3000) is dropped.
      {"BRWV/1 abc macos 24801 1x2 Name\n", hello("abc", OsKind::Macos, 24801, 1, 2, "Name")},
      {"BRWV/1 abc macos 24801 1x2 Name  \r\n\t", hello("abc", OsKind::Macos, 24801, 1, 2, "Name")},
      {"BRWV/1 abc macos 24801 1x2 Name\xe3\x80\x80", hello("abc", OsKind::Macos, 24801, 1, 2, "Name")},
      // Ports: a leading '+', leading zeros and the largest u16.
      {"BRWV/1 abc macos +24801 1x2 N", hello("abc", OsKind::Macos, 24801, 1, 2, "N")},
      {"BRWV/1 abc macos 00080 1x2 N", hello("abc", OsKind::Macos, 80, 1, 2, "N")},
      {"BRWV/1 abc macos 65535 1x2 N", hello("abc", OsKind::Macos, 65535, 1, 2, "N")},
      // The name is the rest of the line, inner blanks kept as they are.
      {"BRWV/1 abc macos 24801 1x2 A  B   C", hello("abc", OsKind::Macos, 24801, 1, 2, "A  B   C")},
      // No screen size: the name starts at the fifth token and keeps every word.
      {"BRWV/1 abc macos 24801 Living Room Mac", hello("abc", OsKind::Macos, 24801, 0, 0, "Living Room Mac")},
      {"BRWV/1 abc macos 24801 Solo", hello("abc", OsKind::Macos, 24801, 0, 0, "Solo")},
      {"BRWV/1 abc macos 24801 Two  Blanks", hello("abc", OsKind::Macos, 24801, 0, 0, "Two  Blanks")},
      // Not a screen size, so the first word of the name.
      {"BRWV/1 abc macos 24801 1920x1080x2 Desk", hello("abc", OsKind::Macos, 24801, 0, 0, "1920x1080x2 Desk")},
      {"BRWV/1 abc macos 24801 1920x1080x2", hello("abc", OsKind::Macos, 24801, 0, 0, "1920x1080x2")},
      // An empty fifth token before a name: the name begins with the blank.
      {"BRWV/1 abc macos 24801  Bob", hello("abc", OsKind::Macos, 24801, 0, 0, " Bob")},
      // Limits are in bytes: 64-byte id, 128-byte name, multi-byte names.
      {"BRWV/1 " + id64 + " macos 24801 1x2 N", hello(id64, OsKind::Macos, 24801, 1, 2, "N")},
      {"BRWV/1 abc macos 24801 1x2 " + name128, hello("abc", OsKind::Macos, 24801, 1, 2, name128)},
      {"BRWV/1 abc macos 24801 3024x1964 " + cjk_name, hello("abc", OsKind::Macos, 24801, 3024, 1964, cjk_name)},
      // Names are data: control characters inside the name are kept.
      {"BRWV/1 abc macos 24801 1x2 a\x1b[2Jb", hello("abc", OsKind::Macos, 24801, 1, 2, "a\x1b[2Jb")},
  };
  for (const auto& c : cases) {
    const auto got = parse_hello_line(c.text);
    ASSERT_TRUE(got.has_value()) << escape_control(c.text);
    EXPECT_EQ(*got, c.want) << escape_control(c.text);
  }
}

TEST(ParseHelloLine, RefusedLines) {
  const std::string id65(65, 'i');
  const std::string name129(129, 'n');
  const std::string cjk_name129 = std::string(42, 'a') + [] {
    std::string s;
    for (int i = 0; i < 29; ++i) s += "\xe4\xb8\xad";  // 87 bytes of 3-byte characters
    return s;
  }();
  const std::string cases[] = {
      "",
      "BRWV/1",
      "BRWV/1 abc macos 24801",                   // no fifth token
      " BRWV/1 abc macos 24801 1x2 Name",         // leading blank
      "\tBRWV/1 abc macos 24801 1x2 Name",        // leading tab
      "BRWV/2 abc macos 24801 1x2 Name",          // version 2
      "brwv/1 abc macos 24801 1x2 Name",          // tag in lower case
      "BRWV/01 abc macos 24801 1x2 Name",
      "BRWV/1\tabc macos 24801 1x2 Name",         // tokens split at blanks only
      "BRWV/1  macos 24801 1x2 Name",             // empty id
      "BRWV/1 " + id65 + " macos 24801 1x2 Name", // 65-byte id
      "BRWV/1 abc MacOS 24801 1x2 Name",          // os is case-sensitive
      "BRWV/1 abc mac 24801 1x2 Name",
      "BRWV/1 abc  macos 24801 1x2 Name",         // two blanks: empty os token
      "BRWV/1 abc macos 0 1x2 Name",              // port 0
      "BRWV/1 abc macos 65536 1x2 Name",          // beyond u16
      "BRWV/1 abc macos 99999999999999999999 1x2 Name",
      "BRWV/1 abc macos -1 1x2 Name",
      "BRWV/1 abc macos + 1x2 Name",
      "BRWV/1 abc macos 24801a 1x2 Name",
      "BRWV/1 abc macos  1x2 Name",               // empty port
      "BRWV/1 abc macos 24801 1920x1080",         // screen size but no name
      "BRWV/1 abc macos 24801 1920x1080 ",        // ... also when the blank is trimmed away
      "BRWV/1 abc macos 24801 1x2 " + name129,    // 129-byte name
      "BRWV/1 abc macos 24801 " + name129,        // ... also without a screen size
      "BRWV/1 abc macos 24801 1x2 " + cjk_name129,
      "BRWV/1 abc macos 24801 1x2 Na\xffme",      // not UTF-8
      "BRWV/1 abc macos 24801 1x2 \xe4\xb8",      // a character cut off at the end
  };
  ASSERT_EQ(cjk_name129.size(), 129u);
  for (const auto& text : cases) EXPECT_EQ(parse_hello_line(text), std::nullopt) << escape_control(text);
}

TEST(ParseHelloLine, TakesDatagramBytes) {
  const std::string text = "BRWV/1 id-1 linux 24801 800x600 Box";
  const std::vector<std::uint8_t> bytes(text.begin(), text.end());
  EXPECT_EQ(parse_hello_line(std::span<const std::uint8_t>(bytes)), hello("id-1", OsKind::Linux, 24801, 800, 600, "Box"));
  // A zero byte is an ordinary character of the name, not an end.
  constexpr char raw[] = "BRWV/1 id-1 linux 24801 800x600 B\0x";
  const std::string with_nul(raw, sizeof raw - 1);
  EXPECT_EQ(parse_hello_line(with_nul)->name, std::string("B\0x", 3));
}

TEST(ParseResolutionToken, Cases) {
  struct Case {
    std::string_view text;
    std::optional<Res> want;
  };
  const Case cases[] = {
      {"1920x1080", Res{1920, 1080}},
      {"0x0", Res{0, 0}},
      {"+1x+2", Res{1, 2}},
      {"007x008", Res{7, 8}},
      {"4294967295x4294967295", Res{4294967295u, 4294967295u}},
      {"4294967296x1", std::nullopt},
      {"1x4294967296", std::nullopt},
      {"x1080", std::nullopt},
      {"1920x", std::nullopt},
      {"1920", std::nullopt},
      {"", std::nullopt},
      {"x", std::nullopt},
      {"1920X1080", std::nullopt},
      {"1920x1080x2", std::nullopt},
      {"-1x2", std::nullopt},
      {"++1x2", std::nullopt},
      {"+x2", std::nullopt},
      {" 1x2", std::nullopt},
      {"1x2 ", std::nullopt},
      {"1.5x2", std::nullopt},
      {"\xef\xbc\x91x2", std::nullopt},  // a full-width digit is not a digit
  };
  for (const auto& c : cases) EXPECT_EQ(parse_resolution_token(c.text), c.want) << c.text;
}

TEST(FormatHelloLine, WritesTheLineThatParsesBack) {
  const auto line = format_hello_line("0f3a", "macos", 24801, 3024, 1964, "Ada's MacBook Pro");
  EXPECT_EQ(line, "BRWV/1 0f3a macos 24801 3024x1964 Ada's MacBook Pro");
  EXPECT_EQ(parse_hello_line(line), hello("0f3a", OsKind::Macos, 24801, 3024, 1964, "Ada's MacBook Pro"));

  // An unknown screen size is still written, as 0x0, and a receiver reads 0 x 0.
  EXPECT_EQ(parse_hello_line(format_hello_line("id", "linux", 24801, 0, 0, "N")),
            hello("id", OsKind::Linux, 24801, 0, 0, "N"));
  // An empty name makes a line that nobody accepts.
  EXPECT_EQ(parse_hello_line(format_hello_line("id", "linux", 24801, 1, 1, "")), std::nullopt);
}

}  // namespace
}  // namespace bw
