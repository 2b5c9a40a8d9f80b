/*
 * Seals and opens the relay's end-to-end records with ChaCha20-Poly1305 through OpenSSL's EVP
 * interface, and builds the handshake frames and session key those records depend on.
 * relay_session_crypto first checks the peer's frame with a throwaway opener to learn its body,
 * derives the session key by HMAC over both bodies, then builds the sealer and opener under that
 * key and has the opener take the frame again. The sealer writes nonces from its prefix and a
 * counter. The opener checks prefix and counter before the tag, so records must arrive in the
 * order they were sealed.
 */
#include "engine/relay/relay_records.h"

#include <openssl/evp.h>

#include <climits>
#include <memory>

#include "foundation/engine_log.h"
#include "foundation/hmac_sha256.h"
#include "foundation/system_calls.h"
#include "foundation/text.h"

namespace bw {

namespace {

// Frees the OpenSSL context when a CipherCtx leaves scope, so every early return in the two AEAD
// helpers releases it.
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// Bytes 0..3 are the prefix and bytes 4..11 the counter, most significant first: counter 0x0102
// gives byte 10 = 0x01 and byte 11 = 0x02, with bytes 4..9 zero.
std::array<std::uint8_t, RELAY_NONCE_SIZE> make_nonce(const RelayNoncePrefix& prefix, std::uint64_t counter) {
  std::array<std::uint8_t, RELAY_NONCE_SIZE> nonce{};
  for (std::size_t i = 0; i < 4; ++i) nonce[i] = prefix[i];
  for (std::size_t i = 0; i < 8; ++i) nonce[4 + i] = static_cast<std::uint8_t>(counter >> (8 * (7 - i)));
  return nonce;
}

// The inverse of make_nonce's counter half; the caller must pass at least 8 bytes, which check
// guarantees by the minimum record length.
std::uint64_t read_be64(std::span<const std::uint8_t> bytes) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < 8; ++i) v = (v << 8) | bytes[i];
  return v;
}

RelayCryptoError crypto_error(std::string_view message) { return RelayCryptoError{std::string(message)}; }

// Seals `plain` into out[0, n) and the tag into out[n, n + 16).
bool aead_seal_into(const Digest& key, std::span<const std::uint8_t, RELAY_NONCE_SIZE> nonce,
               std::span<const std::uint8_t> aad, std::span<const std::uint8_t> plain, std::uint8_t* out) {
  // Pieces are at most 16 KiB; anything the cipher cannot take in one call is
  // a caller's fault and gives nothing to send.
  if (plain.size() > static_cast<std::size_t>(INT_MAX) - RELAY_TAG_SIZE || aad.size() > INT_MAX) return false;
  // A context that cannot be allocated means nothing is sealed; the caller sees false.
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return false;
  int len = 0;
  bool ok = EVP_EncryptInit_ex(ctx.get(), EVP_chacha20_poly1305(), nullptr, key.data(), nonce.data()) == 1;
  // Additional data goes in with a null output pointer; records use none, so this step is skipped
  // for them.
  if (ok && !aad.empty()) ok = EVP_EncryptUpdate(ctx.get(), nullptr, &len, aad.data(), static_cast<int>(aad.size())) == 1;
  if (ok && !plain.empty()) {
    ok = EVP_EncryptUpdate(ctx.get(), out, &len, plain.data(), static_cast<int>(plain.size())) == 1;
  }
  int tail = 0;
  // The final step must run before the tag can be read; the tag is then written directly after the
  // ciphertext.
  if (ok) ok = EVP_EncryptFinal_ex(ctx.get(), out + plain.size(), &tail) == 1;
  if (ok) {
    ok = EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, static_cast<int>(RELAY_TAG_SIZE), out + plain.size()) ==
         1;
  }
  return ok;
}

