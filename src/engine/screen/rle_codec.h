// The run-length code of screen frames.
//
// A code is a sequence of packets, each opened by a control byte c:
//   c 128..255  a run: the next byte repeated c - 127 times (1..128);
//   c 0..127    a literal: the next c + 1 bytes as they are (1..128).
// The encoder writes runs of 3..128 bytes only and literals in between; the
// decoder accepts every packet above.
//
// Pure functions; any thread. rle_encode keeps a scratch buffer per calling
// thread, as large as the largest input it has coded. The *_into forms work
// in buffers the caller keeps (a screen stream codes and decodes frames of
// one size again and again).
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

// Room an output buffer of rle_encode_into needs for `n` input bytes: the
// longest code plus the few bytes the encoder may write past a packet.
std::size_t rle_encode_capacity(std::size_t n);

// Input bytes [begin, end) known to be all zero.
struct ZeroStretch {
  std::size_t begin = 0, end = 0;
};

// rle_encode(src) written to `out` (room for rle_encode_capacity(src.size())
// bytes): its length, or none as soon as the code grows past `limit` (`out`
// then holds a prefix of it). `zeros`, sorted and disjoint, name stretches
// of src that are all zero; their full runs are written without reading
// them. The code is the same with or without them.
std::optional<std::size_t> rle_encode_into(std::span<const std::uint8_t> src, std::uint8_t* out, std::size_t limit,
                                           std::span<const ZeroStretch> zeros = {});

// The bytes of `coded`, which must decode to exactly `expected_size` bytes.
// Fails (InvalidData) on a packet cut short, on output longer than expected
// (noticed after the packet that overshoots, so at most 128 bytes beyond
// `expected_size` are ever held) and on output shorter than expected.
Result<std::vector<std::uint8_t>> rle_decode(std::span<const std::uint8_t> coded, std::size_t expected_size);

enum class RleApply {
  Copy,  // out = the decoded bytes
  Xor,   // out ^= the decoded bytes (a delta applied to the frame before)
};

// Decodes `coded`, which must give exactly out.size() bytes, into `out`. The
// whole code is checked first, as rle_decode checks it: on failure `out` is
// left as it was.
Status rle_decode_into(std::span<const std::uint8_t> coded, std::span<std::uint8_t> out, RleApply how);

}  // namespace bw
