// The expiry read from an access token the account service hands out (its
// signature is not ours to check): base64url decoding agrees with a plain
// re-encoding, and the expiry reader never fails badly.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "account/auth_tokens.h"
#include "fuzz/fuzz_check.h"
#include "fuzz/fuzz_target.h"

namespace {

std::string base64url_encode(std::string_view bytes) {
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::uint32_t bits = 0;
  int have = 0;
  for (const unsigned char c : bytes) {
    bits = (bits << 8) | c;
    have += 8;
    while (have >= 6) {
      have -= 6;
      out.push_back(alphabet[(bits >> have) & 63]);
    }
  }
  if (have > 0) out.push_back(alphabet[(bits << (6 - have)) & 63]);
  return out;
}

}  // namespace

BW_FUZZ_TARGET(jwt_expiry) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)bw::jwt_expiry(text);
  (void)bw::token_is_fresh(text, 1700000000);

  // Any bytes, encoded and put in a token's payload place, decode back.
  const std::string encoded = base64url_encode(text);
  const auto decoded = bw::base64url_decode(encoded);
  BW_FUZZ_CHECK(decoded.has_value());
  BW_FUZZ_CHECK(*decoded == text);
  (void)bw::jwt_expiry("h." + encoded + ".s");
  return 0;
}
