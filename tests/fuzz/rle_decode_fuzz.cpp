// rle_decode on arbitrary codes: the first two bytes choose the expected size
// (up to 65,535), the rest is the code. A decode that succeeds must give
// exactly that many bytes and code back to something that decodes the same.
// The bytes must be those of a plain packet-by-packet decode (the fast one
// moves short packets sixteen bytes at a time). Decoding in place must agree:
// copied, the same bytes; applied as a delta, those bytes XOR what the buffer
// held; refused, the buffer left as it was.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "engine/screen/rle_codec.h"
#include "fuzz/fuzz_target.h"

namespace {

std::vector<std::uint8_t> plain_decode(std::span<const std::uint8_t> code) {
  std::vector<std::uint8_t> out;
  std::size_t i = 0;
  while (i < code.size()) {
    const std::uint8_t c = code[i];
    if (c >= 128) {
      out.insert(out.end(), static_cast<std::size_t>(c) - 127, code[i + 1]);
      i += 2;
    } else {
      out.insert(out.end(), code.begin() + static_cast<std::ptrdiff_t>(i + 1),
                 code.begin() + static_cast<std::ptrdiff_t>(i + 2 + c));
      i += 2 + static_cast<std::size_t>(c);
    }
  }
  return out;
}

}  // namespace

BW_FUZZ_TARGET(rle_decode) {
  if (size < 2) return 0;
  const std::size_t expected = static_cast<std::size_t>(data[0]) | static_cast<std::size_t>(data[1]) << 8;
  const std::span<const std::uint8_t> code(data + 2, size - 2);
  auto decoded = bw::rle_decode(code, expected);

  std::vector<std::uint8_t> base(expected);
  for (std::size_t i = 0; i < expected; ++i) base[i] = static_cast<std::uint8_t>(i * 31 + 7);
  std::vector<std::uint8_t> copied = base;
  std::vector<std::uint8_t> applied = base;
  const bool copy_ok = bw::rle_decode_into(code, copied, bw::RleApply::Copy).has_value();
  const bool xor_ok = bw::rle_decode_into(code, applied, bw::RleApply::Xor).has_value();
  if (copy_ok != decoded.has_value() || xor_ok != decoded.has_value()) std::abort();
  if (!decoded) {
    if (copied != base || applied != base) std::abort();
    return 0;
  }
  if (decoded->size() != expected || copied != *decoded) std::abort();
  if (plain_decode(code) != *decoded) std::abort();
  for (std::size_t i = 0; i < expected; ++i) {
    if (applied[i] != (base[i] ^ (*decoded)[i])) std::abort();
  }

  const auto again = bw::rle_encode(*decoded);
  auto back = bw::rle_decode(again, expected);
  if (!back || *back != *decoded) std::abort();
  return 0;
}
