// The six-digit pairing code: TOTP with HMAC-SHA-256, 60-second periods,
// from the secret in pairsecret.json; and the job that shows it.
#include "account/pair_code.h"

#include <gtest/gtest.h>

#include "account/auth_tokens.h"
#include "account_fixture.h"
#include "foundation/text.h"

namespace bw {
namespace {

using test::AccountTest;
using test::J;

std::span<const std::uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// RFC 6238's SHA-256 key (32 bytes) and its eight-digit values; six digits
// are the last six of them (the same 31-bit number modulo 10^6).
constexpr std::string_view kRfcKey = "12345678901234567890123456789012";

TEST(PairCode, MatchesRfc6238Sha256ValuesReducedToSixDigits) {
  const std::vector<std::pair<std::int64_t, std::string>> rfc = {
      {59, "46119246"},         {1111111109, "68084774"}, {1111111111, "67062674"},
      {1234567890, "91819424"}, {2000000000, "90698825"}, {20000000000, "77737706"},
  };
  for (const auto& [t, eight] : rfc) {
    const std::uint64_t counter = static_cast<std::uint64_t>(t) / 30;  // the RFC's 30-second step
    EXPECT_EQ(totp_code(bytes(kRfcKey), counter), eight.substr(2)) << t;
    // Our step is 60 s: the same counter is reached at twice the time.
    EXPECT_EQ(pair_code_at(bytes(kRfcKey), 2 * t).code, eight.substr(2)) << t;
  }
}

TEST(PairCode, OneCodePerPeriodAndTheSecondsLeftCountDownToTheBoundary) {
  const PairCode first = pair_code_at(bytes(kRfcKey), 1200);
  EXPECT_EQ(first.seconds_left, 60u);
  EXPECT_EQ(pair_code_at(bytes(kRfcKey), 1259), (PairCode{first.code, 1}));
  EXPECT_EQ(pair_code_at(bytes(kRfcKey), 1230).code, first.code);
  EXPECT_NE(pair_code_at(bytes(kRfcKey), 1260).code, first.code);
  EXPECT_EQ(pair_code_at(bytes(kRfcKey), 1199).seconds_left, 1u);
  // Before the epoch counts as the epoch.
  EXPECT_EQ(pair_code_at(bytes(kRfcKey), -5), pair_code_at(bytes(kRfcKey), 0));
}

TEST(PairCode, LeadingZerosAreKept) {
  // Search a counter whose code is below 100000; it must still have six digits.
  bool found = false;
  for (std::uint64_t counter = 0; counter < 100000 && !found; ++counter) {
    const std::string code = totp_code(bytes("k"), counter);
    ASSERT_EQ(code.size(), 6u);
    found = code[0] == '0';
  }
  EXPECT_TRUE(found);
}

class PairCodeFiles : public AccountTest {
 protected:
  void put_secret(std::string_view email, std::string_view secret) {
    ASSERT_TRUE(create_dir_all(dir()));
    JsonValue doc = JsonValue::object();
    doc.add("email", email);
    doc.add("secret", secret);
    ASSERT_TRUE(write_text_file(dir() / PAIR_SECRET_FILE_NAME, json_to_text(doc)));
  }
  const LocalDeviceInfo info_{"Mac", "macos", ""};
};

TEST_F(PairCodeFiles, TheSecretCountsOnlyForItsOwnEmailAndWhenHexadecimal) {
  put_secret("alice@example.com", "3132333435363738393031323334353637383930313233343536373839303132");
  EXPECT_EQ(pair_code_for(dir(), "alice@example.com", 118).value().code, "119246");
  EXPECT_FALSE(pair_code_for(dir(), "Alice@example.com", 118));
  put_secret("alice@example.com", "zz");
  EXPECT_FALSE(pair_code_for(dir(), "alice@example.com", 118));
  std::filesystem::remove(dir() / PAIR_SECRET_FILE_NAME);
  EXPECT_FALSE(pair_code_for(dir(), "alice@example.com", 118));
}

TEST_F(PairCodeFiles, SignedOutAnswersNullWithoutARequest) {
  EXPECT_EQ(J(my_pair_code_json(dir(), base(), info_)), J(R"({"code":null})"));
  EXPECT_TRUE(service().requests().empty());
}

TEST_F(PairCodeFiles, ASecretOfAnotherAccountMakesTheDeviceRegisterAndShowTheNewCode) {
  sign_in_as("alice@example.com");
  put_secret("bob@example.com", "00112233");
  const std::int64_t before = unix_now_secs();
  const JsonValue reply = J(my_pair_code_json(dir(), base(), info_));
  const std::int64_t after = unix_now_secs();
  EXPECT_EQ(service().count("POST", "/api/devices/register"), 1u);
  const auto secret = service().pair_secret(load_or_create_device_id(dir()));
  ASSERT_TRUE(secret);
  EXPECT_EQ(json_read_string_or(read_json(PAIR_SECRET_FILE_NAME), "secret", ""), *secret);
  const auto key = *hex_decode(*secret);
  const std::string code = json_read_string_or(reply, "code", "");
  EXPECT_TRUE(code == pair_code_at(key, before).code || code == pair_code_at(key, after).code) << code;
  const JsonValue* left = json_get(reply, "seconds_left");
  ASSERT_TRUE(left != nullptr && left->is_number());
  EXPECT_GE(*left->if_number(), 1);
  EXPECT_LE(*left->if_number(), 60);
  // The member order of the reply.
  ASSERT_TRUE(reply.is_object());
  EXPECT_EQ(reply.if_object()->at(0).first, "code");
  // A second call uses the stored secret.
  (void)my_pair_code_json(dir(), base(), info_);
  EXPECT_EQ(service().count("POST", "/api/devices/register"), 1u);
}

TEST_F(PairCodeFiles, AFailedRegistrationAnswersNull) {
  sign_in_as("alice@example.com");
  service().script("POST", "/api/devices/register", test::FakeReply::error(500, "down"));
  EXPECT_EQ(J(my_pair_code_json(dir(), base(), info_)), J(R"({"code":null})"));
}

}  // namespace
}  // namespace bw