// Opens `sealed` (ciphertext and tag) into out[0, n); `out` may be the
// ciphertext itself. Nothing written there counts unless this gives true.
bool aead_open_into(const Digest& key, std::span<const std::uint8_t, RELAY_NONCE_SIZE> nonce,
               std::span<const std::uint8_t> aad, std::span<const std::uint8_t> sealed, std::uint8_t* out) {
  // Anything shorter than a tag cannot be a sealed message, and larger sizes would not fit the
  // cipher's int lengths.
  if (sealed.size() < RELAY_TAG_SIZE || sealed.size() > INT_MAX || aad.size() > INT_MAX) return false;
  const std::size_t n = sealed.size() - RELAY_TAG_SIZE;
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return false;
  // The tag is handed to the cipher before the final step, which compares it
  // in constant time; it is copied first because `out` may overlap it.
  std::array<std::uint8_t, RELAY_TAG_SIZE> tag{};
  std::copy(sealed.begin() + static_cast<std::ptrdiff_t>(n), sealed.end(), tag.begin());
  int len = 0;
  bool ok = EVP_DecryptInit_ex(ctx.get(), EVP_chacha20_poly1305(), nullptr, key.data(), nonce.data()) == 1;
  if (ok && !aad.empty()) ok = EVP_DecryptUpdate(ctx.get(), nullptr, &len, aad.data(), static_cast<int>(aad.size())) == 1;
  // An empty piece leaves only the tag to verify, so no ciphertext is fed.
  if (ok && n > 0) ok = EVP_DecryptUpdate(ctx.get(), out, &len, sealed.data(), static_cast<int>(n)) == 1;
  if (ok) ok = EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, static_cast<int>(RELAY_TAG_SIZE), tag.data()) == 1;
  int tail = 0;
  // This is where a wrong key or altered byte shows: the final step fails on a tag mismatch, and
  // the bytes already written to `out` must then be ignored.
  if (ok) ok = EVP_DecryptFinal_ex(ctx.get(), out + n, &tail) == 1;
  return ok;
}

}  // namespace

std::vector<std::uint8_t> chacha20_poly1305_seal(const Digest& key, std::span<const std::uint8_t, RELAY_NONCE_SIZE> nonce,
                                                 std::span<const std::uint8_t> aad, std::span<const std::uint8_t> plain) {
  // A failed seal returns an empty vector, which cannot be confused with a real result since that
  // is always at least 16 bytes.
  if (plain.size() > static_cast<std::size_t>(INT_MAX) - RELAY_TAG_SIZE) return {};
  std::vector<std::uint8_t> out(plain.size() + RELAY_TAG_SIZE);
  if (!aead_seal_into(key, nonce, aad, plain, out.data())) return {};
  return out;
}

std::optional<std::vector<std::uint8_t>> chacha20_poly1305_open(const Digest& key,
                                                                std::span<const std::uint8_t, RELAY_NONCE_SIZE> nonce,
                                                                std::span<const std::uint8_t> aad,
                                                                std::span<const std::uint8_t> sealed) {
  // Too short to hold a tag: no plaintext.
  if (sealed.size() < RELAY_TAG_SIZE) return std::nullopt;
  std::vector<std::uint8_t> out(sealed.size() - RELAY_TAG_SIZE);
  if (!aead_open_into(key, nonce, aad, sealed, out.data())) return std::nullopt;
  return out;
}

RelayNoncePrefix relay_body_prefix(const RelayHandshakeBody& body) {
  return RelayNoncePrefix{body[0], body[1], body[2], body[3]};
}

bool system_relay_random(std::span<std::uint8_t> out) { return fill_random(out.data(), out.size()); }

std::optional<RelayHandshakeBody> draw_relay_handshake_body(const RelayRandomSource& source) {
  RelayHandshakeBody body{};
  // An empty std::function counts as a failing source; a partly filled body is discarded, never
  // returned.
  if (!source || !source(body)) return std::nullopt;
  return body;
}

// 4 tag bytes then the 20-byte body, 24 in all.
std::vector<std::uint8_t> relay_handshake_frame(const RelayHandshakeBody& body) {
  std::vector<std::uint8_t> frame(RELAY_HANDSHAKE_FRAME_SIZE);
  std::copy(RELAY_HANDSHAKE_TAG.begin(), RELAY_HANDSHAKE_TAG.end(), frame.begin());
  std::copy(body.begin(), body.end(), frame.begin() + RELAY_HANDSHAKE_TAG.size());
  return frame;
}

