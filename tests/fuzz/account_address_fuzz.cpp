// The account service's LAN address over any text: what is accepted is a
// canonical address of another computer, accepted again as itself (also
// under the rules that allow loopback, and as its endpoint), never one of
// this computer or of none.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "account/account_address.h"
#include "fuzz/fuzz_check.h"
#include "fuzz/fuzz_target.h"

BW_FUZZ_TARGET(account_address) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const bw::AccountAddressRules loopback{.loopback_allowed = true};
  const auto strict = bw::account_host_address(text);
  const auto lenient = bw::account_host_address(text, loopback);
  // Allowing loopback only ever adds addresses.
  if (strict) BW_FUZZ_CHECK(lenient == strict);
  if (!lenient) return 0;
  // Canonical: the accepted form is accepted again unchanged.
  BW_FUZZ_CHECK(bw::account_host_address(*lenient, loopback) == lenient);
  BW_FUZZ_CHECK(bw::account_host_address(*lenient) == strict);
  // Never a text the system could take as something else: no blanks, zone,
  // brackets or port.
  BW_FUZZ_CHECK(lenient->find_first_not_of("0123456789abcdef:.") == std::string::npos);
  if (strict) {
    const bool multicast_v6 = strict->starts_with("ff") && strict->find(':') == 4;
    BW_FUZZ_CHECK(*strict != "0.0.0.0" && *strict != "::" && *strict != "::1" && *strict != "255.255.255.255" &&
                  !strict->starts_with("127.") && !multicast_v6);
  }
  const auto endpoint = bw::account_host_endpoint(text, 24801, loopback);
  BW_FUZZ_CHECK(endpoint.has_value());
  const bool v6 = lenient->find(':') != std::string::npos;
  BW_FUZZ_CHECK(*endpoint == (v6 ? "[" + *lenient + "]" : *lenient) + ":24801");
  return 0;
}
