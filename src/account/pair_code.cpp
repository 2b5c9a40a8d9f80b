/*
 * Turns the stored pairing secret into the current six-digit code and serves it as a small JSON
 * reply. totp_code does the HMAC and truncation for one counter, and pair_code_at derives that
 * counter and the seconds left from a Unix time. pair_code_for and current_pair_code load and
 * hex-decode pairsecret.json only for a matching email. my_pair_code_json adds one registration
 * and retry when no code comes out.
 */
#include "account/pair_code.h"

#include <array>

#include "account/auth_tokens.h"
#include "account/small_reply.h"
#include "foundation/hmac_sha256.h"
#include "foundation/json.h"
#include "foundation/paths.h"
#include "foundation/text.h"

namespace bw {

std::string totp_code(std::span<const std::uint8_t> key, std::uint64_t counter) {
  std::array<std::uint8_t, 8> message{};
  // Writes the counter big-endian: i = 0 puts the lowest byte into message[7].
  for (int i = 0; i < 8; ++i) message[7 - i] = static_cast<std::uint8_t>(counter >> (8 * i));
  const Digest mac = hmac_sha256(key, message);
  // The offset is 0..15, so offset + 3 is at most 18, inside the 32-byte digest.
  const std::size_t offset = mac[31] & 0x0F;
  const std::uint32_t number = (static_cast<std::uint32_t>(mac[offset] & 0x7F) << 24) |
                               (static_cast<std::uint32_t>(mac[offset + 1]) << 16) |
                               (static_cast<std::uint32_t>(mac[offset + 2]) << 8) |
                               static_cast<std::uint32_t>(mac[offset + 3]);
  std::string code = std::to_string(number % 1'000'000);
  // Left-pads with zeros to six digits, e.g. 4217 becomes "004217"; the modulo keeps code.size()
  // at six or below.
  return std::string(6 - code.size(), '0') + code;
}

PairCode pair_code_at(std::span<const std::uint8_t> key, std::int64_t unix_secs) {
  const auto secs = static_cast<std::uint64_t>(unix_secs < 0 ? 0 : unix_secs);
  const auto period = static_cast<std::uint64_t>(PAIR_CODE_PERIOD_SECS);
  // Example: secs 125 with period 60 gives counter 2 and seconds_left 60 - 5 = 55; at an exact
  // multiple seconds_left is 60, never 0.
  return PairCode{totp_code(key, secs / period), period - secs % period};
}

std::optional<PairCode> pair_code_for(const std::filesystem::path& dir, std::string_view email,
                                      std::int64_t unix_secs) {
  auto stored = load_pair_secret(dir);
  if (!stored || stored->email != email) return std::nullopt;
  auto key = hex_decode(stored->secret);
  if (!key) return std::nullopt;
  return pair_code_at(*key, unix_secs);
}

std::optional<PairCode> current_pair_code(const std::filesystem::path& dir, std::string_view email) {
  return pair_code_for(dir, email, unix_now_secs());
}

std::string my_pair_code_json(const std::filesystem::path& dir, std::string_view base, const LocalDeviceInfo& info) {
  auto tokens = load_auth_tokens(dir);
  std::optional<PairCode> code;
  if (tokens) {
    code = current_pair_code(dir, tokens->email);
    if (!code) {
      // The save's result is ignored: the second read of pairsecret.json alone decides whether a
      // code exists.
      if (auto secret = register_device(dir, base, info)) (void)save_pair_secret(dir, tokens->email, *secret);
      code = current_pair_code(dir, tokens->email);
    }
  }
  if (!code) return small_reply_json({{"code", JsonValue(nullptr)}});
  return small_reply_json({{"code", JsonValue(code->code)}, {"seconds_left", JsonValue(code->seconds_left)}});
}

std::string get_my_pair_code_job(const AccountLocation& location) {
  return my_pair_code_json(location.dir(), location.base(), current_local_device_info());
}

}  // namespace bw
