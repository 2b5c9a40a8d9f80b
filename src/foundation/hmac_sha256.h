// HMAC-SHA-256 (RFC 2104 over our own SHA-256): the keyed digest behind the
// six-digit pairing code. A key longer than the 64-byte block is hashed
// first, a shorter one padded with zeros.
//
// Pure functions; any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "foundation/sha256.h"

namespace bw {

inline constexpr std::size_t SHA256_BLOCK_BYTES = 64;

Digest hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> message);
Digest hmac_sha256(std::string_view key, std::string_view message);

}  // namespace bw
