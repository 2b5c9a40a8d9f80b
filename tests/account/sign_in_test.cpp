/*
 * Tests the account sign-in jobs. E-mail and password are checked locally before any request. The
 * e-mail is lower-cased in the request body. Login, register and logout run against the fake
 * service. Each service status and message turns into one user text. Unusable replies are refused,
 * and the tests check what ends up in auth.json and pairsecret.json. The jobs return
 * pretty-printed status JSON, which auth_status_job must reproduce afterwards.
 */
#include "account/sign_in.h"

#include <gtest/gtest.h>

#include "account/device_identity.h"
#include "account_fixture.h"
#include "support/test_ports.h"

namespace bw {
namespace {

using test::AccountTest;
using test::ClosedPort;
using test::FakeReply;
using test::J;

const std::string kBadEmail = "邮箱格式不对，检查一下再试";
const std::string kShortPassword = "密码至少要 8 位";

// The e-mail needs text before its first '@', and after it a part holding a dot at neither end.
// Whitespace of any kind, Unicode spaces and separators included, rejects it. The e-mail is judged
// before the password. Password length counts characters, not bytes: 8 CJK characters (24 bytes)
// pass, 7 (21 bytes) fail.
TEST(ValidateCredentials, Table) {
  const struct {
    std::string email, password;
    // An empty error marks a row that must be accepted.
    std::string error;  // empty: accepted
  } cases[] = {
      {"a@b.c", "12345678", ""},
      {"a@b@c.d", "12345678", ""},       // the part after the first '@' may hold another
      {"a@b.c@d", "12345678", ""},
      {"张三@例子.中国", "12345678", ""},
      {"@b.c", "12345678", kBadEmail},
      {"ab.c", "12345678", kBadEmail},
      {"a@bc", "12345678", kBadEmail},
      {"a@.b.c", "12345678", kBadEmail},
      {"a@b.c.", "12345678", kBadEmail},
      {"a@b@c", "12345678", kBadEmail},
      {" a@b.c", "12345678", kBadEmail},
      {"a@b.c ", "12345678", kBadEmail},
      {"a b@c.d", "12345678", kBadEmail},
      {"a@b.c\t", "12345678", kBadEmail},
      {"a@b\u00a0.c", "12345678", kBadEmail},  // no-break space
      {"a@b.c\u3000", "12345678", kBadEmail},  // ideographic space
      {"a@b.c\u2028", "12345678", kBadEmail},  // line separator
      {"a@b.c\u0085", "12345678", kBadEmail},  // next line
      {"bad", "short", kBadEmail},             // the e-mail is judged first
      {"a@b.c", "1234567", kShortPassword},
      {"a@b.c", "", kShortPassword},
      {"a@b.c", "密码密码密码密码", ""},          // 8 characters, 24 bytes
      {"a@b.c", "密码密码密码密", kShortPassword},  // 7 characters, 21 bytes
      {"a@b.c", "😀😀😀😀😀😀😀😀", ""},
      {"a@b.c", "        ", ""},  // blanks are characters too
  };
  // A rejected row must fail with exactly the listed text, not just fail.
  for (const auto& c : cases) {
    auto st = validate_credentials(c.email, c.password);
    if (c.error.empty()) {
      EXPECT_TRUE(st) << c.email << " / " << c.password;
    } else {
      ASSERT_FALSE(st) << c.email << " / " << c.password;
      EXPECT_EQ(st.error().text, c.error) << c.email << " / " << c.password;
    }
  }
}

// Lower-casing covers Unicode: Ä becomes ä, İ becomes i with a combining dot, and the last Σ of a
// word becomes final ς. The password and the fixed "app" field pass through unchanged.
TEST(CredentialsBody, EmailFullyLowerCasedPasswordUnchanged) {
  EXPECT_EQ(json_to_text(credentials_body_json("ÄLİCE.ΣΑΣ@Example.COM", "PassWord!")),
            json_to_text(J(R"({"app":"brindlewave","email":"äli̇ce.σας@example.com","password":"PassWord!"})")));
}

class SignInTest : public AccountTest {};

// Login sends the lower-cased e-mail with no authorization header. It stores the tokens with the
// e-mail the service returned and leaves auth.json readable by the owner only (0600).
TEST_F(SignInTest, LoginStoresTokensAndReportsSignedIn) {
  service().add_account("alice@example.com", "password123");
  auto r = auth_login_job("Alice@Example.com", "password123");
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(*r, "{\n  \"logged_in\": true,\n  \"email\": \"alice@example.com\"\n}");

  const auto sent = service().requests_to("POST", "/api/auth/login");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].body, json_to_text(J(R"({"app":"brindlewave","email":"alice@example.com","password":"password123"})")));
  EXPECT_EQ(sent[0].header("authorization"), std::nullopt);

