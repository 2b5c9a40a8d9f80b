#include "engine/screen/rle_codec.h"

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

// Sixteen bytes as one vector (the compilers' generic vectors: SSE2 or NEON).
typedef std::int8_t Bytes16 __attribute__((vector_size(16)));

Bytes16 load16(const std::uint8_t* p) {
  Bytes16 v;
  std::memcpy(&v, p, 16);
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
// Sixteen bytes at a time (a literal is up to 128 bytes of a photo), then
// eight, then one by one.
std::size_t next_triple(const std::uint8_t* src, std::size_t n, std::size_t j, std::size_t end) {
  while (j < end && j + 18 <= n) {
    const Bytes16 x = load16(src + j), y = load16(src + j + 1), z = load16(src + j + 2);
    const Bytes16 same = (x == y) & (y == z);  // 0xFF where three equal bytes begin
    std::uint64_t lo, hi;
    std::memcpy(&lo, &same, 8);
    std::memcpy(&hi, reinterpret_cast<const std::uint8_t*>(&same) + 8, 8);
    if (lo != 0) return std::min(j + static_cast<std::size_t>(std::countr_zero(lo)) / 8, end);
    if (hi != 0) return std::min(j + 8 + static_cast<std::size_t>(std::countr_zero(hi)) / 8, end);
    j += 16;
  }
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

// Bytes written past a packet at most (a short literal copies 16 bytes).
constexpr std::size_t SLACK = 16;

// The encoder's one loop: writes to `out` when it is not null, and gives the
// code's length, or NO_SIZE once it exceeds `limit`.
std::size_t encode(std::span<const std::uint8_t> input, std::uint8_t* out, std::size_t limit,
                   std::span<const ZeroStretch> zeros = {}) {
  const std::uint8_t* src = input.data();
  const std::size_t n = input.size();
  const ZeroStretch* zero = zeros.data();
  const ZeroStretch* const zeros_end = zero + zeros.size();
  std::size_t size = 0;
  std::size_t i = 0;
  while (i < n) {
    if (zero != zeros_end && src[i] == 0) {
      // Inside a stretch known to be zero every full run of 128 is what the
      // scan would find: write them without reading the stretch. Stretches
      // that end before a full run from here can never serve one later.
      while (zero != zeros_end && zero->end < i + PACKET_MAX) ++zero;
      if (zero != zeros_end && zero->begin <= i) {
        const std::size_t runs = (zero->end - i) / PACKET_MAX;
        if (size + 2 * runs > limit) return NO_SIZE;
        if (out != nullptr) {
          for (std::size_t k = 0; k < runs; ++k) {
            out[size + 2 * k] = static_cast<std::uint8_t>(PACKET_MAX + 127);
            out[size + 2 * k + 1] = 0;
          }
        }
        size += 2 * runs;
        i += runs * PACKET_MAX;
        continue;
      }
    }
    const std::size_t r = run_length(src, i, std::min(PACKET_MAX, n - i));
    if (r == RUN_MIN && i + 8 <= n) {
      // Grey pixels (three equal colour bytes, then alpha) code as a run of
      // 3 and a literal of 1, again and again: while the pixel is the same
      // and a grey one of that colour follows it, emit the pair directly.
      // The test looks at the seven bytes a a a b a a a in one word.
      const std::uint64_t a = src[i];
      const std::uint64_t b = src[i + 3];  // differs from a, or the run were longer
      const std::uint64_t pattern = a * 0x0001010100010101ULL | b << 24;
      const auto pair = static_cast<std::uint32_t>((RUN_MIN + 127) | a << 8 | b << 24);  // run of 3, literal of 1
      const std::size_t from = i;
      while (i + 8 <= n && size <= limit && (load8(src + i) & 0x00FFFFFFFFFFFFFFULL) == pattern) {
        if (out != nullptr) std::memcpy(out + size, &pair, 4);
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
        if (len <= SLACK && i + SLACK <= n) {
          // Short literals (as between the runs of a grey picture) copy a
          // fixed 16 bytes: the output has that much room to spare.
          std::memcpy(out + size + 1, src + i, SLACK);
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

// Checks a whole code against the size it must give (the rules of
// rle_decode), without writing anything.
Status check_code(std::span<const std::uint8_t> coded, std::size_t expected_size) {
  const std::size_t m = coded.size();
  std::size_t produced = 0;
  std::size_t i = 0;
  while (i < m) {
    const std::uint8_t c = coded[i];
    if (c >= 128) {
      if (i + 1 >= m) return fail(ErrorKind::InvalidData, "run-length code: run cut short");
      produced += static_cast<std::size_t>(c) - 127;
      i += 2;
    } else {
      const std::size_t len = static_cast<std::size_t>(c) + 1;
      if (m - (i + 1) < len) return fail(ErrorKind::InvalidData, "run-length code: literal runs past the end");
      produced += len;
      i += 1 + len;
    }
    if (produced > expected_size) return fail(ErrorKind::InvalidData, "run-length code: more bytes than expected");
  }
  if (produced != expected_size) return fail(ErrorKind::InvalidData, "run-length code: fewer bytes than expected");
  return {};
}

void xor_bytes(std::uint8_t* out, const std::uint8_t* in, std::size_t n) {
  std::size_t k = 0;
  for (; k + 8 <= n; k += 8) {
    const std::uint64_t v = load8(out + k) ^ load8(in + k);
    std::memcpy(out + k, &v, 8);
  }
  for (; k < n; ++k) out[k] ^= in[k];
}

void xor_byte(std::uint8_t* out, std::uint8_t v, std::size_t n) {
  const std::uint64_t pattern = ONES * v;
  std::size_t k = 0;
  for (; k + 8 <= n; k += 8) {
    const std::uint64_t w = load8(out + k) ^ pattern;
    std::memcpy(out + k, &w, 8);
  }
  for (; k < n; ++k) out[k] ^= v;
}

// Applies a checked code to `out`, which has room for exactly what it gives.
// Copying, short packets (the grey pixels' runs of 3 and literals of 1) move
// a fixed 16 bytes where there is room: later packets write over the rest.
void apply_code(std::span<const std::uint8_t> coded, std::span<std::uint8_t> into, RleApply how) {
  const std::size_t m = coded.size();
  const std::size_t n = into.size();
  std::uint8_t* out = into.data();
  std::size_t o = 0;
  std::size_t i = 0;
  while (i < m) {
    const std::uint8_t c = coded[i];
    if (c >= 128) {
      const std::size_t count = static_cast<std::size_t>(c) - 127;
      const std::uint8_t v = coded[i + 1];
      if (how == RleApply::Copy) {
        if (count <= SLACK && o + SLACK <= n) {
          std::memset(out + o, v, SLACK);
        } else {
          std::memset(out + o, v, count);
        }
      } else if (v != 0) {  // a zero run leaves the frame before as it was
        xor_byte(out + o, v, count);
      }
      o += count;
      i += 2;
    } else {
      const std::size_t len = static_cast<std::size_t>(c) + 1;
      if (how == RleApply::Copy) {
        if (len <= SLACK && o + SLACK <= n && i + 1 + SLACK <= m) {
          std::memcpy(out + o, coded.data() + i + 1, SLACK);
        } else {
          std::memcpy(out + o, coded.data() + i + 1, len);
        }
      } else {
        xor_bytes(out + o, coded.data() + i + 1, len);
      }
      o += len;
      i += 1 + len;
    }
  }
}

}  // namespace

std::vector<std::uint8_t> rle_encode(std::span<const std::uint8_t> src) {
  // Coded into a buffer each thread keeps, then copied out at its exact
  // length: no fresh worst-case buffer to clear and fault in for every call.
  thread_local std::vector<std::uint8_t> scratch;
  const std::size_t room = rle_encode_capacity(src.size());
  if (scratch.size() < room) scratch.resize(room);
  const std::size_t size = encode(src, scratch.data(), NO_SIZE);
  return std::vector<std::uint8_t>(scratch.begin(), scratch.begin() + static_cast<std::ptrdiff_t>(size));
}

std::size_t rle_encode_capacity(std::size_t n) {
  // A literal packet carries at most 128 bytes for one control byte, and runs
  // shrink what they cover: the code is never longer than n + n / 128 + 2.
  return n + n / PACKET_MAX + 2 + SLACK;
}

std::optional<std::size_t> rle_encode_into(std::span<const std::uint8_t> src, std::uint8_t* out, std::size_t limit,
                                           std::span<const ZeroStretch> zeros) {
  const std::size_t size = encode(src, out, limit, zeros);
  if (size == NO_SIZE) return std::nullopt;
  return size;
}

std::optional<std::size_t> rle_encoded_size_at_most(std::span<const std::uint8_t> src, std::size_t limit) {
  const std::size_t size = encode(src, nullptr, limit);
  if (size == NO_SIZE) return std::nullopt;
  return size;
}

Result<std::vector<std::uint8_t>> rle_decode(std::span<const std::uint8_t> coded, std::size_t expected_size) {
  // Checked before anything is reserved: a size taken from outside gets room
  // only when the code really gives that many bytes.
  if (auto checked = check_code(coded, expected_size); !checked) return std::unexpected(checked.error());
  std::vector<std::uint8_t> out(expected_size);
  apply_code(coded, out, RleApply::Copy);
  return out;
}

Status rle_decode_into(std::span<const std::uint8_t> coded, std::span<std::uint8_t> out, RleApply how) {
  if (auto checked = check_code(coded, out.size()); !checked) return checked;
  apply_code(coded, out, how);
  return {};
}

}  // namespace bw
