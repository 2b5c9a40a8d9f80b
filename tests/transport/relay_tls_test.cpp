/*
 * Runs the relay client against a TLS fake relay whose certificate comes from a freshly made test
 * authority. A wss session must work only when the client trusts that authority and the
 * certificate names the host dialed. Every refused handshake must end before any auth message
 * reaches the relay. The last test compares the built-in trust anchors with the system CA bundle.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "relay_fixture.h"
#include "support/test_pki.h"
#include "transport/relay/relay_trust_anchors.h"

namespace bw::test {
namespace {

FakeRelayOptions tls_options(const TestPki& pki) {
  FakeRelayOptions o;
  o.cert_chain_pem = pki.server_cert_pem;
  o.private_key_pem = pki.server_key_pem;
  return o;
}

// The client trusts only this authority's CA. The default certificate names both the address and
// localhost, so either host passes verification.
struct SecureRelay : RelayFixture {
  explicit SecureRelay(const TestPki& pki = make_test_pki({"127.0.0.1", "localhost"}))
      : RelayFixture(tls_options(pki)), pki_(pki) {
    trust_anchors_ = pki_.ca_cert_pem;
  }
  TestPki pki_;
};

TEST_F(SecureRelay, WssByAddressAndByNameCarriesTheSession) {
  EXPECT_TRUE(relay_.url().starts_with("wss://"));
  for (const std::string host : {"127.0.0.1", "localhost"}) {
    host_ = host;
    auto [a, b] = pair(options());
    ASSERT_TRUE(a && b) << host;
    ASSERT_TRUE(relay_try_send_data(*a, bytes_of("secret")));
    EXPECT_EQ(next(*b).bytes, bytes_of("secret"));
    relay_close(*a);
    relay_close(*b);
    // Either may hear of the other's going first ("peer_gone").
    EXPECT_EQ(closed_event(*a), RelayEvent::closed("relay io thread ended"));
    EXPECT_EQ(closed_event(*b), RelayEvent::closed("relay io thread ended"));
  }
}

TEST_F(SecureRelay, ChainFromAnotherAuthorityOrTheBuiltInRootsIsRefused) {
  // A CA from a different authority and an empty anchor string must both fail verification.
  for (const std::string& anchors : {make_test_pki({"127.0.0.1"}).ca_cert_pem, std::string()}) {
    trust_anchors_ = anchors;
    auto r = try_connect("dev-a", "dev-b", options());
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().text.find("certificate verify failed"), std::string::npos) << r.error().text;
  }
  EXPECT_TRUE(relay_.auth_messages().empty());  // no token ever left
}

struct RelayForAnotherName : SecureRelay {
  RelayForAnotherName() : SecureRelay(make_test_pki({"relay.example.test"})) {}
};

TEST_F(RelayForAnotherName, CertificateNamingAnotherHostIsRefused) {
  for (const std::string host : {"127.0.0.1", "localhost"}) {
    host_ = host;
    auto r = try_connect("dev-a", "dev-b", options());
    ASSERT_FALSE(r) << host;
    EXPECT_NE(r.error().text.find("certificate verify failed"), std::string::npos) << r.error().text;
  }
  EXPECT_TRUE(relay_.auth_messages().empty());
}

TEST(RelayTrustAnchors, BuiltInSetIsTheBuildMachinesBundle) {
  std::ifstream in("/etc/ssl/certs/ca-certificates.crt");
  if (!in) GTEST_SKIP() << "no system CA bundle on this machine";
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(relay_builtin_trust_anchors(), text.str());
  EXPECT_NE(relay_builtin_trust_anchors().find("-----BEGIN CERTIFICATE-----"), std::string_view::npos);
}

}  // namespace
}  // namespace bw::test
