/*
 * Computes SHA-256 over a stream. sha256_update copies bytes into the context's 64-byte buffer and
 * passes runs of whole blocks straight to sha256_compress_blocks, which calls the accelerated or
 * portable block function chosen on its first call. sha256_finalize pads the buffered tail, adds
 * the bit length and writes the state out big-endian. The one-shot digests use a fresh context
 * each time. Finalizing does not reset the state, so each new message needs a fresh Sha256Context.
 */
#include "foundation/sha256.h"

#include <algorithm>
#include <cstring>

namespace bw {

// The accelerated code reads these constants four at a time, and its x86 path uses aligned 16-byte
// loads, which is why the array is 16-byte aligned.
alignas(16) const std::uint32_t sha256_round_constants[64] = {
    0x428a2f98u, 0x71374491u, 0xb5c0fbcfu, 0xe9b5dba5u, 0x3956c25bu, 0x59f111f1u, 0x923f82a4u, 0xab1c5ed5u,
    0xd807aa98u, 0x12835b01u, 0x243185beu, 0x550c7dc3u, 0x72be5d74u, 0x80deb1feu, 0x9bdc06a7u, 0xc19bf174u,
    0xe49b69c1u, 0xefbe4786u, 0x0fc19dc6u, 0x240ca1ccu, 0x2de92c6fu, 0x4a7484aau, 0x5cb0a9dcu, 0x76f988dau,
    0x983e5152u, 0xa831c66du, 0xb00327c8u, 0xbf597fc7u, 0xc6e00bf3u, 0xd5a79147u, 0x06ca6351u, 0x14292967u,
    0x27b70a85u, 0x2e1b2138u, 0x4d2c6dfcu, 0x53380d13u, 0x650a7354u, 0x766a0abbu, 0x81c2c92eu, 0x92722c85u,
    0xa2bfe8a1u, 0xa81a664bu, 0xc24b8b70u, 0xc76c51a3u, 0xd192e819u, 0xd6990624u, 0xf40e3585u, 0x106aa070u,
    0x19a4c116u, 0x1e376c08u, 0x2748774cu, 0x34b0bcb5u, 0x391c0cb3u, 0x4ed8aa4au, 0x5b9cca4fu, 0x682e6ff3u,
    0x748f82eeu, 0x78a5636fu, 0x84c87814u, 0x8cc70208u, 0x90befffau, 0xa4506cebu, 0xbef9a3f7u, 0xc67178f2u,
};

namespace {

const std::uint32_t* const K = sha256_round_constants;

// Callers pass n only between 2 and 25, so neither shift reaches 32.
constexpr std::uint32_t rotr(std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

// Reads a big-endian word: bytes 01 02 03 04 give 0x01020304.
std::uint32_t load_be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | std::uint32_t{p[3]};
}

// Expands the 16 block words into a 64-word schedule and runs 64 rounds on working copies. It then
// adds those copies into the state. All sums wrap modulo 2^32 through unsigned overflow.
void compress_one_portable(Sha256State& state, const std::uint8_t* block) {
  std::uint32_t w[64];
  for (int i = 0; i < 16; ++i) w[i] = load_be32(block + 4 * i);
  for (int i = 16; i < 64; ++i) {
    const std::uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
    const std::uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
    w[i] = w[i - 16] + s0 + w[i - 7] + s1;
  }
  std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
  std::uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
  for (int i = 0; i < 64; ++i) {
    const std::uint32_t S1 = rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25);
    const std::uint32_t ch = (e & f) ^ (~e & g);
    const std::uint32_t t1 = h + S1 + ch + K[i] + w[i];
    const std::uint32_t S0 = rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22);
    const std::uint32_t maj = (a & b) ^ (a & c) ^ (b & c);
    const std::uint32_t t2 = S0 + maj;
    h = g;
    g = f;
    f = e;
    e = d + t1;
    d = c;
    c = b;
    b = a;
    a = t1 + t2;
  }
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
  state[4] += e;
  state[5] += f;
  state[6] += g;
  state[7] += h;
}

using BlocksFn = void (*)(Sha256State&, const std::uint8_t*, std::size_t);

BlocksFn choose_blocks_fn() {
  return sha256_accelerated_available() ? &sha256_compress_blocks_accelerated : &sha256_compress_blocks_portable;
}

}  // namespace

void sha256_compress_blocks_portable(Sha256State& state, const std::uint8_t* blocks, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) compress_one_portable(state, blocks + 64 * i);
}

