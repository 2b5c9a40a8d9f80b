// The run-length code of screen frames.
//
// A code is a sequence of packets, each opened by a control byte c:
//   c 128..255  a run: the next byte repeated c - 127 times (1..128);
//   c 0..127    a literal: the next c + 1 bytes as they are (1..128).
// The encoder writes runs of 3..128 bytes only and literals in between; the
// decoder accepts every packet above.
//
// Pure functions; any thread. rle_encode keeps a scratch buffer per calling
// thread, as large as the largest input it has coded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "foundation/error.h"

namespace bw {

// The code of `src`. Never fails; the empty input gives the empty code.
std::vector<std::uint8_t> rle_encode(std::span<const std::uint8_t> src);

// The length rle_encode(src) would have, when it is at most `limit`; none
// as soon as the code grows past `limit` (so a long code is never made whole).
std::optional<std::size_t> rle_encoded_size_at_most(std::span<const std::uint8_t> src, std::size_t limit);

// The bytes of `coded`, which must decode to exactly `expected_size` bytes.
// Fails (InvalidData) on a packet cut short, on output longer than expected
// (noticed after the packet that overshoots, so at most 128 bytes beyond
// `expected_size` are ever held) and on output shorter than expected.
Result<std::vector<std::uint8_t>> rle_decode(std::span<const std::uint8_t> coded, std::size_t expected_size);

}  // namespace bw
