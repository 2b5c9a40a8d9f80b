/*
 * Derives the relay key by hashing the caller's digest and then the fixed label, and formats that
 * layer's errors.
 */
#include "transport/relay/relay_key.h"

namespace bw {

Digest derive_relay_key(const Digest& digest) {
  Sha256Context ctx;
  sha256_update(ctx, std::span<const std::uint8_t>(digest));
  sha256_update(ctx, RELAY_KEY_LABEL);
  return sha256_finalize(ctx);
}

std::string fmt_relay_crypto_error(const RelayCryptoError& error) { return "relay crypto: " + error.message; }

}  // namespace bw