Digest derive_relay_session_key(const Digest& pair_key, const RelayHandshakeBody& a, const RelayHandshakeBody& b) {
  // std::array compares element by element as unsigned bytes.
  const bool a_first = !(b < a);
  const RelayHandshakeBody& low = a_first ? a : b;
  const RelayHandshakeBody& high = a_first ? b : a;
  // 12 label bytes followed by two 20-byte bodies: 52 bytes.
  std::array<std::uint8_t, RELAY_SESSION_KEY_LABEL.size() + 2 * RELAY_HANDSHAKE_BODY_SIZE> message{};
  auto at = std::copy(RELAY_SESSION_KEY_LABEL.begin(), RELAY_SESSION_KEY_LABEL.end(), message.begin());
  at = std::copy(low.begin(), low.end(), at);
  std::copy(high.begin(), high.end(), at);
  return hmac_sha256(pair_key, message);
}

std::expected<RelayCryptoState, RelayCryptoError> relay_session_crypto(const Digest& pair_key,
                                                                       const RelayHandshakeBody& own_body,
                                                                       std::span<const std::uint8_t> peer_frame) {
  const RelayNoncePrefix own_prefix = relay_body_prefix(own_body);
  // This opener is keyed with the pair's key only to validate the frame and read the peer's body;
  // it never opens a record.
  RelayOpener checked(pair_key, own_prefix);
  if (auto taken = checked.accept_handshake_frame(peer_frame); !taken) return std::unexpected(taken.error());
  const Digest session = derive_relay_session_key(pair_key, own_body, checked.peer_body());
  // The opener gets our prefix too, so it can refuse a peer frame carrying it; the peer's prefix
  // comes from the frame.
  RelayCryptoState state{RelaySealer(session, own_prefix), RelayOpener(session, own_prefix)};
  // Already checked above: it cannot fail here.
  (void)state.opener.accept_handshake_frame(peer_frame);
  return state;
}

std::vector<std::uint8_t> RelaySealer::seal(std::span<const std::uint8_t> piece) {
  std::vector<std::uint8_t> record;
  seal_into(piece, record);
  return record;
}

void RelaySealer::seal_into(std::span<const std::uint8_t> piece, std::vector<std::uint8_t>& record) {
  // The counter advances before sealing, so a failed seal still uses up its nonce and the next
  // record never repeats it.
  const auto nonce = make_nonce(prefix_, counter_);
  ++counter_;
  // Nonce, ciphertext and tag are written straight into the record.
  record.resize(RELAY_NONCE_SIZE + piece.size() + RELAY_TAG_SIZE);
  std::copy(nonce.begin(), nonce.end(), record.begin());
  // On failure the record keeps only its 12 nonce bytes, shorter than RELAY_RECORD_MIN_SIZE, so a
  // receiver refuses it as too short.
  if (!aead_seal_into(key_, nonce, {}, piece, record.data() + RELAY_NONCE_SIZE)) record.resize(RELAY_NONCE_SIZE);
}

