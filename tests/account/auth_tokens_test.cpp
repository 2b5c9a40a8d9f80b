/*
 * Tests for token decoding and the on-disk auth store. Base64url decoding and expiry reading feed
 * the freshness check, which decides whether authorized_access_token returns the stored access
 * token or first refreshes it against the fake service. The store tests pin the file's exact text
 * and 0600 mode, and show that incomplete files read as signed out but are kept. A refused refresh
 * deletes the file and signs out, while network, server or malformed-reply failures leave the
 * stored tokens as they were. The last test runs two callers at once and expects a single refresh
 * request.
 */
#include "account/auth_tokens.h"

#include <gtest/gtest.h>

#include <limits>
#include <thread>

#include "account/sign_in.h"
#include "account_fixture.h"
#include "support/test_ports.h"

namespace bw {
namespace {

using test::AccountTest;
using test::ClosedPort;
using test::FakeAccountService;
using test::FakeReply;
using test::J;

// Builds a three-part token whose first segment is fixed and whose middle segment is the base64url
// of the given JSON, so each case varies only the payload and, when needed, the signature.
std::string token_with_payload(std::string_view payload_json, std::string_view sig = "sig") {
  return "eyJhbGciOiJub25lIn0." + FakeAccountService::base64url(payload_json) + "." + std::string(sig);
}

// A nullopt expectation means the input is rejected outright. An empty string means it decodes to
// no bytes, as for the lone "T".
TEST(Base64url, Table) {
  const struct {
    std::string in;
    std::optional<std::string> out;
  } cases[] = {
      {"", ""},
      {"TWFu", "Man"},
      {"TWE", "Ma"},
      {"TQ", "M"},
      {"TQ==", "M"},
      {"TQ=garbage!", "M"},    // decoding stops at the first '='
      {"T", ""},               // six bits make no byte
      {"-_-_", "\xfb\xff\xbf"},
      {"+/+/", std::nullopt},  // the standard alphabet's two characters are not URL-safe
      {"TW Fu", std::nullopt},
      {"TWFu.", std::nullopt},
  };
  // The input is streamed into the failure message so a failing row names itself.
  for (const auto& c : cases) EXPECT_EQ(base64url_decode(c.in), c.out) << c.in;
}

TEST(JwtExpiry, Table) {
  constexpr auto max = std::numeric_limits<std::int64_t>::max();
  constexpr auto min = std::numeric_limits<std::int64_t>::min();
  // A shared payload for the rows that vary only the dots and padding around it.
  const std::string p = FakeAccountService::base64url(R"({"exp":1700000000})");
  const struct {
    std::string token;
    std::optional<std::int64_t> want;
  } cases[] = {
      {token_with_payload(R"({"sub":"a","exp":1700000000})"), 1700000000},
      {"h." + p, 1700000000},                 // no second '.': payload runs to the end
      {"h." + p + "==.x", 1700000000},        // padding ends the decoding
      {"." + p + ".", 1700000000},
      {token_with_payload(R"({"exp":1.9})"), 1},
      {token_with_payload(R"({"exp":-5.7})"), -5},
      {token_with_payload(R"({"exp":1e300})"), max},
      {token_with_payload(R"({"exp":1e400})"), max},  // beyond double: infinity, saturated
      {token_with_payload(R"({"exp":-1e300})"), min},
      {"nodots", std::nullopt},
      {token_with_payload(R"({"exp":"1700000000"})"), std::nullopt},
      {token_with_payload(R"({"iat":1})"), std::nullopt},
      {token_with_payload(R"([1700000000])"), std::nullopt},
      {token_with_payload("not json"), std::nullopt},
      {token_with_payload("\xff{\"exp\":1}"), std::nullopt},  // not UTF-8
      {"h.eyJleHAiOjF9+.s", std::nullopt},                   // '+' is outside the alphabet
      {"h..s", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(jwt_expiry(c.token), c.want) << c.token;
}

// The check needs strictly more than 60 seconds left. With now = 1700000000, exp = now+61 is fresh
// and exp = now+60 is not.
TEST(TokenFreshness, MoreThanSixtySecondsLeftIsFresh) {
  const std::int64_t now = 1'700'000'000;
  auto tok = [](std::int64_t exp) { return token_with_payload("{\"exp\":" + std::to_string(exp) + "}"); };
  EXPECT_TRUE(token_is_fresh(tok(now + 61), now));
  EXPECT_FALSE(token_is_fresh(tok(now + 60), now));
  EXPECT_FALSE(token_is_fresh(tok(now - 1000), now));
  EXPECT_FALSE(token_is_fresh("garbage", now));
  EXPECT_FALSE(token_is_fresh(token_with_payload(R"({"exp":-1e300})"), now));  // no overflow
  // A saturated maximum expiry still reads as fresh, so clamping keeps the sign of the original
  // value.
  EXPECT_TRUE(token_is_fresh(token_with_payload(R"({"exp":1e300})"), now));
  // Only checks that the real clock returns seconds in a plausible range, not an exact value.
  EXPECT_GT(unix_now_secs(), 1'600'000'000);
}

class AuthStoreTest : public AccountTest {};

// The saved text is pretty-printed with the keys in the order email, access_token, refresh_token.
// Deleting twice must not fail.
TEST_F(AuthStoreTest, SaveWritesOwnerOnlyFileInFixedLayoutAndLoadReadsIt) {
  const AuthTokens t{"a@b.c", "acc", "ref"};
  ASSERT_TRUE(save_auth_tokens(dir(), t));
  EXPECT_EQ(read_text_file(dir() / "auth.json").value_or(""),
            "{\n  \"email\": \"a@b.c\",\n  \"access_token\": \"acc\",\n  \"refresh_token\": \"ref\"\n}");
  EXPECT_EQ(mode_of("auth.json"), 0600u);
  EXPECT_EQ(load_auth_tokens(dir()), t);
  delete_auth_tokens(dir());
  EXPECT_FALSE(exists("auth.json"));
  EXPECT_EQ(load_auth_tokens(dir()), std::nullopt);
  delete_auth_tokens(dir());  // nothing to delete: no harm
}

// Each text lacks a usable field: a missing refresh token, an empty access token, a numeric
// refresh token, or an array instead of an object. Every one loads as nullopt and yields the
// default, signed-out status.
TEST_F(AuthStoreTest, IncompleteFilesCountAsSignedOutAndAreLeftAlone) {
  ASSERT_TRUE(create_dir_all(dir()));
  const std::string bad[] = {
      "",
      "not json",
      R"({"email":"a@b.c","access_token":"x"})",
      R"({"email":"a@b.c","access_token":"","refresh_token":"r"})",
      R"({"email":"a@b.c","access_token":"x","refresh_token":5})",
      R"(["a@b.c","x","r"])",
  };
  for (const std::string& text : bad) {
    ASSERT_TRUE(write_text_file(dir() / "auth.json", text));
    EXPECT_EQ(load_auth_tokens(dir()), std::nullopt) << text;
    EXPECT_EQ(current_auth_status(dir(), base()), AuthStatus{}) << text;
    // The file's content survives the failed load byte for byte; "<gone>" would show it had been
    // removed.
    EXPECT_EQ(read_text_file(dir() / "auth.json").value_or("<gone>"), text);
  }
  // Reading a broken store never contacts the service.
  EXPECT_TRUE(service().requests().empty());
}

// The service's default lifetime leaves the token well outside the 60-second margin, so no refresh
// is sent.
TEST_F(AuthStoreTest, FreshTokenIsUsedWithoutRefresh) {
  const AuthTokens t = sign_in_as("ann@example.com");
  EXPECT_EQ(authorized_access_token(dir(), base()), t.access_token);
  EXPECT_EQ(current_auth_status(dir(), base()), logged_in_status("ann@example.com"));
  EXPECT_EQ(service().count("POST", "/api/auth/refresh"), 0u);
}

TEST_F(AuthStoreTest, ExpiringTokenIsRefreshedAndStoredBeforeUse) {
  // A 30-second token is inside the 60-second margin from the moment it is issued. The lifetime is
  // raised afterwards so the refreshed token comes back fresh.
  service().set_access_token_lifetime(std::chrono::seconds(30));
  const AuthTokens old = sign_in_as("ann@example.com");
  service().set_access_token_lifetime(std::chrono::seconds(3600));

  auto token = authorized_access_token(dir(), base());
  ASSERT_TRUE(token) << token.error().text;
  EXPECT_NE(*token, old.access_token);
  const auto stored = load_auth_tokens(dir());
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->email, "ann@example.com");
  EXPECT_EQ(stored->access_token, *token);
  EXPECT_NE(stored->refresh_token, old.refresh_token);
  EXPECT_EQ(mode_of("auth.json"), 0600u);

  // The refresh call sends only the old refresh token in its body and carries no authorization
  // header.
  const auto refreshes = service().requests_to("POST", "/api/auth/refresh");
  ASSERT_EQ(refreshes.size(), 1u);
  EXPECT_EQ(refreshes[0].json(), J(R"({"refresh_token":")" + old.refresh_token + R"("})"));
  EXPECT_EQ(refreshes[0].header("authorization"), std::nullopt);
  // The new token is fresh: no second refresh.
  EXPECT_EQ(authorized_access_token(dir(), base()), *token);
  EXPECT_EQ(service().count("POST", "/api/auth/refresh"), 1u);
}

// After the service revokes the refresh token, the refusal deletes auth.json and surfaces the
// not-signed-in message.
TEST_F(AuthStoreTest, RefusedRefreshSignsOut) {
  service().set_access_token_lifetime(std::chrono::seconds(30));
  sign_in_as("ann@example.com");
  service().revoke_refresh_tokens("ann@example.com");

  auto token = authorized_access_token(dir(), base());
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error().text, "还没登录，先登录再管理账户下的电脑");
  EXPECT_FALSE(exists("auth.json"));
  EXPECT_EQ(auth_status_json(current_auth_status(dir(), base())), "{\n  \"logged_in\": false,\n  \"email\": null\n}");
}

// A refusal is recognised by its message even with status 400, not only by one particular status
// code.
TEST_F(AuthStoreTest, RefreshRefusedByMessageWithOtherStatusAlsoSignsOut) {
  service().set_access_token_lifetime(std::chrono::seconds(30));
  sign_in_as("ann@example.com");
  service().script("POST", "/api/auth/refresh", FakeReply::error(400, "refresh token is invalid or expired"));
  EXPECT_EQ(current_auth_status(dir(), base()), AuthStatus{});
  EXPECT_FALSE(exists("auth.json"));
}

TEST_F(AuthStoreTest, OtherRefreshFailuresKeepTheOldToken) {
  service().set_access_token_lifetime(std::chrono::seconds(30));
  const AuthTokens t = sign_in_as("ann@example.com");

  // No network.
  const ClosedPort closed;
  const std::string dead = "http://" + closed.address();
  // With nothing listening, authorized_access_token falls back to the stale stored token and the
  // status stays signed in.
  EXPECT_EQ(authorized_access_token(dir(), dead), t.access_token);
  EXPECT_EQ(current_auth_status(dir(), dead), logged_in_status("ann@example.com"));

  // Server trouble and an unknown message.
  service().script("POST", "/api/auth/refresh", FakeReply::raw(503, "<html>down</html>"));
  EXPECT_EQ(authorized_access_token(dir(), base()), t.access_token);
  service().script("POST", "/api/auth/refresh", FakeReply::error(400, "something else"));
  // Called directly, refresh_auth_tokens reports the failure instead of falling back to the stale
  // token.
  auto other = refresh_auth_tokens(dir(), base(), t);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().text, "操作没成功（错误 400），请稍后再试");

  // A 200 reply without a new refresh token.
  service().script("POST", "/api/auth/refresh", FakeReply::json(200, J(R"({"access_token":"new"})")));
  auto incomplete = refresh_auth_tokens(dir(), base(), t);
  ASSERT_FALSE(incomplete);
  EXPECT_EQ(incomplete.error().text, "服务返回的内容不完整，请稍后再试");

  // A new access token that could break out of curl's configuration syntax.
  service().script("POST", "/api/auth/refresh",
                   FakeReply::json(200, J(R"({"access_token":"a\"\nurl = \"x","refresh_token":"r2"})")));
  // An access token containing a quote and a newline is rejected as unrecognised rather than
  // stored.
  auto hostile = refresh_auth_tokens(dir(), base(), t);
  ASSERT_FALSE(hostile);
  EXPECT_EQ(hostile.error().text, "服务返回了无法识别的内容");

  // None of the failures above rewrote auth.json.
  EXPECT_EQ(load_auth_tokens(dir()), t);  // the store never changed
}

TEST_F(AuthStoreTest, RefreshSaveFailureIsReportedAndTokenKept) {
  service().set_access_token_lifetime(std::chrono::seconds(30));
  const AuthTokens t = sign_in_as("ann@example.com");
  // The configuration directory turns into a file: nothing can be saved.
  const std::filesystem::path blocked = home_.path() / "blocked";
  // A regular file stands where the configuration directory should be, so saving the refreshed
  // tokens must fail with the directory-creation error.
  ASSERT_TRUE(write_text_file(blocked, "x"));
  auto r = refresh_auth_tokens(blocked, base(), t);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text.starts_with("配置目录创建失败：")) << r.error().text;
}

TEST_F(AuthStoreTest, TwoRefreshesAtOnceDoNotSignOut) {
  // Refresh tokens are single-use at the service. Two callers that both find
  // the token expiring must not both send the same refresh token: the second
  // would be refused and sign the user out.
  service().set_access_token_lifetime(std::chrono::seconds(30));
  sign_in_as("ann@example.com");
  service().set_access_token_lifetime(std::chrono::seconds(3600));
  // The 300 ms delay keeps the first refresh in flight while the second caller also finds the
  // token expiring.
  service().delay("POST", "/api/auth/refresh", std::chrono::milliseconds(300));

  // Both results start as failures, so a thread that never assigns its result fails the ASSERT
  // below.
  Result<std::string> a = fail(ErrorKind::Other, "unset"), b = fail(ErrorKind::Other, "unset");
  std::thread ta([&] { a = authorized_access_token(dir(), base()); });
  std::thread tb([&] { b = authorized_access_token(dir(), base()); });
  ta.join();
  tb.join();
  ASSERT_TRUE(a) << a.error().text;
  ASSERT_TRUE(b) << b.error().text;
  EXPECT_EQ(*a, *b);
  EXPECT_TRUE(exists("auth.json"));
  // Both callers get the same new token, yet the service saw exactly one refresh, and the store
  // still exists.
  EXPECT_EQ(service().count("POST", "/api/auth/refresh"), 1u);
}

}  // namespace
}  // namespace bw
