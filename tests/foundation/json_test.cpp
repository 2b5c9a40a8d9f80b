#include "foundation/json.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>

namespace bw {
namespace {

struct ErrorCase {
  std::string input;
  std::string error;
};

TEST(JsonParse, ErrorTextsAndPositions) {
  // Offsets count from the start of the input, past any whitespace: in "  [#]" the '#' sits at
  // byte 3. Number, string and end-of-input errors carry no offset.
  const ErrorCase cases[] = {
      {"", "unexpected end of input"},
      {" \t\n\f\r", "unexpected end of input"},
      {"[", "unexpected end of input"},
      {"[1,", "unexpected end of input"},
      {"{\"a\":", "unexpected end of input"},
      {"[1,]", "invalid value at byte 3"},
      {"}", "invalid value at byte 0"},
      {"  [#]", "invalid value at byte 3"},
      {"-", "invalid number"},
      {"+", "invalid number"},
      {".", "invalid number"},
      {"[1-2]", "invalid number"},
      {"1.2.3", "invalid number"},
      {"1e", "invalid number"},
      {"1e+", "invalid number"},
      {"--1", "invalid number"},
      {"tru", "invalid literal at byte 0"},
      {"[true, nul]", "invalid literal at byte 7"},
      {"fals", "invalid literal at byte 0"},
      {"[truex]", "expected ',' or ']' at byte 5"},
      {"[1", "expected ',' or ']' at byte 2"},
      {"[1 2]", "expected ',' or ']' at byte 3"},
      {"[[1] }", "expected ',' or ']' at byte 5"},
      {"{\"a\":1", "expected ',' or '}' at byte 6"},
      {"{\"a\":1 \"b\":2}", "expected ',' or '}' at byte 7"},
      {"{\"a\":1]", "expected ',' or '}' at byte 6"},
      {"{\"a\" 1}", "expected ':' at byte 5"},
      {"{\"a\"", "expected ':' at byte 4"},
      {"{\"a\":1,}", "expected string at byte 7"},
      {"{\"a\":1, }", "expected string at byte 8"},
      {"{1:2}", "expected string at byte 1"},
      {"{", "expected string at byte 1"},
      {"\"abc", "unterminated string"},
      {"\"abc\\\"", "unterminated string"},
      {"\"abc\\", "unterminated string"},
      {"{\"a", "unterminated string"},
      {"\"\\x\"", "invalid escape"},
      {"\"ok\\'\"", "invalid escape"},
      {"\"\\\xC3\xA9\"", "invalid escape"},
      {"\"\\u12g4\"", "bad \\u escape"},
      {"\"\\u\"", "bad \\u escape"},
      {"\"\\u+\"", "bad \\u escape"},
      {"\"\\u-123\"", "bad \\u escape"},
      {"\"\\u++12\"", "bad \\u escape"},
      {"\"\\u12\\n\"", "bad \\u escape"},
      {"\"\\u00\xC3\xA9\"", "bad \\u escape"},
      {"truex", "trailing characters at byte 4"},
      {"1 2", "trailing characters at byte 2"},
      {"{} ]", "trailing characters at byte 3"},
      {"\"a\"\"b\"", "trailing characters at byte 3"},
  };
  // The ASSERT stops the loop at the first input that parses, so error() is never read from a
  // successful result.
  for (const auto& c : cases) {
    const auto r = json_parse(c.input);
    ASSERT_FALSE(r.has_value()) << "input: " << c.input;
    EXPECT_EQ(r.error(), c.error) << "input: " << c.input;
  }
}

TEST(JsonParse, RefusesNestingDeeperThanTheLimitWithoutExhaustingTheStack) {
  // The error at byte 512 shows that the 513th opening bracket is refused as it is opened, with no
  // more of the 100000 bytes read.
  const auto arrays = json_parse(std::string(100000, '['));
  ASSERT_FALSE(arrays.has_value());
  EXPECT_EQ(arrays.error(), "nesting too deep at byte 512");

  std::string objects;
  // Each level is the 6-byte prefix {"k": , so the 513th object starts at byte 512 * 6 = 3072.
  for (int i = 0; i < 100000; ++i) objects += "{\"k\": ";
  const auto obj = json_parse(objects);
  ASSERT_FALSE(obj.has_value());
  EXPECT_EQ(obj.error(), "nesting too deep at byte " + std::to_string(512 * 6));

  // Exactly the limit is accepted, one more is not (even an empty container).
  const std::string at_limit = std::string(JSON_MAX_DEPTH, '[') + std::string(JSON_MAX_DEPTH, ']');
  const auto ok = json_parse(at_limit);
  ASSERT_TRUE(ok.has_value()) << ok.error();
  const JsonValue* level = &*ok;
  // Walks down the nested single-element arrays to the innermost one, which must be empty.
  for (std::size_t d = 1; d < JSON_MAX_DEPTH; ++d) {
    ASSERT_TRUE(level->is_array() && level->if_array()->size() == 1u) << "depth " << d;
    level = &level->if_array()->front();
  }
  EXPECT_EQ(*level, JsonValue::array());
  // The object opening at byte 512 would be one level past the limit, so even an empty one is
  // refused.
  const auto deeper = json_parse(std::string(JSON_MAX_DEPTH, '[') + "{}" + std::string(JSON_MAX_DEPTH, ']'));
  ASSERT_FALSE(deeper.has_value());
  EXPECT_EQ(deeper.error(), "nesting too deep at byte 512");
}

struct NumberCase {
  std::string input;
  double value;
};

TEST(JsonParse, NumbersInTheirAcceptedShapes) {
  // Accepted beyond strict JSON: a leading '+', leading zeros, and a bare leading or trailing '.'.
  // Underflow gives 0 and overflow gives infinity instead of an error.
  const NumberCase cases[] = {
      {"0", 0},       {"+1", 1},         {"007", 7},          {"1.", 1},       {".5", 0.5},
      {"-.5", -0.5},  {"1e3", 1000},     {"1E+3", 1000},      {"25e-1", 2.5},  {"1.e2", 100},
      {"-12.75", -12.75}, {"0.1", 0.1},  {"1e-400", 0},       {"123456789012345678901234567890", 1.2345678901234568e29},
  };
  for (const auto& c : cases) {
    const auto r = json_parse(c.input);
    ASSERT_TRUE(r.has_value()) << c.input << ": " << r.error();
    ASSERT_TRUE(r->is_number()) << c.input;
    EXPECT_EQ(*r->if_number(), c.value) << c.input;
  }
  const auto inf = json_parse("1e400");
  ASSERT_TRUE(inf.has_value());
  EXPECT_EQ(*inf->if_number(), std::numeric_limits<double>::infinity());
  const auto ninf = json_parse("[-1e99999999999999999999]");
  ASSERT_TRUE(ninf.has_value());
  EXPECT_EQ(*(*ninf->if_array())[0].if_number(), -std::numeric_limits<double>::infinity());
  // -1e-400 underflows to negative zero, which compares equal to 0.0, so signbit is needed to see
  // the sign.
  const auto nzero = json_parse("-1e-400");
  ASSERT_TRUE(nzero.has_value());
  EXPECT_EQ(*nzero->if_number(), 0.0);
  EXPECT_TRUE(std::signbit(*nzero->if_number()));
}

TEST(JsonParse, StringsEscapesAndRawBytes) {
  struct Case {
    std::string input;
    std::string text;
  };
  const Case cases[] = {
      {R"("plain")", "plain"},
      {"\"raw\ttab\x01 and \x7f kept\"", "raw\ttab\x01 and \x7f kept"},
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {R"("\u0041\u00e9\u4E2D")", "A\xC3\xA9\xE4\xB8\xAD"},
      {R"("\u0000")", std::string(1, '\0')},
      // Surrogates, even as a proper pair, each become U+FFFD.
      {R"("\ud83d\ude00")", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      // Fewer than four digits at the very end of the body; one leading '+'.
      {R"("x\u41")", "xA"},
      {R"("\u+41")", "A"},
      {R"("\u+0041")", "\x04" "1"},
      {"\"\xE4\xB8\xAD\xE6\x96\x87\"", "\xE4\xB8\xAD\xE6\x96\x87"},
  };
  for (const auto& c : cases) {
    const auto r = json_parse(c.input);
    ASSERT_TRUE(r.has_value()) << c.input << ": " << r.error();
    ASSERT_TRUE(r->is_string()) << c.input;
    EXPECT_EQ(*r->if_string(), c.text) << c.input;
  }
}

TEST(JsonParse, DocumentWithWhitespaceLiteralsAndDuplicateKeys) {
  // A form feed counts as whitespace. The repeated key "a" keeps both members in source order, and
  // json_get returns the first.
  const auto r = json_parse("\f { \"a\" : 1 ,\r\n\t\"b\":[true,false,null, {}], \"a\": \"second\" } \f");
  ASSERT_TRUE(r.has_value()) << r.error();
  ASSERT_TRUE(r->is_object());
  ASSERT_EQ(r->if_object()->size(), 3u);
  ASSERT_NE(json_get(*r, "a"), nullptr);
  EXPECT_EQ(*json_get(*r, "a"), JsonValue(1));
  const JsonValue expected_b(JsonValue::Array{true, false, nullptr, JsonValue::object()});
  EXPECT_EQ(*json_get(*r, "b"), expected_b);
  // The indented writer keeps all three members, the duplicate included, in source order.
  EXPECT_EQ(json_to_text(*r), "{\n  \"a\": 1,\n  \"b\": [\n    true,\n    false,\n    null,\n    {}\n  ],\n  \"a\": \"second\"\n}");
}

TEST(JsonAccessors, LookupsTakeTheFirstStringMemberOnly) {
  JsonValue obj = JsonValue::object();
  // add returns the object so calls chain; the second "name" is kept as a separate member.
  obj.add("name", "first").add("name", "second").add("count", 3).add("nothing", nullptr);
  EXPECT_EQ(json_read_string_or(obj, "name", "dflt"), "first");
  // A member of the wrong type counts as absent, and the default is returned.
  EXPECT_EQ(json_read_string_or(obj, "count", "dflt"), "dflt");
  EXPECT_EQ(json_read_string_or(obj, "missing", "dflt"), "dflt");
  EXPECT_EQ(json_opt_string(obj, "name"), std::optional<std::string>("first"));
  // json_opt_string treats a null member like a missing one.
  EXPECT_EQ(json_opt_string(obj, "nothing"), std::nullopt);
  EXPECT_EQ(json_opt_string(obj, "Name"), std::nullopt);  // byte for byte
  // Not an object: nothing is found.
  const JsonValue arr(JsonValue::Array{"name"});
  EXPECT_EQ(json_get(arr, "name"), nullptr);
  EXPECT_EQ(json_read_string_or(JsonValue("x"), "name", "d"), "d");
}

TEST(JsonWrite, NumbersInPlainPositionalNotation) {
  struct Case {
    double value;
    std::string text;
  };
  // Numbers never use exponent notation: 1.5e-7 and 5e-324 are written out with all their zeros.
  // The significant digits read back to the same double and are padded with zeros, so
  // 1.2345678901234567e20 becomes 123456789012345670000. -0.0 is written as "0".
  const Case cases[] = {
      {3.0, "3"},
      {-0.0, "0"},
      {0.0, "0"},
      {-7, "-7"},
      {0.5, "0.5"},
      {-2.25, "-2.25"},
      {0.1, "0.1"},
      {1.5e-7, "0.00000015"},
      {999999999999999.0, "999999999999999"},
      {1e15, "1000000000000000"},
      {-1e15, "-1000000000000000"},
      {123456789012345.6, "123456789012345.6"},
      {1e21, "1000000000000000000000"},
      {1.2345678901234567e20, "123456789012345670000"},
      {4294967295.0, "4294967295"},
      {1e300, "1" + std::string(300, '0')},
      {5e-324, "0." + std::string(323, '0') + "5"},
      {-1.7976931348623157e308, "-17976931348623157" + std::string(292, '0')},
      // No JSON spelling: infinities as literals beyond the range, NaN as null.
      {std::numeric_limits<double>::infinity(), "1e999"},
      {-std::numeric_limits<double>::infinity(), "-1e999"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json_to_text(JsonValue(c.value)), c.text) << c.value;
  }
}

TEST(JsonWrite, StringEscaping) {
  struct Case {
    std::string text;
    std::string json;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"tab\tlf\ncr\r", R"("tab\tlf\ncr\r")"},
      {"quote\" backslash\\ slash/", R"("quote\" backslash\\ slash/")"},
      {std::string("\x00\x01\x08\x0c\x1f", 5), R"("\u0000\u0001\u0008\u000c\u001f")"},
      {"del\x7f \xE4\xB8\xAD\xE6\x96\x87 \xF0\x9F\x98\x80", "\"del\x7f \xE4\xB8\xAD\xE6\x96\x87 \xF0\x9F\x98\x80\""},
  };
  for (const auto& c : cases) {
    std::string out = "prefix:";
    // json_write_string appends to the buffer rather than replacing it, as the kept "prefix:"
    // shows.
    json_write_string(c.text, out);
    EXPECT_EQ(out, "prefix:" + c.json);
  }
}

TEST(JsonWrite, NestedDocumentLayout) {
  JsonValue inner = JsonValue::object();
  inner.add("x", 1.5).add("list", JsonValue::Array{1, "two", JsonValue::Array{}}).add("empty", JsonValue::object());
  JsonValue doc = JsonValue::object();
  doc.add("name", "desk").add("tags", JsonValue::array()).add("inner", inner).add("ok", true).add("none", nullptr);
  EXPECT_EQ(json_to_text(doc),
            "{\n"
            "  \"name\": \"desk\",\n"
            "  \"tags\": [],\n"
            "  \"inner\": {\n"
            "    \"x\": 1.5,\n"
            "    \"list\": [\n"
            "      1,\n"
            "      \"two\",\n"
            "      []\n"
            "    ],\n"
            "    \"empty\": {}\n"
            "  },\n"
            "  \"ok\": true,\n"
            "  \"none\": null\n"
            "}");
  // The depth is the indentation of the line the value starts on.
  std::string out;
  // At depth 2 the element is indented 6 spaces and the closing bracket 4. The opening bracket
  // gets no indent because it continues the current line.
  json_write(JsonValue(JsonValue::Array{1}), 2, out);
  EXPECT_EQ(out, "[\n      1\n    ]");
  EXPECT_EQ(json_indent(0), "");
  EXPECT_EQ(json_indent(3), "      ");
  EXPECT_EQ(json_to_text(JsonValue()), "null");
}

TEST(JsonRoundTrip, WrittenDocumentsReadBackEqual) {
  JsonValue doc = JsonValue::object();
  doc.add("text", std::string("ctl\x01\t\"\\ \xE4\xB8\xAD", 10))
      .add("nums", JsonValue::Array{0.1, -3, 1e15, 1.5e-7, 2.5e300, 5e-324, 123.456})
      .add("dup", 1)
      .add("dup", 2)
      .add("nest", JsonValue::Array{JsonValue::object(), JsonValue::Array{nullptr, false}});
  // The document holds duplicate keys, escaped bytes and extreme numbers; equality after the
  // reparse shows that all of them survive a write.
  const auto back = json_parse(json_to_text(doc));
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(*back, doc);

  // Random finite doubles read back bit for bit; infinities read back too.
  std::mt19937_64 rng(12345);
  for (int i = 0; i < 20000; ++i) {
    // Random 64-bit patterns reach subnormals and extreme exponents. Non-finite patterns are
    // skipped here and checked after the loop.
    const double d = std::bit_cast<double>(rng());
    if (!std::isfinite(d)) continue;
    const std::string text = json_to_text(JsonValue(d));
    ASSERT_EQ(text.find_first_of("eE"), std::string::npos) << text;
    const auto r = json_parse(text);
    ASSERT_TRUE(r.has_value()) << text << ": " << r.error();
    const double got = *r->if_number();
    // Zero is compared by value, because -0.0 is written as "0" and reads back as positive zero.
    if (d == 0) {
      EXPECT_EQ(got, 0.0);
    } else {
      EXPECT_EQ(std::bit_cast<std::uint64_t>(got), std::bit_cast<std::uint64_t>(d)) << text;
    }
  }
  for (const double inf : {std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()}) {
    const auto r = json_parse(json_to_text(JsonValue(inf)));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r->if_number(), inf);
  }
}

TEST(JsonValueApi, PushAndAddBuildFromNullAndCopiesAreDeep) {
  JsonValue arr;
  // push on a null value turns it into an array first, just as add turns it into an object.
  arr.push(1).push("a");
  ASSERT_TRUE(arr.is_array());
  EXPECT_EQ(arr.if_array()->size(), 2u);
  JsonValue obj;
  obj.add("k", arr);
  JsonValue copy = obj;
  (*copy.if_object())[0].second.push(3);
  EXPECT_EQ(json_get(obj, "k")->if_array()->size(), 2u);
  EXPECT_EQ(json_get(copy, "k")->if_array()->size(), 3u);
  EXPECT_EQ(json_error("fixed text"), "fixed text");
  // A run of bytes, not a C string: an inner NUL is kept.
  EXPECT_EQ(owned_string(std::string_view("a\0b", 3)), std::string("a\0b", 3));
}

TEST(JsonWriteCompact, NoWhiteSpaceAndMembersInByteOrderAtEveryDepth) {
  const auto doc = json_parse(R"({"type":"signal","to_device":"d 2","payload":{"z":[1, {"b":null,"a":true}],"A":-0.5,"é":"x","a":"\n"}})");
  ASSERT_TRUE(doc);
  // Upper case sorts before lower case, and the UTF-8 lead byte of é (0xC3)
  // after every ASCII byte: the order is by unsigned bytes.
  EXPECT_EQ(json_to_compact_text(*doc),
            R"({"payload":{"A":-0.5,"a":"\n","z":[1,{"a":true,"b":null}],"é":"x"},"to_device":"d 2","type":"signal"})");
  // Names with a common prefix, and a repeated name keeping its order.
  JsonValue o = JsonValue::object();
  o.add("ab", 2);
  o.add("a", "first");
  o.add("a", "second");
  // The sort is stable, so the two "a" members keep their insertion order, and "a" sorts before
  // "ab" because a prefix comes first.
  EXPECT_EQ(json_to_compact_text(o), R"({"a":"first","a":"second","ab":2})");
  // The value itself is not reordered.
  EXPECT_EQ(o.if_object()->front().first, "ab");
}

TEST(JsonWriteCompact, ScalarsAndEmptyContainersAsTheIndentedWriterSpellsThem) {
  for (const JsonValue& v : {JsonValue(), JsonValue(false), JsonValue(1e21), JsonValue(0.1), JsonValue("q\"\x01"),
                             JsonValue::array(), JsonValue::object()}) {
    EXPECT_EQ(json_to_compact_text(v), json_to_text(v));
  }
  // Empty containers survive a compact write and a reparse as "[]" and "{}" at every depth.
  const auto back = json_parse(json_to_compact_text(*json_parse(R"([[],{},[{"k":[]}]])")));
  ASSERT_TRUE(back);
  EXPECT_EQ(json_to_compact_text(*back), R"([[],{},[{"k":[]}]])");
}

}  // namespace
}  // namespace bw
