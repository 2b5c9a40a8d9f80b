// The screen frames' run-length code: the documented examples, the decoder's
// refusals, and round trips over random and structured data.
#include "engine/screen/rle_codec.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "screen_reference.h"

namespace bw {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes text_bytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(RleCodec, DocumentedExamplesEncodeAndDecodeBack) {
  const std::uint8_t x = 0x5a;
  struct Case {
    Bytes input, code;
  };
  const std::vector<Case> cases = {
      {text_bytes("aaab"), cat({{130}, text_bytes("a"), {0}, text_bytes("b")})},
      {text_bytes("abc"), cat({{2}, text_bytes("abc")})},
      {Bytes(200, x), {255, x, 199, x}},
      {text_bytes("aabccc"), cat({{2}, text_bytes("aab"), {130}, text_bytes("c")})},
      {{x}, {0, x}},
      {{}, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(rle_encode(c.input), c.code) << std::string(c.input.begin(), c.input.end());
    auto back = rle_decode(c.code, c.input.size());
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, c.input);
  }
}

TEST(RleCodec, LongLiteralsSplitAt128AndRunsLeaveTheirTail) {
  Bytes distinct(300);
  for (std::size_t i = 0; i < distinct.size(); ++i) distinct[i] = static_cast<std::uint8_t>(i * 7 % 251);
  const Bytes code = rle_encode(distinct);
  // Three literals: 128, 128 and 44 bytes.
  ASSERT_EQ(code.size(), 303u);
  EXPECT_EQ(code[0], 127);
  EXPECT_EQ(code[129], 127);
  EXPECT_EQ(code[258], 43);
  // 130 equal bytes: a run of 128 and a literal of the last two.
  EXPECT_EQ(rle_encode(Bytes(130, 9)), (Bytes{255, 9, 1, 9, 9}));
  // A run of 3 right at the end after a literal.
  EXPECT_EQ(rle_encode(text_bytes("xyzzz")), cat({{1}, text_bytes("xy"), {130}, text_bytes("z")}));
}

TEST(RleCodec, DecoderRefusesBadCodes) {
  const std::uint8_t x = 1;
  struct Case {
    Bytes code;
    std::size_t expected;
    const char* why;
  };
  const std::vector<Case> cases = {
      {{200, x}, 80, "73 bytes, not 80"},
      {cat({{5}, text_bytes("ab")}), 6, "literal runs past the end"},
      {{140}, 13, "run without its byte"},
      {{255, x}, 127, "one packet overshoots"},
      {{255, x, 255, x}, 200, "more than expected"},
      {{0, x}, 2, "fewer than expected"},
      {{}, 1, "nothing for one byte"},
  };
  for (const Case& c : cases) EXPECT_FALSE(rle_decode(c.code, c.expected).has_value()) << c.why;
  // Runs of 1 and 2 (control 128 and 129) are accepted though never written.
  auto short_runs = rle_decode(Bytes{128, 7, 129, 8}, 3);
  ASSERT_TRUE(short_runs.has_value());
  EXPECT_EQ(*short_runs, (Bytes{7, 8, 8}));
}

TEST(RleCodec, RoundTripsRandomAndStructuredData) {
  std::mt19937 rng(1234);
  for (int round = 0; round < 300; ++round) {
    const std::size_t n = rng() % 2000;
    Bytes data(n);
    const int style = round % 4;
    for (std::size_t i = 0; i < n; ++i) {
      if (style == 0) {
        data[i] = static_cast<std::uint8_t>(rng());  // noise
      } else if (style == 1) {
        data[i] = static_cast<std::uint8_t>(rng() % (round % 2 ? 2 : 3));  // short runs of few values
      } else if (style == 2) {
        data[i] = static_cast<std::uint8_t>((i / (1 + rng() % 300)) & 1 ? 0xff : 0);  // long runs
      } else {
        // RGBA pixels from a small palette of greys and colours, in stretches.
        static const std::uint8_t palette[4][4] = {{240, 240, 240, 255}, {40, 40, 40, 255}, {60, 120, 180, 255}, {255, 255, 255, 255}};
        const std::size_t pixel = i / 4;
        data[i] = palette[(pixel / (1 + (pixel * 7919) % 13)) % 4][i % 4];
        if (rng() % 97 == 0) data[i] ^= 1;
      }
    }
    // The real encoder scans many bytes at a time and must give the very
    // same packets as the plain one.
    const Bytes code = rle_encode(data);
    ASSERT_EQ(code, test::reference_encode(data)) << "round " << round;
    EXPECT_EQ(rle_encoded_size_at_most(data, code.size()), std::optional<std::size_t>(code.size()));
    if (!code.empty()) {
      EXPECT_EQ(rle_encoded_size_at_most(data, code.size() - 1), std::nullopt);
    }
    auto back = rle_decode(code, n);
    ASSERT_TRUE(back.has_value()) << "round " << round;
    ASSERT_EQ(*back, data) << "round " << round;
    // The encoder never writes runs shorter than 3 nor empty packets.
    for (std::size_t i = 0; i < code.size();) {
      if (code[i] >= 128) {
        ASSERT_GE(code[i], 130);
        i += 2;
      } else {
        i += code[i] + 2u;
      }
    }
  }
}

}  // namespace
}  // namespace bw
