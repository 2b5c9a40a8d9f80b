#include "engine/rle_codec.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace bw {

namespace {
constexpr std::size_t PACKET_MAX = 128;
constexpr std::size_t RUN_MIN = 3;
}  // namespace

namespace {

constexpr std::uint64_t ONES = 0x0101010101010101ULL;
constexpr std::uint64_t HIGHS = 0x8080808080808080ULL;

std::uint64_t load8(const std::uint8_t* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

// Index of the first zero byte of t in memory order, or 8. Loads are
// little-endian (as on every target), so memory order runs from the lowest
// byte; the lowest flag of this test is exact (only flags above a zero byte
// can be false).
unsigned first_zero_byte(std::uint64_t t) {
  const std::uint64_t m = (t - ONES) & ~t & HIGHS;
  return m == 0 ? 8u : static_cast<unsigned>(std::countr_zero(m)) / 8u;
}

// How many bytes from `at` on equal src[at], counting at most `max` (>= 1).
std::size_t run_length(const std::uint8_t* src, std::size_t at, std::size_t max) {
  const std::uint64_t pattern = ONES * src[at];
  std::size_t r = 1;
  while (r + 8 <= max) {
    const std::uint64_t diff = load8(src + at + r) ^ pattern;  // zero bytes: equal
    if (diff != 0) return r + static_cast<std::size_t>(std::countr_zero(diff)) / 8;
    r += 8;
  }
  while (r < max && src[at + r] == src[at]) ++r;
  return r;
}

// The first p in [j, end) where three equal bytes begin (p + 2 < n), else end.
std::size_t next_triple(const std::uint8_t* src, std::size_t n, std::size_t j, std::size_t end) {
  while (j < end && j + 10 <= n) {
    const std::uint64_t x = load8(src + j), y = load8(src + j + 1), z = load8(src + j + 2);
    const unsigned k = first_zero_byte((x ^ y) | (y ^ z));
    if (k < 8) return std::min(j + k, end);
    j += 8;
  }
  for (; j < end; ++j) {
    if (j + 2 < n && src[j] == src[j + 1] && src[j] == src[j + 2]) return j;
  }
  return end;
}

constexpr std::size_t NO_SIZE = static_cast<std::size_t>(-1);

// The encoder's one loop: writes to `out` when it is not null, and gives the
// code's length, or NO_SIZE once it exceeds `limit`.
std::size_t encode(std::span<const std::uint8_t> input, std::uint8_t* out, std::size_t limit) {
  const std::uint8_t* src = input.data();
  const std::size_t n = input.size();
  std::size_t size = 0;
  std::size_t i = 0;
  while (i < n) {
    const std::size_t r = run_length(src, i, std::min(PACKET_MAX, n - i));
    if (r == RUN_MIN && i + 8 <= n) {
      // Grey pixels (three equal colour bytes, then alpha) code as a run of
      // 3 and a literal of 1, again and again: while the pixel is the same
      // and a grey one of that colour follows it, emit the pair directly.
      const std::uint8_t a = src[i];
      const std::uint8_t b = src[i + 3];  // differs from a, or the run were longer
      const std::size_t from = i;
      while (i + 8 <= n && src[i] == a && src[i + 1] == a && src[i + 2] == a && src[i + 3] == b &&
             src[i + 4] == a && src[i + 5] == a && src[i + 6] == a) {
        if (out != nullptr) {
          out[size] = static_cast<std::uint8_t>(RUN_MIN + 127);
          out[size + 1] = a;
          out[size + 2] = 0;
          out[size + 3] = b;
        }
        size += 4;
        i += 4;
      }
      if (size > limit) return NO_SIZE;
      if (i != from) continue;
    }
    if (r >= RUN_MIN) {
      if (out != nullptr) {
        out[size] = static_cast<std::uint8_t>(r + 127);
        out[size + 1] = src[i];
      }
      size += 2;
      i += r;
    } else {
      // A literal ends where three equal bytes begin, at 128 bytes, or at the
      // end of the input (the last byte always joins it).
      const std::size_t j = next_triple(src, n, i + r, std::min(n, i + PACKET_MAX));
      const std::size_t len = j - i;
      if (out != nullptr) {
        out[size] = static_cast<std::uint8_t>(len - 1);
        if (len <= 16 && i + 16 <= n) {
          // Short literals (as between the runs of a grey picture) copy a
          // fixed 16 bytes: the output has that much room to spare.
          std::memcpy(out + size + 1, src + i, 16);
        } else {
          std::memcpy(out + size + 1, src + i, len);
        }
      }
      size += 1 + len;
      i = j;
    }
    if (size > limit) return NO_SIZE;
  }
  return size;
}

}  // namespace

std::vector<std::uint8_t> rle_encode(std::span<const std::uint8_t> src) {
  // A literal packet carries at most 128 bytes for one control byte, and runs
  // shrink what they cover: the code is never longer than this.
  const std::size_t bound = src.size() + src.size() / PACKET_MAX + 2;
  // Coded into a buffer each thread keeps (a screen stream codes frames of
  // the same size again and again), then copied out at its exact length: no
  // fresh worst-case buffer to clear and fault in for every frame.
  thread_local std::vector<std::uint8_t> scratch;
  if (scratch.size() < bound + 16) scratch.resize(bound + 16);
  const std::size_t size = encode(src, scratch.data(), bound);
  return std::vector<std::uint8_t>(scratch.begin(), scratch.begin() + static_cast<std::ptrdiff_t>(size));
}

std::optional<std::size_t> rle_encoded_size_at_most(std::span<const std::uint8_t> src, std::size_t limit) {
  const std::size_t size = encode(src, nullptr, limit);
  if (size == NO_SIZE) return std::nullopt;
  return size;
}

Result<std::vector<std::uint8_t>> rle_decode(std::span<const std::uint8_t> coded, std::size_t expected_size) {
  const std::size_t m = coded.size();
  std::vector<std::uint8_t> out;
  // Room for what the code can give at most (a run of 128 per two bytes),
  // never more than expected: a wrong size taken from outside reserves nothing big.
  out.reserve(std::min(expected_size, m / 2 * PACKET_MAX + PACKET_MAX));
  std::size_t i = 0;
  while (i < m) {
    const std::uint8_t c = coded[i];
    if (c >= 128) {
      if (i + 1 >= m) return fail(ErrorKind::InvalidData, "run-length code: run cut short");
      out.insert(out.end(), static_cast<std::size_t>(c) - 127, coded[i + 1]);
      i += 2;
    } else {
      const std::size_t len = static_cast<std::size_t>(c) + 1;
      if (m - (i + 1) < len) return fail(ErrorKind::InvalidData, "run-length code: literal runs past the end");
      out.insert(out.end(), coded.begin() + static_cast<std::ptrdiff_t>(i + 1),
                 coded.begin() + static_cast<std::ptrdiff_t>(i + 1 + len));
      i += 1 + len;
    }
    if (out.size() > expected_size) return fail(ErrorKind::InvalidData, "run-length code: more bytes than expected");
  }
  if (out.size() != expected_size) return fail(ErrorKind::InvalidData, "run-length code: fewer bytes than expected");
  return out;
}

}  // namespace bw