void sha256_compress_blocks(Sha256State& state, const std::uint8_t* blocks, std::size_t count) {
  // A function-local static is initialised once, even when threads race on the first call, so the
  // CPU check runs only once.
  static const BlocksFn fn = choose_blocks_fn();
  fn(state, blocks, count);
}

void sha256_compress(Sha256State& state, const std::uint8_t* block) { sha256_compress_blocks(state, block, 1); }

void sha256_update(Sha256Context& ctx, std::span<const std::uint8_t> bytes) {
  const std::uint8_t* p = bytes.data();
  std::size_t n = bytes.size();
  // An empty piece may come with a null pointer, which memcpy must never see.
  if (n == 0) return;
  ctx.total += n;
  // Tops up a partly filled buffer first. With 60 bytes buffered and 10 new ones, 4 complete the
  // block, which is compressed, and the remaining 6 are handled below.
  if (ctx.buffered > 0) {
    const std::size_t take = std::min(n, 64 - ctx.buffered);
    std::memcpy(ctx.buffer.data() + ctx.buffered, p, take);
    ctx.buffered += take;
    p += take;
    n -= take;
    if (ctx.buffered < 64) return;
    sha256_compress(ctx.state, ctx.buffer.data());
    ctx.buffered = 0;
  }
  // Whole blocks are hashed straight from the caller's memory without copying.
  if (n >= 64) {
    const std::size_t blocks = n / 64;
    sha256_compress_blocks(ctx.state, p, blocks);
    p += blocks * 64;
    n -= blocks * 64;
  }
  if (n > 0) {
    std::memcpy(ctx.buffer.data(), p, n);
    ctx.buffered = n;
  }
}

void sha256_update(Sha256Context& ctx, std::string_view bytes) {
  sha256_update(ctx, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

Digest sha256_finalize(Sha256Context& ctx) {
  // Counts the message length in bits, modulo 2^64.
  const std::uint64_t bits = ctx.total * 8;
  // buffered is at most 63 here, so the 0x80 marker always fits.
  ctx.buffer[ctx.buffered++] = 0x80;
  // With more than 56 bytes used there is no room for the 8-byte length. For example, 60 data
  // bytes plus the marker make 61, so the rest of the block is zeroed and compressed, and the
  // length goes into a following block that is otherwise zero.
  if (ctx.buffered > 56) {
    std::memset(ctx.buffer.data() + ctx.buffered, 0, 64 - ctx.buffered);
    sha256_compress(ctx.state, ctx.buffer.data());
    ctx.buffered = 0;
  }
  std::memset(ctx.buffer.data() + ctx.buffered, 0, 56 - ctx.buffered);
  // Writes the bit length big-endian into bytes 56 to 63.
  for (int i = 0; i < 8; ++i) ctx.buffer[56 + i] = static_cast<std::uint8_t>(bits >> (56 - 8 * i));
  sha256_compress(ctx.state, ctx.buffer.data());
  ctx.buffered = 0;

  Digest out;
  // Writes each state word big-endian, giving the 32-byte digest.
  for (int i = 0; i < 8; ++i) {
    out[4 * i] = static_cast<std::uint8_t>(ctx.state[i] >> 24);
    out[4 * i + 1] = static_cast<std::uint8_t>(ctx.state[i] >> 16);
    out[4 * i + 2] = static_cast<std::uint8_t>(ctx.state[i] >> 8);
    out[4 * i + 3] = static_cast<std::uint8_t>(ctx.state[i]);
  }
  return out;
}

Digest sha256_digest(std::span<const std::uint8_t> bytes) {
  Sha256Context ctx;
  sha256_update(ctx, bytes);
  return sha256_finalize(ctx);
}

Digest sha256_digest(std::string_view bytes) {
  Sha256Context ctx;
  sha256_update(ctx, bytes);
  return sha256_finalize(ctx);
}

bool sha256_matches(std::string_view bytes, const Digest& expected) {
  const Digest actual = sha256_digest(bytes);
  // Volatile keeps the compiler from turning the loop into an early-exit memcmp.
  volatile std::uint8_t diff = 0;
  // ORs every byte difference into diff, so the result is zero only if all 32 bytes match.
  for (std::size_t i = 0; i < actual.size(); ++i) diff = diff | static_cast<std::uint8_t>(actual[i] ^ expected[i]);
  return diff == 0;
}

}  // namespace bw