  const auto stored = load_auth_tokens(dir());
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->email, "alice@example.com");
  EXPECT_EQ(mode_of("auth.json"), 0600u);
  test::FakeRequest probe;
  probe.headers = {{"authorization", "Bearer " + stored->access_token}};
  // The service recognises the stored access token as a Bearer credential, so what was saved is
  // the token it issued.
  EXPECT_EQ(service().authenticated_email(probe), "alice@example.com");  // the token the service issued
  EXPECT_EQ(auth_status_job(), *r);
}

// A second registration of the same e-mail is refused by the service with the already-registered
// text.
TEST_F(SignInTest, RegisterCreatesTheAccountOnce) {
  auto first = auth_register_job("new@example.com", "longenough");
  ASSERT_TRUE(first) << first.error().text;
  EXPECT_EQ(*first, auth_status_json(logged_in_status("new@example.com")));
  EXPECT_EQ(service().count("POST", "/api/auth/register"), 1u);

  auto again = auth_register_job("new@example.com", "longenough");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text, "这个邮箱已经注册过了，直接登录就行");
}

// Failing local checks send nothing and create no auth.json.
TEST_F(SignInTest, LocalCheckFailsBeforeAnyRequest) {
  auto email = auth_login_job("not an email", "password123");
  ASSERT_FALSE(email);
  EXPECT_EQ(email.error().text, kBadEmail);
  auto password = auth_register_job("a@b.c", "short");
  ASSERT_FALSE(password);
  EXPECT_EQ(password.error().text, kShortPassword);
  EXPECT_TRUE(service().requests().empty());
  EXPECT_FALSE(exists("auth.json"));
}

// The text comes from status plus exact message. "account is disabled" still matches with a suffix
// after a colon, but "incorrect!" with an extra character falls to the generic text with its code.
// So do a non-string message, other bodies, and 201, since only 200 counts as success. A closed
// connection gets the network text.
TEST_F(SignInTest, EachServiceMessageMapsToItsText) {
  const struct {
    FakeReply reply;
    std::string want;
  } cases[] = {
      {FakeReply::error(400, "a valid email is required"), "邮箱格式不对，检查一下再试"},
      {FakeReply::error(401, "email or password is incorrect"), "邮箱或密码不正确"},
      {FakeReply::error(401, "refresh token is invalid or expired"), "登录已过期，请重新登录"},
      {FakeReply::error(400, "password must be at least 8 characters"), "密码至少要 8 位"},
      {FakeReply::error(409, "an account with this email already exists"), "这个邮箱已经注册过了，直接登录就行"},
      {FakeReply::error(403, "account is disabled"), "账号已被停用，暂时不能登录"},
      {FakeReply::error(403, "account is disabled: too many attempts"), "账号已被停用，暂时不能登录"},
      {FakeReply::error(400, "app must be one of: x, y"), "登录服务还没有开通 Brindlewave，请稍后再试"},
      {FakeReply::error(401, "email or password is incorrect!"), "操作没成功（错误 401），请稍后再试"},
      {FakeReply::error(429, "slow down"), "操作没成功（错误 429），请稍后再试"},
      {FakeReply::json(400, J(R"({"error":{"message":42}})")), "操作没成功（错误 400），请稍后再试"},
      {FakeReply::json(500, J(R"({"detail":"boom"})")), "操作没成功（错误 500），请稍后再试"},
      {FakeReply::raw(502, "<html>Bad gateway</html>"), "操作没成功（错误 502），请稍后再试"},
      {FakeReply::raw(201, "{}"), "操作没成功（错误 201），请稍后再试"},  // only 200 is success
      {FakeReply::close(), "网络不通，连不上登录服务，检查网络后重试"},
  };
  for (const auto& c : cases) {
    service().script("POST", "/api/auth/login", c.reply);
    auto r = auth_login_job("a@b.c", "password123");
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(r.error().text, c.want);
  }
  // The real service's own refusals go the same way.
  service().add_account("off@example.com", "password123");
  service().disable_account("off@example.com");
  EXPECT_EQ(auth_login_job("off@example.com", "password123").error().text, "账号已被停用，暂时不能登录");
  EXPECT_EQ(auth_login_job("off@example.com", "wrongpassword").error().text, "邮箱或密码不正确");
  EXPECT_FALSE(exists("auth.json"));
}

