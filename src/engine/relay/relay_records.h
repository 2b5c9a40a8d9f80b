// The end-to-end records that travel inside the relay's binary messages.
//
// Both engines of a relayed session seal every piece of their byte stream
// with ChaCha20-Poly1305, so the relay can neither read nor alter the
// stream. Each side first sends a handshake frame, "BWR1" followed by its
// 4-byte nonce prefix drawn afresh from the system random source; every
// later binary message is one record: the 12-byte nonce (the sender's prefix
// and its 64-bit big-endian counter), the ciphertext and the 16-byte tag,
// with empty additional data (docs/protocol.md, "Relay records").
//
// The records are sealed under a key of the session, not under the pair's
// relay key itself: HMAC-SHA256 keyed with the pair's key (derive_relay_key,
// which the relay never sees) over "BWR1 session" and both sides' prefixes.
// A session the relay recorded therefore opens in no other session, played
// back to either side, in either direction, whenever: the side it is played
// to has drawn a new prefix, so the key differs and the first record fails.
// Within the session the two directions share the key; their prefixes, which
// must differ (a frame carrying our own is refused), keep the nonces apart.
//
// A RelaySealer belongs to the thread that sends, a RelayOpener to the one
// that receives; neither is shared.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/sha256.h"
#include "transport/relay/relay_key.h"

namespace bw {

using RelayNoncePrefix = std::array<std::uint8_t, 4>;

inline constexpr std::string_view RELAY_HANDSHAKE_TAG = "BWR1";
inline constexpr std::size_t RELAY_HANDSHAKE_FRAME_SIZE = 8;
inline constexpr std::size_t RELAY_NONCE_SIZE = 12;
inline constexpr std::size_t RELAY_TAG_SIZE = 16;
// Nonce and tag around an empty piece.
inline constexpr std::size_t RELAY_RECORD_MIN_SIZE = RELAY_NONCE_SIZE + RELAY_TAG_SIZE;

// The failure messages of the record layer (shown as "relay crypto: <message>").
inline constexpr std::string_view RELAY_BAD_HANDSHAKE = "bad crypto handshake frame";
inline constexpr std::string_view RELAY_RECORD_BEFORE_HANDSHAKE = "record before crypto handshake";
inline constexpr std::string_view RELAY_RECORD_TOO_SHORT = "record too short";
inline constexpr std::string_view RELAY_RECORD_PREFIX_MISMATCH = "record nonce prefix mismatch";
inline constexpr std::string_view RELAY_RECORD_OUT_OF_ORDER = "record out of order (nonce counter mismatch)";
inline constexpr std::string_view RELAY_RECORD_AEAD_FAILED = "AEAD verification failed (wrong key or tampered record)";
inline constexpr std::string_view RELAY_PEER_PREFIX_IS_OURS = "peer nonce prefix equals our own";

// The 12 ASCII bytes ahead of the two prefixes in the session key's HMAC.
// Both sides must use exactly these bytes.
inline constexpr std::string_view RELAY_SESSION_KEY_LABEL = "BWR1 session";
static_assert(RELAY_SESSION_KEY_LABEL.size() == 12);

// 4 bytes from the system random source; only if that fails, a mix of the
// wall-clock time and the process id.
RelayNoncePrefix draw_relay_nonce_prefix();

// "BWR1" followed by the prefix.
std::vector<std::uint8_t> relay_handshake_frame(const RelayNoncePrefix& prefix);

// The key of one session: HMAC-SHA256 keyed with the pair's relay key over
// RELAY_SESSION_KEY_LABEL and the two prefixes, the smaller first (compared
// as unsigned bytes from the first byte on). Symmetric in the prefixes, so
// both sides arrive at the same key from their own and the peer's.
Digest derive_relay_session_key(const Digest& pair_key, const RelayNoncePrefix& a, const RelayNoncePrefix& b);

class RelaySealer {
 public:
  RelaySealer(const Digest& key, const RelayNoncePrefix& prefix) : key_(key), prefix_(prefix) {}

  // One record for `piece`; the counter advances by one.
  std::vector<std::uint8_t> seal(std::span<const std::uint8_t> piece);
  // The same record written into `record`, which is resized to fit (a reused
  // buffer of the right size is not cleared first).
  void seal_into(std::span<const std::uint8_t> piece, std::vector<std::uint8_t>& record);

