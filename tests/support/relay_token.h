// Relay access tokens as the stand-in account service issues them and the
// stand-in relay accepts them, also across processes: the token names the
// device it admits and the device it may meet, and carries a digest over
// both with a secret the two stand-ins share.
//
// Pure functions; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace bw::test {

// The secret both stand-ins use unless a test or the relay program sets
// another.
inline constexpr std::string_view FAKE_RELAY_TOKEN_SECRET = "brindlewave-test-relay-secret";

struct RelayTokenClaims {
  std::string device_id;       // the device the token admits
  std::string peer_device_id;  // the device it may meet
  bool operator==(const RelayTokenClaims&) const = default;
};

// "rt.<hex device id>.<hex peer device id>.<hex digest>"
std::string make_relay_token(std::string_view secret, const RelayTokenClaims& claims);

// The claims of a token made with this secret; none for anything else.
std::optional<RelayTokenClaims> read_relay_token(std::string_view secret, std::string_view token);

}  // namespace bw::test
