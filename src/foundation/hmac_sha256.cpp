/*
 * Computes HMAC-SHA-256 as two SHA-256 passes: the zero-padded key block XORed with the inner pad
 * byte, then the message; then the block XORed with the outer pad byte, then the inner digest. The
 * string overload forwards its bytes to the span version.
 */
#include "foundation/hmac_sha256.h"

#include <array>

namespace bw {

Digest hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> message) {
  std::array<std::uint8_t, SHA256_BLOCK_BYTES> block{};
  // A key of exactly 64 bytes is copied unchanged; only a longer key is replaced by its digest,
  // and the rest of the block stays zero.
  if (key.size() > SHA256_BLOCK_BYTES) {
    const Digest hashed = sha256_digest(key);
    std::copy(hashed.begin(), hashed.end(), block.begin());
  } else {
    std::copy(key.begin(), key.end(), block.begin());
  }

  std::array<std::uint8_t, SHA256_BLOCK_BYTES> pad{};
  for (std::size_t i = 0; i < pad.size(); ++i) pad[i] = static_cast<std::uint8_t>(block[i] ^ 0x36);
  Sha256Context inner;
  sha256_update(inner, pad);
  sha256_update(inner, message);
  const Digest inner_digest = sha256_finalize(inner);

  for (std::size_t i = 0; i < pad.size(); ++i) pad[i] = static_cast<std::uint8_t>(block[i] ^ 0x5c);
  Sha256Context outer;
  sha256_update(outer, pad);
  sha256_update(outer, inner_digest);
  return sha256_finalize(outer);
}

Digest hmac_sha256(std::string_view key, std::string_view message) {
  return hmac_sha256(std::span(reinterpret_cast<const std::uint8_t*>(key.data()), key.size()),
                     std::span(reinterpret_cast<const std::uint8_t*>(message.data()), message.size()));
}

}  // namespace bw
