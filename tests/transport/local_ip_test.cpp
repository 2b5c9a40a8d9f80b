/*
 * Checks that probe_local_ip reports the address of the interface that traffic to a target would
 * leave through, and reports none when only loopback leads there or no target is given. The LAN
 * cases run in a forked child inside a network namespace, so they report through the child's exit
 * status and are skipped when namespaces cannot be set up.
 */
#include "transport/local_ip.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "net_namespace.h"

namespace bw {
namespace {

// Returns 0 on a match and 1 with a message on stderr otherwise, since this runs in the forked
// child where test assertions do not reach the parent.
int expect_probe(const LocalIpProbeOptions& options, const std::optional<std::string>& want) {
  const auto got = probe_local_ip(options);
  if (got == want) return 0;
  std::fprintf(stderr, "probe_local_ip gave %s, wanted %s\n", got ? got->c_str() : "none",
               want ? want->c_str() : "none");
  return 1;
}

TEST(ProbeLocalIp, LoopbackAddressIsNoAnswer) {
  // Only the loopback interface leads to 127.0.0.1, and a loopback address is
  // never this computer's LAN address.
  EXPECT_EQ(probe_local_ip({.targets = {"127.0.0.1:80"}}), std::nullopt);
  // With no targets there is nothing to probe, so the answer is none.
  EXPECT_EQ(probe_local_ip({.targets = {}}), std::nullopt);
}

TEST(ProbeLocalIp, FindsTheOutgoingInterfaceAddress) {
  // true gives the namespace a veth LAN with NETNS_LAN_ADDRESS and a default route, so default
  // options should find that address.
  const auto rc = test::run_in_net_namespace(true, [] {
    return expect_probe({}, std::string(test::NETNS_LAN_ADDRESS));
  });
  ASSERT_TRUE(rc.has_value());
  // The child exits with NETNS_UNAVAILABLE when it could not build the namespace.
  if (*rc == test::NETNS_UNAVAILABLE) GTEST_SKIP() << "network namespaces are not available";
  EXPECT_EQ(*rc, 0);
}

TEST(ProbeLocalIp, FallsBackToTheSecondTarget) {
  // The first target leads only to loopback (or does not resolve); the second finds the LAN.
  const auto rc = test::run_in_net_namespace(true, [] {
    int bad = 0;
    // Each mismatch adds 1, so 0 means all three pairs passed.
    bad += expect_probe({.targets = {"127.0.0.1:80", "1.1.1.1:80"}}, std::string(test::NETNS_LAN_ADDRESS));
    bad += expect_probe({.targets = {"not an address", "8.8.8.8:80"}}, std::string(test::NETNS_LAN_ADDRESS));
    bad += expect_probe({.targets = {"[::1]:80", "8.8.8.8:80"}}, std::string(test::NETNS_LAN_ADDRESS));
    return bad;
  });
  ASSERT_TRUE(rc.has_value());
  if (*rc == test::NETNS_UNAVAILABLE) GTEST_SKIP() << "network namespaces are not available";
  EXPECT_EQ(*rc, 0);
}

TEST(ProbeLocalIp, OnlyLoopbackInterfaceGivesNone) {
  // false leaves only loopback up, so no target leads to a LAN address.
  const auto rc = test::run_in_net_namespace(false, [] { return expect_probe({}, std::nullopt); });
  ASSERT_TRUE(rc.has_value());
  if (*rc == test::NETNS_UNAVAILABLE) GTEST_SKIP() << "network namespaces are not available";
  EXPECT_EQ(*rc, 0);
}

}  // namespace
}  // namespace bw
