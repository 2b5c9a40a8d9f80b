#include "engine/rle_codec.h"

#include <algorithm>

namespace bw {

namespace {
constexpr std::size_t PACKET_MAX = 128;
constexpr std::size_t RUN_MIN = 3;
}  // namespace

std::vector<std::uint8_t> rle_encode(std::span<const std::uint8_t> src) {
  const std::size_t n = src.size();
  std::vector<std::uint8_t> out;
  out.reserve(n / 4 + 16);
  std::size_t i = 0;
  while (i < n) {
    const std::uint8_t b = src[i];
    const std::size_t limit = std::min(n, i + PACKET_MAX);
    std::size_t r = 1;
    while (i + r < limit && src[i + r] == b) ++r;
    if (r >= RUN_MIN) {
      out.push_back(static_cast<std::uint8_t>(r + 127));
      out.push_back(b);
      i += r;
      continue;
    }
    std::size_t j = i + r;
    while (j < n && j - i <= PACKET_MAX - 1) {
      if (j == n - 1) {
        j = n;
        break;
      }
      if (j + 2 < n && src[j] == src[j + 1] && src[j] == src[j + 2]) break;
      ++j;
      if (j - i == PACKET_MAX) break;
    }
    out.push_back(static_cast<std::uint8_t>(j - i - 1));
    out.insert(out.end(), src.begin() + static_cast<std::ptrdiff_t>(i), src.begin() + static_cast<std::ptrdiff_t>(j));
    i = j;
  }
  return out;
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