// Without a user object in the reply, the stored e-mail is exactly as typed, capitals included.
TEST_F(SignInTest, ReplyWithoutUserKeepsTheTypedEmail) {
  service().script("POST", "/api/auth/login", FakeReply::json(200, J(R"({"access_token":"a.b.c","refresh_token":"r"})")));
  auto r = auth_login_job("Typed@Example.com", "password123");
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(load_auth_tokens(dir()), (AuthTokens{"Typed@Example.com", "a.b.c", "r"}));
  EXPECT_EQ(*r, auth_status_json(logged_in_status("Typed@Example.com")));
}

// Missing refresh token, empty or non-string access token and non-JSON give the incomplete text.
// Tokens holding a quote plus newline, or ending in a backslash, would break the configuration
// file the token is written into, so they get a separate text. Nothing is stored in any case.
TEST_F(SignInTest, UnusableRepliesAreRefusedAndNothingStored) {
  const struct {
    std::string body;
    std::string want;
  } cases[] = {
      {R"({"access_token":"a","user":{"email":"x@y.z"}})", "服务返回的内容不完整，请稍后再试"},
      {R"({"access_token":"","refresh_token":"r"})", "服务返回的内容不完整，请稍后再试"},
      {R"({"access_token":1,"refresh_token":"r"})", "服务返回的内容不完整，请稍后再试"},
      {"not json", "服务返回的内容不完整，请稍后再试"},
      // An access token that would add curl options through the configuration file.
      {R"({"access_token":"x\"\nurl = \"http://127.0.0.1:1/pwned","refresh_token":"r"})", "服务返回了无法识别的内容"},
      {R"({"access_token":"x\\","refresh_token":"r"})", "服务返回了无法识别的内容"},
  };
  for (const auto& c : cases) {
    service().script("POST", "/api/auth/login", FakeReply::raw(200, c.body, "application/json"));
    auto r = auth_login_job("a@b.c", "password123");
    ASSERT_FALSE(r) << c.body;
    EXPECT_EQ(r.error().text, c.want) << c.body;
    EXPECT_FALSE(exists("auth.json"));
  }
}

// The config directory pointing at a regular file fails at directory creation. A folder named
// auth.json fails at saving. Only prefixes are compared because a detail follows.
TEST_F(SignInTest, SaveFailuresAreReported) {
  service().add_account("a@b.c", "password123");
  ASSERT_TRUE(write_text_file(home_.path() / "file", "x"));
  {
    test::ScopedEnv cfg("BRINDLEWAVE_CONFIG_DIR", (home_.path() / "file").string());
    auto r = auth_login_job("a@b.c", "password123");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().text.starts_with("配置目录创建失败：")) << r.error().text;
  }
  // auth.json is a folder: the directory is there but the file cannot be written.
  ASSERT_TRUE(create_dir_all(dir() / "auth.json" / "x"));
  auto r = auth_login_job("a@b.c", "password123");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text.starts_with("登录状态保存失败：")) << r.error().text;
}

// Logout sends the stored refresh token, removes auth.json and pairsecret.json, and reports signed
// out.
TEST_F(SignInTest, LogoutRemovesTheFilesAndTellsTheService) {
  const AuthTokens t = sign_in_as("ann@example.com");
  ASSERT_TRUE(save_pair_secret(dir(), "ann@example.com", "abcd"));
  ASSERT_TRUE(exists("pairsecret.json"));

  EXPECT_EQ(auth_logout_job(), "{\n  \"logged_in\": false,\n  \"email\": null\n}");
  EXPECT_FALSE(exists("auth.json"));
  EXPECT_FALSE(exists("pairsecret.json"));
  const auto sent = service().requests_to("POST", "/api/auth/logout");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].json(), J(R"({"refresh_token":")" + t.refresh_token + R"("})"));
  EXPECT_EQ(auth_status_job(), "{\n  \"logged_in\": false,\n  \"email\": null\n}");
}

// With the service unreachable, logout still deletes both files and returns the signed-out status.
TEST_F(SignInTest, LogoutWithoutNetworkStillSignsOut) {
  sign_in_as("ann@example.com");
  ASSERT_TRUE(save_pair_secret(dir(), "ann@example.com", "abcd"));
  const ClosedPort closed;
  test::ScopedEnv api("BRINDLEWAVE_AUTH_API", "http://" + closed.address());
  EXPECT_EQ(auth_logout_job(), auth_status_json(AuthStatus{}));
  EXPECT_FALSE(exists("auth.json"));
  EXPECT_FALSE(exists("pairsecret.json"));
}

// With no tokens stored, logout makes no request.
TEST_F(SignInTest, LogoutWhileSignedOutSendsNothing) {
  EXPECT_EQ(auth_logout_job(), auth_status_json(AuthStatus{}));
  EXPECT_TRUE(service().requests().empty());
}

}  // namespace
}  // namespace bw
