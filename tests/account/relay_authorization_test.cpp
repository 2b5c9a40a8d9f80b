/*
 * Tests getting a relay token from the account service. Signing in comes before any request. The
 * POST body names this device and the target. FakeRelay accepts the returned token and reports
 * both device ids from it. Each failing reply maps to one user text chosen by its status alone,
 * whatever the body says. The fixture's ready() signs in, loads this device's id and adds both
 * this device and "target-1" to the same account, so each test that expects a request calls it
 * first.
 */
#include "account/relay_authorization.h"

#include <gtest/gtest.h>

#include "account/device_identity.h"
#include "account_fixture.h"
#include "support/fake_relay.h"
#include "transport/relay/relay_connection.h"

namespace bw::test {
namespace {

// own_ is filled only by ready(); tests compare the sent body and the relay's answer against it.
class RelayAuthorization : public AccountTest {
 protected:
  // Signed in, this device registered, and a second device in the account.
  std::string ready() {
    sign_in_as("me@example.com");
    // The id lives in a file in the config folder; deleting that file at the end of
    // TheStatusAloneChoosesTheText is what brings the not-registered refusal.
    own_ = load_or_create_device_id(dir());
    service().add_device("me@example.com", J(R"({"device_id":")" + own_ + R"("})"));
    service().add_device("me@example.com", J(R"({"device_id":"target-1"})"));
    return own_;
  }
  std::string own_;
};

// Both entry points give the same sign-in text, and the empty request list shows the check happens
// before any network call.
TEST_F(RelayAuthorization, SignedOutAsksForLoginBeforeAnyRequest) {
  EXPECT_EQ(require_login_for_relay(dir()).error().text,
            "跨网络连接需要先登录账号：先在「关于」页登录，再点一次连接。");
  auto r = relay_authorize(dir(), base(), "target-1");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "跨网络连接需要先登录账号：先在「关于」页登录，再点一次连接。");
  EXPECT_TRUE(service().requests().empty());
}

TEST_F(RelayAuthorization, TokenNamesBothDevicesAndTheStandInRelayAdmitsIt) {
  ready();
  EXPECT_TRUE(require_login_for_relay(dir()));
  auto token = relay_authorize(dir(), base(), "target-1");
  ASSERT_TRUE(token) << token.error().text;
  const auto sent = service().requests_to("POST", "/api/relay/authorize");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].json(), J(R"({"from_device_id":")" + own_ + R"(","to_device_id":"target-1"})"));
  // No temporary files may remain in the config folder once the request is done.
  EXPECT_EQ(temp_files(), 0u);

  FakeRelay relay;
  // The connection reports this device as itself and "target-1" as its peer, so the token carries
  // both ids.
  auto connection = relay_connect(relay.url(), *token);
  ASSERT_TRUE(connection) << connection.error().text;
  EXPECT_EQ((*connection)->device_id(), own_);
  EXPECT_EQ((*connection)->peer_device_id(), "target-1");
}

// Status decides the text. A 200 without a string token is incomplete, and 400, 401, 404 and 503
// each have a fixed text. A 404 whose body talks about passwords still gets the target-gone text.
// Any other code, even 201 with a usable token, gets the generic text with the code in it.
TEST_F(RelayAuthorization, TheStatusAloneChoosesTheText) {
  ready();
  struct Case {
    FakeReply reply;
    std::string text;
  };
  const Case cases[] = {
      {FakeReply::json(200, J(R"({"relay":"x"})")), "服务返回的内容不完整，请稍后再试"},
      {FakeReply::json(200, J(R"({"token":17})")), "服务返回的内容不完整，请稍后再试"},
      {FakeReply::error(400, "device not found"), "本机设备还没登记到账户，稍等几秒（自动登记中）再重试。"},
      {FakeReply::error(401, "unauthorized"), "登录已失效：重新登录后再试跨网络连接。"},
      {FakeReply::error(404, "email or password is incorrect"), "对方设备已不在你的账户下，刷新设备列表后重试。"},
      {FakeReply::raw(503, "<html>down</html>"), "跨网络中继服务还没准备好，请稍后再试。"},
      {FakeReply::error(429, "too many requests"), "跨网络连接没成功（错误 429），请稍后再试"},
      {FakeReply::json(201, J(R"({"token":"t"})")), "跨网络连接没成功（错误 201），请稍后再试"},
  };
  for (const Case& c : cases) {
    service().script("POST", "/api/relay/authorize", c.reply);
    auto r = relay_authorize(dir(), base(), "target-1");
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().text, c.text);
  }
  // The stand-in's own refusals: a target outside the account, and this
  // device not registered.
  EXPECT_EQ(relay_authorize(dir(), base(), "stranger").error().text,
            "对方设备已不在你的账户下，刷新设备列表后重试。");
  std::filesystem::remove(dir() / DEVICE_FILE_NAME);
  EXPECT_EQ(relay_authorize(dir(), base(), "target-1").error().text,
            "本机设备还没登记到账户，稍等几秒（自动登记中）再重试。");
}

// A closed connection yields network_failure_message() unchanged, not a status-based text.
TEST_F(RelayAuthorization, NetworkFailureGivesTheRequestsOwnText) {
  ready();
  service().script("POST", "/api/relay/authorize", FakeReply::close());
  EXPECT_EQ(relay_authorize(dir(), base(), "target-1").error().text, network_failure_message());
}

}  // namespace
}  // namespace bw::test
