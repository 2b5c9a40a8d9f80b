/*
 * Checks the SHA-256 code in foundation/sha256 against the fixed vectors in fips_vectors and
 * against OpenSSL's SHA256. A parameterized suite runs the portable and the accelerated block
 * functions through digest_with, which pads messages by hand, so each function is tested on its
 * own. The accelerated case is skipped when sha256_accelerated_available reports false. The other
 * tests cover the context API: sha256_digest, piecewise sha256_update with sha256_finalize,
 * padding boundaries, the single-block sha256_compress and sha256_matches. Each random test seeds
 * its own mt19937_64 with a fixed value, so a failure repeats on every run.
 */
#include "foundation/sha256.h"

#include <openssl/sha.h>

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "foundation/text.h"

namespace bw {
namespace {

using Bytes = std::vector<std::uint8_t>;
using BlocksFn = void (*)(Sha256State&, const std::uint8_t*, std::size_t);

// Digests are compared as hex strings so that a failed check prints readable values rather than
// raw arrays.
std::string hex(const Digest& d) { return hex_encode(d.data(), d.size()); }

// Reinterprets the characters as bytes without copying, so the span is only valid while the
// string's storage lives.
std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

Bytes random_bytes(std::size_t n, std::mt19937_64& rng) {
  Bytes out(n);
  // Only the low 8 bits of each 64-bit draw are kept. Inputs depend on the seed and on the order
  // of draws, so an extra draw earlier in a test changes every later input.
  for (auto& b : out) b = static_cast<std::uint8_t>(rng());
  return out;
}

Digest openssl_digest(std::span<const std::uint8_t> bytes) {
  Digest d;
  SHA256(bytes.data(), bytes.size(), d.data());
  return d;
}

// The message padded by hand (0x80, zeros, 64-bit big-endian bit length) and
// run through one block function alone, so each implementation is checked on
// whole messages without the dispatch choosing for it.
Digest digest_with(BlocksFn blocks_fn, std::span<const std::uint8_t> msg, std::size_t* block_count = nullptr) {
  // Example: a 3-byte message gets 0x80 at index 3 and zeros up to size 56. The 8 length bytes for
  // 24 bits then follow, giving one 64-byte block.
  Bytes padded(msg.begin(), msg.end());
  padded.push_back(0x80);
  while (padded.size() % 64 != 56) padded.push_back(0);
  const std::uint64_t bits = static_cast<std::uint64_t>(msg.size()) * 8;
  // Big-endian: i = 7 shifts by 56, so the most significant byte of the bit count is written
  // first.
  for (int i = 7; i >= 0; --i) padded.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
  if (block_count) *block_count = padded.size() / 64;

  // Starts from whatever state a default Sha256Context holds, so these digests match OpenSSL only
  // if that default is the SHA-256 initial state.
  Sha256State state = Sha256Context{}.state;
  blocks_fn(state, padded.data(), padded.size() / 64);
  Digest out;
  // Writes the eight 32-bit words big-endian: the top byte of word i goes to out[4*i].
  for (int i = 0; i < 8; ++i)
    for (int k = 0; k < 4; ++k) out[4 * i + k] = static_cast<std::uint8_t>(state[i] >> (24 - 8 * k));
  return out;
}

// One parameter: the label used in test names, the block function, and whether that function needs
// CPU support.
struct Impl {
  const char* name;
  BlocksFn fn;
  bool accelerated;
};

// Lets gtest print the parameter by its name instead of dumping the struct's bytes.
void PrintTo(const Impl& impl, std::ostream* os) { *os << impl.name; }

class Sha256Impl : public ::testing::TestWithParam<Impl> {
 protected:
  void SetUp() override {
    if (GetParam().accelerated && !sha256_accelerated_available())
      GTEST_SKIP() << "this CPU has no SHA instructions";
  }
};

// The name generator turns the label into the test-name suffix, for example FipsVectors/portable.
INSTANTIATE_TEST_SUITE_P(Paths, Sha256Impl,
                         ::testing::Values(Impl{"portable", &sha256_compress_blocks_portable, false},
                                           Impl{"accelerated", &sha256_compress_blocks_accelerated, true}),
                         [](const auto& info) { return std::string(info.param.name); });

struct Vector {
  std::string message;
  const char* digest;
};

const std::vector<Vector>& fips_vectors() {
  // Built once on first call, so the million-byte string is allocated a single time for both
  // suites that use it.
  static const std::vector<Vector> vectors = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopq"
       "rstu",
       "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  return vectors;
}

TEST_P(Sha256Impl, FipsVectors) {
  for (const auto& v : fips_vectors())
    EXPECT_EQ(hex(digest_with(GetParam().fn, as_bytes(v.message))), v.digest) << "length " << v.message.size();
}

// Random starting states and runs of many blocks, at an odd address: catches a
// wrong state layout or a block stride that the initial state alone might hide.
TEST_P(Sha256Impl, MatchesPortableOnRandomStatesAndBlockRuns) {
  std::mt19937_64 rng(7);
  for (const std::size_t count : {1u, 2u, 3u, 17u}) {
    // One spare byte in front means blocks starts at an odd address.
    const Bytes storage = random_bytes(64 * count + 1, rng);
    const std::uint8_t* blocks = storage.data() + 1;
    Sha256State start;
    for (auto& word : start) word = static_cast<std::uint32_t>(rng());

    Sha256State want = start;
    // The reference feeds the portable function one block per call. A run of count blocks must
    // therefore chain state exactly as separate single-block calls do.
    for (std::size_t i = 0; i < count; ++i) sha256_compress_blocks_portable(want, blocks + 64 * i, 1);
    Sha256State got = start;
    GetParam().fn(got, blocks, count);
    EXPECT_EQ(got, want) << count << " blocks";
  }
}

TEST_P(Sha256Impl, AgreesWithOpenSslOnRandomInputs) {
  std::mt19937_64 rng(1234);
  std::vector<std::size_t> lengths;
  // Every length from 0 to 300 hits each remainder mod 64, including the 55/56 padding edge,
  // several times. The extra lengths cross page-sized and mebibyte sizes.
  for (std::size_t n = 0; n <= 300; ++n) lengths.push_back(n);
  for (const std::size_t n : {1000u, 4095u, 4096u, 65536u + 7u, (1u << 20) + 3u}) lengths.push_back(n);
  for (const std::size_t n : lengths) {
    const Bytes msg = random_bytes(n, rng);
    // ASSERT stops at the first mismatch, so a broken function reports one length instead of
    // hundreds.
    ASSERT_EQ(hex(digest_with(GetParam().fn, msg)), hex(openssl_digest(msg))) << "length " << n;
  }
}

TEST(Sha256Digest, FipsVectors) {
  for (const auto& v : fips_vectors()) {
    // Covers both the text overload and the byte-span overload of sha256_digest.
    EXPECT_EQ(hex(sha256_digest(v.message)), v.digest) << "length " << v.message.size();
    EXPECT_EQ(hex(sha256_digest(as_bytes(v.message))), v.digest) << "length " << v.message.size();
  }
}

// Whatever the dispatch chose, the context API against OpenSSL, on random
// inputs fed whole and at an unaligned address.
TEST(Sha256Digest, AgreesWithOpenSslOnRandomInputs) {
  std::mt19937_64 rng(99);
  for (std::size_t n = 0; n <= 300; ++n) {
    const Bytes storage = random_bytes(n + 3, rng);
    // Starting 3 bytes into the storage makes the input unaligned.
    const std::span<const std::uint8_t> msg(storage.data() + 3, n);
    ASSERT_EQ(hex(sha256_digest(msg)), hex(openssl_digest(msg))) << "length " << n;
  }
  for (const std::size_t n : {8191u, 100000u, (1u << 20) + 1u}) {
    const Bytes msg = random_bytes(n, rng);
    EXPECT_EQ(hex(sha256_digest(msg)), hex(openssl_digest(msg))) << "length " << n;
  }
}

// Feeding in pieces goes through every branch of sha256_update: topping up a
// partly filled buffer, whole blocks straight from the input, keeping a tail.
TEST(Sha256Update, PiecesGiveTheSameDigestAsOneCall) {
  std::mt19937_64 rng(5);
  for (const std::size_t n : {0u, 1u, 63u, 64u, 65u, 127u, 128u, 129u, 1000u, 4099u}) {
    const Bytes msg = random_bytes(n, rng);
    const Digest whole = sha256_digest(msg);
    // Piece 1 always tops up the buffer, and 64 passes whole blocks straight through. Pieces of 63
    // and 65 shift the buffer fill by one byte on each call.
    for (const std::size_t piece : {1u, 63u, 64u, 65u}) {
      Sha256Context ctx;
      for (std::size_t at = 0; at < n; at += piece) {
        // min trims the last piece: for n = 65 and piece = 64, the second piece is 1 byte.
        sha256_update(ctx, std::span<const std::uint8_t>(msg).subspan(at, std::min(piece, n - at)));
        sha256_update(ctx, std::span<const std::uint8_t>{});  // an empty piece changes nothing
      }
      EXPECT_EQ(ctx.total, n);
      EXPECT_EQ(hex(sha256_finalize(ctx)), hex(whole)) << "length " << n << " in pieces of " << piece;
    }
    // Random piece sizes, mixing the span and the text forms.
    Sha256Context ctx;
    for (std::size_t at = 0; at < n;) {
      // take can be 0 when the draw is a multiple of 150. That feeds an empty span, and the loop
      // simply draws again.
      const std::size_t take = std::min<std::size_t>(rng() % 150, n - at);
      if (take % 2)
        sha256_update(ctx, std::string_view(reinterpret_cast<const char*>(msg.data() + at), take));
      else
        sha256_update(ctx, std::span<const std::uint8_t>(msg.data() + at, take));
      at += take;
    }
    EXPECT_EQ(hex(sha256_finalize(ctx)), hex(whole)) << "length " << n << " in random pieces";
  }
}

// 55 bytes leave room for the 0x80 byte and the length in one block; 56 do
// not, and 64 fill a block on their own, so both take a second one.
TEST(Sha256Finalize, PaddingBoundaries) {
  struct Case {
    std::size_t length;
    std::size_t blocks;
  };
  // Example: 56 bytes plus 0x80 make 57, which is past 56. Zeros then run to 120 and the length
  // makes 128, so two blocks. For 120 bytes the zeros run to 184 and the total is 192, so three
  // blocks.
  const Case cases[] = {{0, 1}, {55, 1}, {56, 2}, {63, 2}, {64, 2}, {119, 2}, {120, 3}, {128, 3}};
  std::mt19937_64 rng(11);
  for (const auto& c : cases) {
    const Bytes msg = random_bytes(c.length, rng);
    std::size_t blocks = 0;
    const Digest by_hand = digest_with(&sha256_compress_blocks_portable, msg, &blocks);
    EXPECT_EQ(blocks, c.blocks) << "length " << c.length;
    EXPECT_EQ(hex(by_hand), hex(openssl_digest(msg))) << "length " << c.length;
    // Ties the context API to the hand-padded result at exactly these boundary lengths.
    EXPECT_EQ(hex(sha256_digest(msg)), hex(by_hand)) << "length " << c.length;
  }
}

TEST(Sha256Compress, OneBlockIsTheSameAsTheBlockRun) {
  std::mt19937_64 rng(3);
  const Bytes block = random_bytes(64, rng);
  Sha256State one = Sha256Context{}.state;
  Sha256State run = one;
  sha256_compress(one, block.data());
  sha256_compress_blocks_portable(run, block.data(), 1);
  EXPECT_EQ(one, run);
  // Without this, a pair of functions that both left the state untouched would still pass the
  // equality check.
  EXPECT_NE(one, Sha256Context{}.state);
}

TEST(Sha256Matches, ComparesTheWholeDigest) {
  const std::string secret = "pair token";
  const Digest right = sha256_digest(secret);
  EXPECT_TRUE(sha256_matches(secret, right));
  EXPECT_FALSE(sha256_matches("pair tokeN", right));

  // Flips one bit at the first, a middle and the last byte. A comparison that stopped early or
  // checked only a prefix would fail at byte 31.
  for (const std::size_t at : {std::size_t{0}, std::size_t{15}, std::size_t{31}}) {
    Digest wrong = right;
    wrong[at] ^= 0x01;
    EXPECT_FALSE(sha256_matches(secret, wrong)) << "differs at byte " << at;
  }

  const Digest empty = sha256_digest(std::string_view{});
  EXPECT_TRUE(sha256_matches("", empty));
  // An empty secret must not match the digest of a non-empty one.
  EXPECT_FALSE(sha256_matches("", right));
}

}  // namespace
}  // namespace bw
