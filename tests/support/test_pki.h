// Certificates for TLS tests, made in memory at test time with OpenSSL: a
// certificate authority of its own and a server certificate it signs for
// the given names (DNS names, or IP addresses written as such). Nothing is
// written to disk unless a caller does so; no key is ever committed.
//
// Any thread; each call makes fresh keys.
#pragma once

#include <string>
#include <vector>

namespace bw::test {

struct TestPki {
  std::string ca_cert_pem;      // hand to the client as its trust anchors
  std::string server_cert_pem;  // the server's chain: its certificate
  std::string server_key_pem;   // the server's private key
};

// A new authority and a server certificate for `names` (e.g. "127.0.0.1",
// "localhost"), valid from an hour ago for a day. Aborts on an OpenSSL
// failure (a broken test environment, not a test result).
TestPki make_test_pki(const std::vector<std::string>& names);

}  // namespace bw::test
