// How long a pairing request waits for the answering user.
#include "account/pair_request_wait.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace bw::test {
namespace {

using std::chrono::milliseconds;

// Each case sets BRINDLEWAVE_PAIR_REQ_WAIT_MS and expects a whole number of milliseconds; only
// plain decimal digits with at most one leading plus are accepted, so spaces, minus signs,
// suffixes, exponents, an empty value and non-UTF-8 bytes all fall back to sixty seconds.
TEST(PairRequestWait, TheEnvironmentValueOrSixtySeconds) {
  struct Case {
    std::optional<std::string> value;
    milliseconds wait;
  };
  // The largest 64-bit unsigned value still parses and is lowered to PAIR_REQ_WAIT_MAX, while one
  // more overflows and counts as unusable.
  const Case cases[] = {
      {std::nullopt, milliseconds(60'000)},
      {"5000", milliseconds(5000)},
      {"+5000", milliseconds(5000)},
      {"0", milliseconds(0)},
      {"007", milliseconds(7)},
      {" 5000", milliseconds(60'000)},
      {"5000 ", milliseconds(60'000)},
      {"-5", milliseconds(60'000)},
      {"5s", milliseconds(60'000)},
      {"", milliseconds(60'000)},
      {"+", milliseconds(60'000)},
      {"++5", milliseconds(60'000)},
      {"1e3", milliseconds(60'000)},
      {"\xff", milliseconds(60'000)},                      // not UTF-8
      {"18446744073709551615", PAIR_REQ_WAIT_MAX},          // the largest value: capped
      {"18446744073709551616", milliseconds(60'000)},       // one more: not a number of the range
  };
  for (const Case& c : cases) {
    ScopedEnv env("BRINDLEWAVE_PAIR_REQ_WAIT_MS", c.value);
    EXPECT_EQ(pair_request_wait(), c.wait) << (c.value ? *c.value : "<unset>");
  }
}

TEST(PairRequestWait, TheCapStillLeavesRoomOnTheClock) {
  // Adding the cap to now must not overflow steady_clock, so a deadline from the largest wait lies
  // in the future.
  const auto deadline = std::chrono::steady_clock::now() + PAIR_REQ_WAIT_MAX;
  EXPECT_GT(deadline, std::chrono::steady_clock::now());
}

}  // namespace
}  // namespace bw::test
