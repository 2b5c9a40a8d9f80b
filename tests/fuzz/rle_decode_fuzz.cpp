// rle_decode on arbitrary codes: the first two bytes choose the expected size
// (up to 65,535), the rest is the code. A decode that succeeds must give
// exactly that many bytes and code back to something that decodes the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "engine/rle_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const std::size_t expected = static_cast<std::size_t>(data[0]) | static_cast<std::size_t>(data[1]) << 8;
  const std::span<const std::uint8_t> code(data + 2, size - 2);
  auto decoded = bw::rle_decode(code, expected);
  if (!decoded) return 0;
  if (decoded->size() != expected) std::abort();
  const auto again = bw::rle_encode(*decoded);
  auto back = bw::rle_decode(again, expected);
  if (!back || *back != *decoded) std::abort();
  return 0;
}
