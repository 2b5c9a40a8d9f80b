/*
 * Creates and checks relay tokens of the form "rt.<hex device>.<hex peer>.<hex digest>". The
 * digest is SHA-256 over the secret, a newline, the device id, a newline and the peer id.
 * read_relay_token splits the token at the first two dots after the prefix and decodes both ids
 * from hex. It then recomputes the digest with its own secret and compares it as text with the
 * rest of the token. Hex fields hold no dots, so the split is unambiguous.
 */
#include "support/relay_token.h"

#include "foundation/sha256.h"
#include "foundation/text.h"

namespace bw::test {
namespace {

std::string hex_of(std::string_view text) {
  return hex_encode(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

std::string digest_of(std::string_view secret, const RelayTokenClaims& claims) {
  Sha256Context ctx;
  sha256_update(ctx, secret);
  sha256_update(ctx, std::string_view("\n"));
  sha256_update(ctx, claims.device_id);
  sha256_update(ctx, std::string_view("\n"));
  sha256_update(ctx, claims.peer_device_id);
  const Digest d = sha256_finalize(ctx);
  return hex_encode(d.data(), d.size());
}

std::optional<std::string> unhex(std::string_view text) {
  // An empty field is returned as an empty id without calling hex_decode.
  if (text.empty()) return std::string();
  auto bytes = hex_decode(text);
  if (!bytes) return std::nullopt;
  return std::string(bytes->begin(), bytes->end());
}

}  // namespace

std::string make_relay_token(std::string_view secret, const RelayTokenClaims& claims) {
  return "rt." + hex_of(claims.device_id) + "." + hex_of(claims.peer_device_id) + "." + digest_of(secret, claims);
}

std::optional<RelayTokenClaims> read_relay_token(std::string_view secret, std::string_view token) {
  if (!token.starts_with("rt.")) return std::nullopt;
  token.remove_prefix(3);
  const std::size_t a = token.find('.');
  if (a == std::string_view::npos) return std::nullopt;
  const std::size_t b = token.find('.', a + 1);
  if (b == std::string_view::npos) return std::nullopt;
  auto device = unhex(token.substr(0, a));
  auto peer = unhex(token.substr(a + 1, b - a - 1));
  if (!device || !peer) return std::nullopt;
  RelayTokenClaims claims{*device, *peer};
  // Everything after the second dot must equal the recomputed hex digest. Any extra dot or
  // character there, or a different secret, rejects the token.
  if (token.substr(b + 1) != digest_of(secret, claims)) return std::nullopt;
  return claims;
}

}  // namespace bw::test
