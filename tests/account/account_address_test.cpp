// Which addresses from the account service are dialled or stored: a strict
// IP literal of another host, in its canonical form.
#include "account/account_address.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace bw::test {
namespace {

TEST(AccountHostAddress, OnlyLiteralsOfAnotherHost) {
  struct Case {
    const char* text;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      // Accepted, as they are or in their canonical form.
      {"192.168.1.23", "192.168.1.23"},
      {"10.0.0.0", "10.0.0.0"},
      {"1.2.3.4", "1.2.3.4"},
      {"223.255.255.255", "223.255.255.255"},
      {"169.254.1.1", "169.254.1.1"},
      {"fe80::1", "fe80::1"},
      {"2001:DB8:0:0:0:0:0:1", "2001:db8::1"},
      {"2001:db8::10.0.0.1", "2001:db8::a00:1"},
      {"::ffff:192.168.1.5", "192.168.1.5"},
      // Not a dotted quad.
      {"", std::nullopt},
      {"127.1", std::nullopt},
      {"10.1", std::nullopt},
      {"10.0.1", std::nullopt},
      {"1.2.3.4.5", std::nullopt},
      {"010.0.0.1", std::nullopt},
      {"10.0.0.01", std::nullopt},
      {"0x7f.0.0.1", std::nullopt},
      {"256.1.1.1", std::nullopt},
      {"1.2.3.1000", std::nullopt},
      {"1..2.3", std::nullopt},
      {"1.2.3.", std::nullopt},
      {".1.2.3", std::nullopt},
      {"1.2.3.-4", std::nullopt},
      {"+1.2.3.4", std::nullopt},
      {"4294967295", std::nullopt},
      {" 10.0.0.1", std::nullopt},
      {"10.0.0.1 ", std::nullopt},
      {"10.0.0.1\n", std::nullopt},
      {"10.0.0.1:24801", std::nullopt},
      {"localhost", std::nullopt},
      {"evil.example", std::nullopt},
      // Not an IPv6 literal we dial.
      {"[fe80::1]", std::nullopt},
      {"fe80::1%eth0", std::nullopt},
      {"2001:db8::/64", std::nullopt},
      {"2001:db8:::1", std::nullopt},
      {"1:2:3:4:5:6:7:8:9", std::nullopt},
      {"::ffff:127.1", std::nullopt},
      {"::ffff:010.0.0.1", std::nullopt},
      // This computer, no computer, many computers.
      {"0.0.0.0", std::nullopt},
      {"0.1.2.3", std::nullopt},
      {"127.0.0.1", std::nullopt},
      {"127.255.0.9", std::nullopt},
      {"224.0.0.1", std::nullopt},
      {"239.255.255.250", std::nullopt},
      {"240.0.0.1", std::nullopt},
      {"255.255.255.255", std::nullopt},
      {"::", std::nullopt},
      {"::1", std::nullopt},
      {"0:0:0:0:0:0:0:1", std::nullopt},
      {"ff02::1", std::nullopt},
      {"FF05::2", std::nullopt},
      {"::127.0.0.1", std::nullopt},
      {"::10.0.0.1", std::nullopt},
      {"::ffff:127.0.0.1", std::nullopt},
      {"::ffff:0.0.0.0", std::nullopt},
      {"::ffff:224.0.0.1", std::nullopt},
      {"::ffff:255.255.255.255", std::nullopt},
      {"::ffff:7f00:1", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(account_host_address(c.text), c.want) << '"' << c.text << '"';
  // A zero byte is part of the text, not its end.
  EXPECT_EQ(account_host_address(std::string_view("10.0.0.1\0", 9)), std::nullopt);
  EXPECT_EQ(account_host_address(std::string_view("fe80::1\0", 8)), std::nullopt);
  // Text longer than any address is refused before it is looked at.
  EXPECT_EQ(account_host_address("1:2:3:4:5:6:7:" + std::string(40, '0') + "8"), std::nullopt);
}

TEST(AccountHostAddress, EndpointsBracketIpv6) {
  EXPECT_EQ(account_host_endpoint("10.0.0.7", 24801), "10.0.0.7:24801");
  EXPECT_EQ(account_host_endpoint("FE80::0:1", 24801), "[fe80::1]:24801");
  EXPECT_EQ(account_host_endpoint("::ffff:10.0.0.7", 24801), "10.0.0.7:24801");
  EXPECT_EQ(account_host_endpoint("127.0.0.1", 24801), std::nullopt);
  EXPECT_EQ(account_host_endpoint("10.0.0.7:1", 24801), std::nullopt);
}

}  // namespace
}  // namespace bw::test
