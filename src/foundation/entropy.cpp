/*
 * Produces a 64-bit value from the system random source, and when that fails, from the first eight
 * bytes of a SHA-256 over the wall-clock nanoseconds, the process id and this function's address.
 */
#include "foundation/entropy.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "foundation/sha256.h"
#include "foundation/system_calls.h"

namespace bw {

std::uint64_t entropy_u64_from_clock() {
  std::uint8_t bytes[28] = {};
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  // Nanoseconds go into 16 little-endian bytes; a clock before the epoch counts as 0.
  const unsigned __int128 wide = ns < 0 ? 0 : static_cast<unsigned __int128>(ns);
  for (int i = 0; i < 16; ++i) bytes[i] = static_cast<std::uint8_t>(wide >> (8 * i));
  const auto pid = static_cast<std::uint32_t>(::getpid());
  for (int i = 0; i < 4; ++i) bytes[16 + i] = static_cast<std::uint8_t>(pid >> (8 * i));
  const auto addr = reinterpret_cast<std::uint64_t>(&entropy_u64_from_clock);
  for (int i = 0; i < 8; ++i) bytes[20 + i] = static_cast<std::uint8_t>(addr >> (8 * i));
  const Digest d = sha256_digest(std::span<const std::uint8_t>(bytes, sizeof bytes));
  std::uint64_t v = 0;
  // The first eight digest bytes are read little-endian into the result.
  for (int i = 0; i < 8; ++i) v |= std::uint64_t{d[i]} << (8 * i);
  return v;
}

std::uint64_t entropy_u64() {
  std::uint64_t v = 0;
  // Any failure of fill_random falls to the clock-based value rather than returning the zero in v.
  if (!fill_random(&v, sizeof v)) return entropy_u64_from_clock();
  return v;
}

}  // namespace bw
