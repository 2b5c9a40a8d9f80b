// The end-to-end records that travel inside the relay's binary messages.
//
// Both engines of a relayed session seal every piece of their byte stream
// with ChaCha20-Poly1305, so the relay can neither read nor alter the
// stream. Each side first sends a 24-byte handshake frame: "BWR2", its
// 4-byte nonce prefix and 16 bytes drawn afresh from the system random
// source for this meeting (prefix and fresh bytes together are the side's
// 20-byte body). Every later binary message is one record: the 12-byte nonce
// (the sender's prefix and its 64-bit big-endian counter), the ciphertext
// and the 16-byte tag, with empty additional data (docs/protocol.md, "Relay
// records").
//
// The records are sealed under a key of the session, not under the pair's
// relay key itself: HMAC-SHA256 keyed with the pair's key (derive_relay_key,
// which the relay never sees) over "BWR2 session" and both sides' bodies.
// Each side's 16 fresh bytes make the key new for it at every meeting,
// whatever the other side (or a relay playing it) sends: a relay that drives
// a side through meeting after meeting never sees a body of that side come
// round, so a recorded session opens in no other. The prefixes alone (32
// bits) would not do: a relay can afford to wait for one to come round.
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
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/sha256.h"
#include "transport/relay/relay_key.h"

namespace bw {

using RelayNoncePrefix = std::array<std::uint8_t, 4>;

inline constexpr std::string_view RELAY_HANDSHAKE_TAG = "BWR2";
inline constexpr std::size_t RELAY_HANDSHAKE_FRESH_SIZE = 16;
// What a side puts into the session key: its nonce prefix, then its fresh bytes.
inline constexpr std::size_t RELAY_HANDSHAKE_BODY_SIZE = 4 + RELAY_HANDSHAKE_FRESH_SIZE;
inline constexpr std::size_t RELAY_HANDSHAKE_FRAME_SIZE = RELAY_HANDSHAKE_TAG.size() + RELAY_HANDSHAKE_BODY_SIZE;
static_assert(RELAY_HANDSHAKE_FRAME_SIZE == 24);
// The frame of computers of earlier versions: "BWR1" and the prefix alone.
// Recognised only to tell the user what to do; such a peer is never met.
inline constexpr std::string_view RELAY_EARLIER_HANDSHAKE_TAG = "BWR1";
inline constexpr std::size_t RELAY_EARLIER_HANDSHAKE_FRAME_SIZE = 8;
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
inline constexpr std::string_view RELAY_PEER_EARLIER_VERSION =
    "peer sent the earlier handshake frame (BWR1): it runs an earlier version";

// A side's 20-byte body: nonce prefix (bytes 0..3), fresh bytes (4..19).
using RelayHandshakeBody = std::array<std::uint8_t, RELAY_HANDSHAKE_BODY_SIZE>;
RelayNoncePrefix relay_body_prefix(const RelayHandshakeBody& body);

// The 12 ASCII bytes ahead of the two bodies in the session key's HMAC.
// Both sides must use exactly these bytes.
inline constexpr std::string_view RELAY_SESSION_KEY_LABEL = "BWR2 session";
static_assert(RELAY_SESSION_KEY_LABEL.size() == 12);

// Fills the span with random bytes; false when it cannot. The handshake
// draws its body from one (RelayPathOptions::handshake_random; tests hand in
// their own to repeat a recorded side's bytes).
using RelayRandomSource = std::function<bool(std::span<std::uint8_t>)>;
// The system random source (getentropy).
bool system_relay_random(std::span<std::uint8_t> out);

// A new body, all 20 bytes from `source` in one draw; none when the source
// fails. There is no fallback: bytes from the clock would be guessable and
// could come round, and the key's fresh half is the whole point of them.
std::optional<RelayHandshakeBody> draw_relay_handshake_body(const RelayRandomSource& source = system_relay_random);

// "BWR2" followed by the body.
std::vector<std::uint8_t> relay_handshake_frame(const RelayHandshakeBody& body);

// The key of one session: HMAC-SHA256 keyed with the pair's relay key over
// RELAY_SESSION_KEY_LABEL and the two bodies, the smaller first (compared as
// unsigned bytes from the first byte on). Symmetric in the bodies, so both
// sides arrive at the same key from their own and the peer's.
Digest derive_relay_session_key(const Digest& pair_key, const RelayHandshakeBody& a, const RelayHandshakeBody& b);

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

  // Takes the peer's handshake frame: exactly 24 bytes beginning with
  // "BWR2". A frame that is not one is logged ("relay crypto: handshake
  // frame rejected (len <n>, head <up to 4 bytes>): <error>") and gives
  // "bad crypto handshake frame", or, for the 8-byte "BWR1" frame of an
  // earlier version, RELAY_PEER_EARLIER_VERSION; a frame whose prefix is our
  // own sealing prefix is logged the same way and gives "peer nonce prefix
  // equals our own" (two senders under one key with one prefix would reuse
  // nonces, and a relay reflecting our frame would have our records opened
  // as the peer's). Either way the opener stays as it was.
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
  // The peer's whole body (valid once ready).
  const RelayHandshakeBody& peer_body() const { return peer_body_; }

 private:
  // Everything but the tag, in the order open documents.
  std::expected<void, RelayCryptoError> check(std::span<const std::uint8_t> record) const;

  Digest key_;
  std::optional<RelayNoncePrefix> own_prefix_;
  std::uint64_t counter_ = 0;
  bool ready_ = false;
  RelayNoncePrefix peer_prefix_{};
  RelayHandshakeBody peer_body_{};
};

// Free-function forms of the two steps, for callers that read better so.
std::expected<void, RelayCryptoError> accept_handshake_frame(RelayOpener& opener, std::span<const std::uint8_t> frame);

// The sealer and opener of one relayed session, ready for the pump.
struct RelayCryptoState {
  RelaySealer sealer;
  RelayOpener opener;
};

// The session of a side that sent its frame with `own_body` once the
// peer's frame is in: both halves under derive_relay_session_key of the
// pair's key and the two bodies, sealing with our prefix. The frame is
// checked (and a bad one logged) as RelayOpener::accept_handshake_frame
// does, our own prefix refused with it.
std::expected<RelayCryptoState, RelayCryptoError> relay_session_crypto(const Digest& pair_key,
                                                                       const RelayHandshakeBody& own_body,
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