std::expected<void, RelayCryptoError> RelayOpener::accept_handshake_frame(std::span<const std::uint8_t> frame) {
  const auto begins_with = [frame](std::string_view tag) {
    return frame.size() >= tag.size() && std::equal(tag.begin(), tag.end(), frame.begin());
  };
  // Only an exact 24-byte frame with the tag counts; a longer frame that begins with the tag is
  // refused too.
  const bool tagged = frame.size() == RELAY_HANDSHAKE_FRAME_SIZE && begins_with(RELAY_HANDSHAKE_TAG);
  const std::size_t at = RELAY_HANDSHAKE_TAG.size();
  // The prefix comparison runs only for an opener built with our sealing prefix.
  const bool ours = tagged && own_prefix_ && std::equal(own_prefix_->begin(), own_prefix_->end(), frame.begin() + at);
  if (!tagged || ours) {
    std::string_view message = RELAY_BAD_HANDSHAKE;
    if (ours) {
      message = RELAY_PEER_PREFIX_IS_OURS;
    } else if (frame.size() == RELAY_EARLIER_HANDSHAKE_FRAME_SIZE && begins_with(RELAY_EARLIER_HANDSHAKE_TAG)) {
      // A computer that was not updated: its frame has no fresh bytes, and it
      // refuses ours by its length just as we refuse its frame, so the meeting
      // ends on both sides at once; the caller tells the user why.
      message = RELAY_PEER_EARLIER_VERSION;
    }
    const RelayCryptoError error = crypto_error(message);
    // At most 4 leading bytes are logged, made readable by lossy UTF-8 conversion.
    const std::size_t head_len = std::min<std::size_t>(frame.size(), 4);
    const std::string head = utf8_lossy(std::string_view(reinterpret_cast<const char*>(frame.data()), head_len));
    elog_append("relay crypto: handshake frame rejected (len " + std::to_string(frame.size()) + ", head " + head +
                "): " + fmt_relay_crypto_error(error));
    return std::unexpected(error);
  }
  // Nothing changes in the opener until every check has passed, so a refused frame leaves it as it
  // was.
  std::copy(frame.begin() + static_cast<std::ptrdiff_t>(at), frame.end(), peer_body_.begin());
  peer_prefix_ = relay_body_prefix(peer_body_);
  ready_ = true;
  return {};
}

std::expected<void, RelayCryptoError> RelayOpener::check(std::span<const std::uint8_t> record) const {
  if (!ready_) return std::unexpected(crypto_error(RELAY_RECORD_BEFORE_HANDSHAKE));
  if (record.size() < RELAY_RECORD_MIN_SIZE) return std::unexpected(crypto_error(RELAY_RECORD_TOO_SHORT));
  if (!std::equal(peer_prefix_.begin(), peer_prefix_.end(), record.begin())) {
    return std::unexpected(crypto_error(RELAY_RECORD_PREFIX_MISMATCH));
  }
  // The counter must equal the expected one exactly, so a dropped, repeated or reordered record is
  // refused before its tag is checked.
  if (read_be64(record.subspan(4, 8)) != counter_) return std::unexpected(crypto_error(RELAY_RECORD_OUT_OF_ORDER));
  return {};
}

std::expected<std::vector<std::uint8_t>, RelayCryptoError> RelayOpener::open(std::span<const std::uint8_t> record) {
  if (auto checked = check(record); !checked) return std::unexpected(std::move(checked.error()));
  // A 16,412-byte record (12 nonce + 16,384 ciphertext + 16 tag) gives 16,384 bytes of plaintext.
  std::vector<std::uint8_t> plain(record.size() - RELAY_RECORD_MIN_SIZE);
  if (!aead_open_into(key_, record.first<RELAY_NONCE_SIZE>(), {}, record.subspan(RELAY_NONCE_SIZE), plain.data())) {
    return std::unexpected(crypto_error(RELAY_RECORD_AEAD_FAILED));
  }
  // Advanced only after the tag verifies, so a failed record does not change the expected counter.
  ++counter_;
  return plain;
}

std::expected<std::span<const std::uint8_t>, RelayCryptoError> RelayOpener::open_in_place(
    std::span<std::uint8_t> record) {
  if (auto checked = check(record); !checked) return std::unexpected(std::move(checked.error()));
  // The plaintext overwrites the ciphertext just after the nonce, and the returned span points
  // into `record`, valid only while that buffer lives.
  std::uint8_t* plain = record.data() + RELAY_NONCE_SIZE;
  const std::size_t n = record.size() - RELAY_RECORD_MIN_SIZE;
  if (!aead_open_into(key_, std::span<const std::uint8_t, RELAY_NONCE_SIZE>(record.data(), RELAY_NONCE_SIZE), {},
                 std::span<const std::uint8_t>(plain, n + RELAY_TAG_SIZE), plain)) {
    return std::unexpected(crypto_error(RELAY_RECORD_AEAD_FAILED));
  }
  ++counter_;
  return std::span<const std::uint8_t>(plain, n);
}

// Forwards to the member function.
std::expected<void, RelayCryptoError> accept_handshake_frame(RelayOpener& opener, std::span<const std::uint8_t> frame) {
  return opener.accept_handshake_frame(frame);
}

}  // namespace bw
