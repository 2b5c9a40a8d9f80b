// The key of the end-to-end layer that runs inside the relay's binary
// messages, and the text of that layer's failures.
//
// Both sides hash the same 32-byte digest of their shared secret with a fixed
// 24-byte label; the relay never sees either. Which digest is passed is the
// callers' business (the controlling side hashes its pair token, the
// answering side already holds that digest as a pre-authorisation).
//
// Pure functions; any thread.
#pragma once

#include <string>
#include <string_view>

#include "foundation/sha256.h"

namespace bw {

// Exactly 24 ASCII bytes, hashed after the digest. Changing it breaks every
// relayed session with older peers (docs/protocol.md).
inline constexpr std::string_view RELAY_KEY_LABEL = "brindlewave-relay-key-v1";
static_assert(RELAY_KEY_LABEL.size() == 24);

// SHA-256 of the 32-byte digest followed by RELAY_KEY_LABEL (56 bytes).
Digest derive_relay_key(const Digest& digest);

// A failure of the end-to-end layer: one fixed English message.
struct RelayCryptoError {
  std::string message;
  bool operator==(const RelayCryptoError&) const = default;
};

// "relay crypto: <message>"
std::string fmt_relay_crypto_error(const RelayCryptoError& error);

}  // namespace bw
