#include "transport/relay/relay_key.h"

#include <gtest/gtest.h>

#include "foundation/text.h"

namespace bw {
namespace {

std::string hex(const Digest& d) { return hex_encode(d.data(), d.size()); }

// Expected keys computed outside this code base (Python's hashlib over the
// digest followed by the label).
TEST(RelayKey, DigestFollowedByTheLabelHashedOnce) {
  EXPECT_EQ(hex(derive_relay_key(sha256_digest(std::string_view("pair-token")))),
            "4dc554e75d5a98a4294ca4dd9099ab434f25df6c2bde49fd1e7f436f34676d91");
  Digest counting{};
  for (std::size_t i = 0; i < counting.size(); ++i) counting[i] = static_cast<std::uint8_t>(i);
  EXPECT_EQ(hex(derive_relay_key(counting)), "800943b7e8f8726949e36a6f405e8fe6ecd32a7f52d09bc540da2567ddeaff36");
}

TEST(RelayKey, CryptoErrorText) {
  EXPECT_EQ(fmt_relay_crypto_error({"record too short"}), "relay crypto: record too short");
}

}  // namespace
}  // namespace bw
