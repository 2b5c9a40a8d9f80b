#include "foundation/hmac_sha256.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "foundation/text.h"

namespace bw {
namespace {

std::string mac_hex(const Digest& d) { return hex_encode(d.data(), d.size()); }

struct Rfc4231Case {
  std::string key;
  std::string data;
  std::string mac;  // hex; a shorter text is a truncated MAC (its prefix)
};

// The HMAC-SHA-256 test vectors of RFC 4231, cases 1 to 7.
TEST(HmacSha256, MatchesRfc4231Vectors) {
  std::string key4;
  for (int i = 1; i <= 25; ++i) key4 += static_cast<char>(i);
  const std::vector<Rfc4231Case> cases = {
      {std::string(20, '\x0b'), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"Jefe", "what do ya want for nothing?", "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {std::string(20, '\xaa'), std::string(50, '\xdd'),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {key4, std::string(50, '\xcd'), "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      {std::string(20, '\x0c'), "Test With Truncation", "a3b6167473100ee06e0c796c2955552b"},
      {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {std::string(131, '\xaa'),
       "This is a test using a larger than block-size key and a larger than block-size data. The key needs to be "
       "hashed before being used by the HMAC algorithm.",
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(mac_hex(hmac_sha256(cases[i].key, cases[i].data)).substr(0, cases[i].mac.size()), cases[i].mac)
        << "case " << i + 1;
  }
}

// Around the block size the key is used padded (64 bytes and fewer) or hashed
// first (65 and more); every length agrees with OpenSSL's HMAC.
TEST(HmacSha256, AgreesWithOpenSslForEveryKeyLengthAroundTheBlock) {
  std::mt19937_64 rng(7);
  for (std::size_t key_len = 0; key_len <= 140; ++key_len) {
    // OpenSSL refuses a null key pointer even for length 0: keep one byte of room.
    std::vector<std::uint8_t> key(key_len + 1);
    key.pop_back();
    for (auto& b : key) b = static_cast<std::uint8_t>(rng());
    std::vector<std::uint8_t> message(key_len * 3 % 200);
    for (auto& b : message) b = static_cast<std::uint8_t>(rng());
    Digest expected{};
    unsigned int len = 0;
    ASSERT_NE(HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), message.data(), message.size(),
                   expected.data(), &len),
              nullptr);
    ASSERT_EQ(len, 32u);
    EXPECT_EQ(hmac_sha256(key, message), expected) << "key length " << key_len;
  }
}

}  // namespace
}  // namespace bw