  const RelayNoncePrefix& prefix() const { return prefix_; }
  std::uint64_t next_counter() const { return counter_; }

 private:
  Digest key_;
  RelayNoncePrefix prefix_;
  std::uint64_t counter_ = 0;
};

class RelayOpener {
 public:
  // The receiving half of a session whose sending half seals with
  // `own_prefix`: a peer frame carrying that same prefix is refused.
  RelayOpener(const Digest& key, const RelayNoncePrefix& own_prefix) : key_(key), own_prefix_(own_prefix) {}
  // A receiver that seals nothing under this key (tests, measurements).
  explicit RelayOpener(const Digest& key) : key_(key) {}

  // Takes the peer's handshake frame: exactly 8 bytes beginning with "BWR1".
  // A frame that is not one is logged ("relay crypto: handshake frame
  // rejected (len <n>, head <up to 4 bytes>): <error>") and gives
  // "bad crypto handshake frame"; a frame whose prefix is our own sealing
  // prefix is logged the same way and gives "peer nonce prefix equals our
  // own" (two senders under one key with one prefix would reuse nonces, and
  // a relay reflecting our frame would have our records opened as the
  // peer's). Either way the opener stays as it was.
  std::expected<void, RelayCryptoError> accept_handshake_frame(std::span<const std::uint8_t> frame);

  // The plaintext of the next record. Checks, in order: handshake taken,
  // length, prefix, counter, tag (constant time). Only a record that passes
  // all of them advances the expected counter.
  std::expected<std::vector<std::uint8_t>, RelayCryptoError> open(std::span<const std::uint8_t> record);
  // The same checks, deciphering inside `record`: the plaintext is the part
  // of it that the result names. On failure the record's bytes are no longer
  // meaningful (the stream ends there anyway).
  std::expected<std::span<const std::uint8_t>, RelayCryptoError> open_in_place(std::span<std::uint8_t> record);

  bool ready() const { return ready_; }
  std::uint64_t expected_counter() const { return counter_; }
  const RelayNoncePrefix& peer_prefix() const { return peer_prefix_; }

 private:
  // Everything but the tag, in the order open documents.
  std::expected<void, RelayCryptoError> check(std::span<const std::uint8_t> record) const;

  Digest key_;
  std::optional<RelayNoncePrefix> own_prefix_;
  std::uint64_t counter_ = 0;
  bool ready_ = false;
  RelayNoncePrefix peer_prefix_{};
};

// Free-function forms of the two steps, for callers that read better so.
std::expected<void, RelayCryptoError> accept_handshake_frame(RelayOpener& opener, std::span<const std::uint8_t> frame);

// The sealer and opener of one relayed session, ready for the pump.
struct RelayCryptoState {
  RelaySealer sealer;
  RelayOpener opener;
};

// The session of a side that sealed its frame with `own_prefix` once the
// peer's frame is in: both halves under derive_relay_session_key of the
// pair's key and the two prefixes. The frame is checked (and a bad one
// logged) as RelayOpener::accept_handshake_frame does, our own prefix
// refused with it.
std::expected<RelayCryptoState, RelayCryptoError> relay_session_crypto(const Digest& pair_key,
                                                                       const RelayNoncePrefix& own_prefix,
                                                                       std::span<const std::uint8_t> peer_frame);

// ChaCha20-Poly1305 (RFC 8439) with a 32-byte key and a 12-byte nonce:
// ciphertext followed by the 16-byte tag. Exposed for the tests' vector and
// the benchmark's baseline.
std::vector<std::uint8_t> chacha20_poly1305_seal(const Digest& key, std::span<const std::uint8_t, RELAY_NONCE_SIZE> nonce,
                                                 std::span<const std::uint8_t> aad, std::span<const std::uint8_t> plain);
// The plaintext, or none when the tag does not verify.
std::optional<std::vector<std::uint8_t>> chacha20_poly1305_open(const Digest& key,
                                                                std::span<const std::uint8_t, RELAY_NONCE_SIZE> nonce,
                                                                std::span<const std::uint8_t> aad,
                                                                std::span<const std::uint8_t> sealed);

}  // namespace bw
