// Pairing by code: the incoming poll and its slot, the requesting side's
// statuses and expiry, the answer, and the message table.
#include "account/code_pairing.h"

#include <gtest/gtest.h>

#include "account/device_identity.h"
#include "account/preauth.h"
#include "account_fixture.h"
#include "foundation/engine_log.h"
#include "foundation/paths.h"

namespace bw {
namespace {

using test::AccountTest;
using test::FakeReply;
using test::J;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr const char* kAliceEmail = "alice@example.com";

std::string log_text() { return read_text_file(engine_log_path()).value_or(""); }

// Each known server message maps to its own user text, and anything else falls back to a generic
// text that carries the HTTP status.
TEST(CodePairMessages, KnownMessagesAndTheFallback) {
  // Each pair is a server error message and the text expected for it. The last two rows show that
  // matching is on the whole message: a trailing "!" or a bare prefix gets the 409 fallback.
  const std::vector<std::pair<std::string, std::string>> table = {
      {"request expired", "对方没有在 60 秒内答复，请求已过期。重新输入对方当前的验证码再发一次。"},
      {"device not found", "本机还没登记到账户，正在自动补登记，稍等几秒再试。"},
      {"request not found", "这条连接请求已不存在（可能已过期），重新输入验证码再发一次。"},
      {"code not recognized", "验证码不对或已过期：确认对方设备页上当前显示的 6 位码（每 60 秒刷新），输对后重试。"},
      {"request already resolved", "这条请求已经被处理过了。"},
      {"too many wrong codes; try again later",
       "输错太多次，验证码连接已被锁定 10 分钟。先用自动检测或 IP 方式连接，稍后再试验证码。"},
      {"that computer is already handling another request", "对方正在处理另一条连接请求，等对方答复完再发一次。"},
      // Whole texts only.
      {"request expired!", "操作没成功（错误 409），请稍后再试"},
      {"code not", "操作没成功（错误 409），请稍后再试"},
  };
  // Wraps each message as {"error":{"message":...}}, the shape the mapper reads from. Status 409
  // is used for every row, so each fallback text shows "409".
  for (const auto& [message, text] : table) {
    JsonValue inner = JsonValue::object();
    inner.add("message", message);
    JsonValue body = JsonValue::object();
    body.add("error", inner);
    EXPECT_EQ(pair_code_error_message(409, body), text) << message;
  }
  // A null body has no message to look up, so status 502 goes straight to the fallback text with
  // 502 in it.
  EXPECT_EQ(pair_code_error_message(502, JsonValue()), "操作没成功（错误 502），请稍后再试");
}

// Only elements that are objects with a string "id" are kept, so the first element, 5 and "x" are
// dropped. String fields that are absent or of another kind become "". A missing or null "from_os"
// becomes "windows", as r2 and r4 show.
TEST(CodePairParsing, IncomingElements) {
  EXPECT_EQ(incoming_code_pair_requests(J(R"({"requests":[
      {"from_name":"no id"},
      {"id":"r2","from_name":"B","from_email":"b@x.io","from_device_id":"dev-b"},
      {"id":"r3","from_name":7,"from_os":"linux"},
      {"id":"r4","from_os":null}, 5, "x"]})")),
            (std::vector<IncomingCodePairRequest>{{"r2", "B", "b@x.io", "dev-b", "windows"},
                                                  {"r3", "", "", "", "linux"},
                                                  {"r4", "", "", "", "windows"}}));
  // A missing "requests", a non-array "requests" or a null body all give an empty list, and so do
  // elements whose id is a number.
  for (const char* body : {"{}", R"({"requests":{}})", "null", R"({"requests":[{"id":1}]})"}) {
    EXPECT_TRUE(incoming_code_pair_requests(J(body)).empty()) << body;
  }
}

// Pending carries nothing, Accepted carries an outcome, and Failed carries a user text in error.
TEST(CodePairParsing, StatusReplies) {
  EXPECT_EQ(judge_code_pair_status(J(R"({"status":"pending"})")).state, CodePairStatus::State::Pending);
  // The outcome takes "token" from the top level and device_id, name, os and lan_ip from "target",
  // in the field order of CodePairingOutcome.
  const CodePairStatus accepted = judge_code_pair_status(
      J(R"({"status":"accepted","token":"t","target":{"device_id":"d","name":"N","os":"macos","lan_ip":"10.0.0.2"}})"));
  EXPECT_EQ(accepted.state, CodePairStatus::State::Accepted);
  EXPECT_EQ(accepted.outcome, (CodePairingOutcome{"t", "d", "N", "macos", "10.0.0.2"}));
  // Without "target" (or with members of other kinds) the target is empty.
  EXPECT_EQ(judge_code_pair_status(J(R"({"status":"accepted"})")).outcome, CodePairingOutcome{});
  EXPECT_EQ(judge_code_pair_status(J(R"({"status":"accepted","token":5,"target":{"name":1}})")).outcome,
            CodePairingOutcome{});
  // Status matching is case-sensitive, so "Pending" counts as unrecognized, as do a numeric status
  // and a missing one.
  const std::vector<std::pair<std::string, std::string>> failures = {
      {R"({"status":"rejected"})", "对方拒绝了这次连接请求。"},
      {R"({"status":"expired"})", "对方没有在 60 秒内回应，请求已过期。重新输入对方当前的验证码再发一次。"},
      {R"({"status":"Pending"})", "服务返回的状态无法识别，请稍后再试"},
      {R"({"status":1})", "服务返回的状态无法识别，请稍后再试"},
      {R"({})", "服务返回的状态无法识别，请稍后再试"},
  };
  for (const auto& [body, text] : failures) {
    const CodePairStatus s = judge_code_pair_status(J(body));
    EXPECT_EQ(s.state, CodePairStatus::State::Failed) << body;
    EXPECT_EQ(s.error, text) << body;
  }
}

// The fixture owns the mutex and optional request that a poll slot works on, plus a clock position
// and a record of sleeps for jobs given fake_time_options().
class CodePairingTest : public AccountTest {
 protected:
  // The slot refers to the fixture's mutex and optional, so whatever a poll round stores through a
  // temporary slot() can be read from slot_request_ afterwards.
  CodePairSlot slot() { return CodePairSlot{slot_mutex_, slot_request_}; }
  std::size_t incoming_requests() const { return service_->count("GET", "/api/pair/requests/incoming"); }
  static std::string incoming_body(std::string_view requests) {
    return std::string(R"({"requests":)") + std::string(requests) + "}";
  }
  // The clock hook reads now_, and the sleep hook records each wait and adds it to now_. Deadline
  // tests therefore run without real waiting: two 1500 ms sleeps move now_ from 1 h to 1 h + 3 s.
  CodePairingOptions fake_time_options() {
    CodePairingOptions options;
    options.clock = [this] { return now_; };
    options.sleep = [this](std::chrono::milliseconds wait) {
      sleeps_.push_back(wait);
      now_ += wait;
    };
    return options;
  }

  std::mutex slot_mutex_;
  std::optional<IncomingCodePairRequest> slot_request_;
  Clock::time_point now_ = Clock::time_point(1h);
  std::vector<std::chrono::milliseconds> sleeps_;
};

// Signed out, a round returns false before any request is sent. Signed in but with a request
// already in the slot, it also sends nothing and leaves that request in place.
TEST_F(CodePairingTest, PollMakesNoRequestWhileSignedOutOrWhileARequestWaits) {
  EXPECT_FALSE(code_pair_poll_round(slot()));
  EXPECT_TRUE(service_->requests().empty());

  sign_in_as(kAliceEmail);
  slot_request_ = IncomingCodePairRequest{"waiting", "", "", "", "windows"};
  EXPECT_FALSE(code_pair_poll_round(slot()));
  EXPECT_TRUE(service_->requests().empty());
  EXPECT_EQ(slot_request_->id, "waiting");
}

// The first element has no id and is skipped. r2 is stored and r3 is not, because one round fills
// the slot with one request and returns true.
TEST_F(CodePairingTest, PollStoresTheFirstUsableRequest) {
  sign_in_as(kAliceEmail);
  service_->script("GET", "/api/pair/requests/incoming",
                   FakeReply::raw(200, incoming_body(R"([{"from_name":"x"},{"id":"r2","from_name":"B"},{"id":"r3"}])"),
                                  "application/json"));
  EXPECT_TRUE(code_pair_poll_round(slot()));
  EXPECT_EQ(slot_request_, (IncomingCodePairRequest{"r2", "B", "", "", "windows"}));
  const auto sent = service_->requests_to("GET", "/api/pair/requests/incoming");
  ASSERT_EQ(sent.size(), 1u);
  // The query names this device by its stored identifier, and the request carries the bearer
  // access token.
  EXPECT_EQ(sent[0].query, "device_id=" + load_or_create_device_id(dir()));
  EXPECT_TRUE(sent[0].bearer().has_value());
}

TEST_F(CodePairingTest, PollFailuresAreLoggedAndLeaveTheSlotEmpty) {
  sign_in_as(kAliceEmail);
  // This device is not registered: the stand-in answers "device not found".
  EXPECT_FALSE(code_pair_poll_round(slot()));
  // Each failure is logged under a "code pair poll: " prefix followed by the same user text the
  // message table gives.
  EXPECT_NE(log_text().find("code pair poll: 本机还没登记到账户，正在自动补登记，稍等几秒再试。"), std::string::npos);
  // A closed connection logs the network text, and neither failure puts anything in the slot.
  service_->script("GET", "/api/pair/requests/incoming", FakeReply::close());
  EXPECT_FALSE(code_pair_poll_round(slot()));
  EXPECT_NE(log_text().find("code pair poll: 网络不通，连不上登录服务，检查网络后重试"), std::string::npos);
  EXPECT_FALSE(slot_request_.has_value());
}

// The sleep hook checks the 2 s wait, then records how many incoming requests were sent before
// that sleep. It raises the stop flag during the third sleep.
TEST_F(CodePairingTest, PollThreadSleepsFirstAndEndsOnItsStopFlag) {
  sign_in_as(kAliceEmail);
  // The trailing -1 repeats this reply for any number of requests; the other scripts give a count
  // or serve once.
  service_->script("GET", "/api/pair/requests/incoming",
                   FakeReply::raw(200, incoming_body(R"([{"id":"r1"}])"), "application/json"), -1);
  auto stop = std::make_shared<StopSignal>();
  CodePairPollOptions options;
  std::vector<std::size_t> requests_before_sleep;
  options.sleep = [&](std::chrono::milliseconds wait) {
    EXPECT_EQ(wait, 2s);
    requests_before_sleep.push_back(incoming_requests());
    if (requests_before_sleep.size() == 3) stop->request();
  };
  code_pair_incoming_poll(slot(), stop, options);
  // Sleep, one request (stored), then no more requests while it waits.
  EXPECT_EQ(requests_before_sleep, (std::vector<std::size_t>{0, 1, 1}));
  EXPECT_EQ(slot_request_->id, "r1");
}

// Leading ASCII space and tab and a trailing ideographic space (U+3000) are removed before the
// code is sent. The request id "r/1" is percent-encoded in the status path.
TEST_F(CodePairingTest, RequestingByCodeSendsTheTrimmedCodeAndReturnsTheTarget) {
  sign_in_as(kAliceEmail);
  service_->script("POST", "/api/pair/code-request", FakeReply::json(200, J(R"({"request_id":"r/1"})")));
  service_->script("GET", "/api/pair/requests/*", FakeReply::json(200, J(R"({"status":"pending"})")), 2);
  service_->script("GET", "/api/pair/requests/*",
                   FakeReply::json(200, J(R"({"status":"accepted","token":"tok","target":
                       {"device_id":"dev-b","name":"B","os":"linux","lan_ip":"10.0.0.8"}})")));
  auto outcome = start_code_pairing_job(" \t123456\u3000", fake_time_options());
  ASSERT_TRUE(outcome.has_value()) << outcome.error().text;
  EXPECT_EQ(*outcome, (CodePairingOutcome{"tok", "dev-b", "B", "linux", "10.0.0.8"}));
  const std::string own = load_or_create_device_id(dir());
  EXPECT_EQ(service_->requests_to("POST", "/api/pair/code-request").at(0).json(),
            J(R"({"from_device_id":")" + own + R"(","code":"123456"})"));
  const auto polls = service_->requests_to("GET", "/api/pair/requests/*");
  // Two pending replies followed by accepted make three status requests. There is a 1500 ms sleep
  // between each pair of them and none after the accepted reply.
  ASSERT_EQ(polls.size(), 3u);
  EXPECT_EQ(polls[0].target, "/api/pair/requests/r%2F1?device_id=" + own);
  EXPECT_EQ(sleeps_, (std::vector<std::chrono::milliseconds>{1500ms, 1500ms}));
}

// Every status reply is pending, so only the job's 75 s deadline on the controlled clock ends it,
// and the result is the expired text.
TEST_F(CodePairingTest, APendingRequestExpiresAfterSeventyFiveSeconds) {
  sign_in_as(kAliceEmail);
  service_->script("POST", "/api/pair/code-request", FakeReply::json(200, J(R"({"request_id":"r1"})")));
  service_->script("GET", "/api/pair/requests/*", FakeReply::json(200, J(R"({"status":"pending"})")), -1);
  const Clock::time_point start = now_;
  auto outcome = start_code_pairing_job("123456", fake_time_options());
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().text, "对方没有在 60 秒内回应，请求已过期。重新输入对方当前的验证码再发一次。");
  // The deadline is tested after each "pending": the last status request is
  // at or just past 75 s, never a full interval later.
  EXPECT_GE(now_ - start, 75s);
  EXPECT_LT(now_ - start, 75s + 1500ms);
  // There is one more status request than sleeps because the job asks first and sleeps only
  // between asks.
  EXPECT_EQ(service_->count("GET", "/api/pair/requests/*"), sleeps_.size() + 1);
}

// Here the options have no clock or sleep hooks, so real time passes. With a 200 ms deadline and a
// 20 ms interval the failure is classed ErrorKind::TimedOut.
TEST_F(CodePairingTest, ShortenedWaitsOnTheRealClock) {
  sign_in_as(kAliceEmail);
  service_->script("POST", "/api/pair/code-request", FakeReply::json(200, J(R"({"request_id":"r1"})")));
  service_->script("GET", "/api/pair/requests/*", FakeReply::json(200, J(R"({"status":"pending"})")), -1);
  CodePairingOptions options;
  options.deadline = 200ms;
  options.status_interval = 20ms;
  auto outcome = start_code_pairing_job("123456", options);
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().kind, ErrorKind::TimedOut);
}

// A final status, an HTTP error on the status request or a refused code request each ends the job
// at once with its text, and no sleep is recorded.
TEST_F(CodePairingTest, FinalStatusesAndRefusalsEndTheJobAtOnce) {
  sign_in_as(kAliceEmail);
  struct Case {
    std::optional<FakeReply> code_reply;  // none: the request is accepted
    FakeReply status_reply;
    std::string text;
  };
  const std::vector<Case> cases = {
      {std::nullopt, FakeReply::json(200, J(R"({"status":"rejected"})")), "对方拒绝了这次连接请求。"},
      {std::nullopt, FakeReply::json(200, J(R"({"status":"expired"})")),
       "对方没有在 60 秒内回应，请求已过期。重新输入对方当前的验证码再发一次。"},
      {std::nullopt, FakeReply::json(200, J(R"({"status":"unknown"})")), "服务返回的状态无法识别，请稍后再试"},
      {std::nullopt, FakeReply::error(404, "request not found"),
       "这条连接请求已不存在（可能已过期），重新输入验证码再发一次。"},
      {FakeReply::error(429, "too many wrong codes; try again later"), FakeReply{},
       "输错太多次，验证码连接已被锁定 10 分钟。先用自动检测或 IP 方式连接，稍后再试验证码。"},
      {FakeReply::close(), FakeReply{}, "网络不通，连不上登录服务，检查网络后重试"},
  };
  for (const Case& c : cases) {
    // sleeps_ is shared across the loop, so it is cleared to judge each case on its own sleeps.
    sleeps_.clear();
    service_->script("POST", "/api/pair/code-request",
                     c.code_reply.value_or(FakeReply::json(200, J(R"({"request_id":"r1"})"))));
    // A status reply is scripted only when the code request succeeds, because a failed code
    // request already ends the job.
    if (!c.code_reply) service_->script("GET", "/api/pair/requests/*", c.status_reply);
    auto outcome = start_code_pairing_job("123456", fake_time_options());
    ASSERT_FALSE(outcome.has_value()) << c.text;
    EXPECT_EQ(outcome.error().text, c.text);
    EXPECT_TRUE(sleeps_.empty()) << c.text;
  }
}

// Both jobs check the stored sign-in first: they return the sign-in text and nothing reaches the
// service.
TEST_F(CodePairingTest, SignedOutJobsFailWithTheSignInText) {
  auto started = start_code_pairing_job("123456", fake_time_options());
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error().text, "还没登录，先登录再管理账户下的电脑");
  auto answered = answer_code_pair_request_job("r1", true);
  ASSERT_FALSE(answered.has_value());
  EXPECT_EQ(answered.error().text, "还没登录，先登录再管理账户下的电脑");
  EXPECT_TRUE(service_->requests().empty());
}

// The id "r 1" is percent-encoded into the path. The body names this device and the answer. A
// reply without "token_digest" gives an empty optional, a reply with one gives the digest, and a
// 409 goes through the message table.
TEST_F(CodePairingTest, AnsweringSendsTheAnswerAndReturnsTheDigest) {
  sign_in_as(kAliceEmail);
  const std::string own = load_or_create_device_id(dir());
  service_->script("POST", "/api/pair/requests/*/respond", FakeReply::json(200, J("{}")));
  auto refused = answer_code_pair_request_job("r 1", false);
  ASSERT_TRUE(refused.has_value()) << refused.error().text;
  EXPECT_FALSE(refused->has_value());
  const auto sent = service_->requests_to("POST", "/api/pair/requests/*/respond");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].path, "/api/pair/requests/r%201/respond");
  EXPECT_EQ(sent[0].json(), J(R"({"device_id":")" + own + R"(","accept":false})"));

  service_->script("POST", "/api/pair/requests/*/respond", FakeReply::json(200, J(R"({"token_digest":"abc"})")));
  auto accepted = answer_code_pair_request_job("r1", true);
  ASSERT_TRUE(accepted.has_value());
  EXPECT_EQ(*accepted, std::optional<std::string>("abc"));

  service_->script("POST", "/api/pair/requests/*/respond", FakeReply::error(409, "request already resolved"));
  auto again = answer_code_pair_request_job("r1", true);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().text, "这条请求已经被处理过了。");
}

// One call adds a preauth entry (device id, digest, display name), appends a machine "acct-" plus
// the device id with the request's os and no address, and calls the restart hook once.
TEST_F(CodePairingTest, StoringAnAcceptedGrantAddsTheEntryTheMachineAndRestarts) {
  std::mutex settings_mutex;
  Settings settings = default_settings();
  int restarts = 0;
  const IncomingCodePairRequest request{"r1", "B 的电脑", "b@x.io", "dev-b", "linux"};
  const std::string digest(64, 'c');
  ASSERT_TRUE(store_code_pair_grant(dir(), settings_mutex, settings, request, digest, [&] { ++restarts; }));
  EXPECT_EQ(restarts, 1);
  EXPECT_EQ(load_preauth(dir()), (std::vector<PreauthEntry>{{"dev-b", digest, "B 的电脑"}}));
  const Machine& added = settings.machines.back();
  EXPECT_EQ(added.id, "acct-dev-b");
  EXPECT_EQ(added.os, "linux");
  EXPECT_FALSE(added.addr.has_value());

  // A preauth.json that cannot be read (here a folder) is not replaced: the
  // answer fails.
  std::filesystem::remove(dir() / PREAUTH_FILE_NAME);
  // A directory at the preauth path makes the save fail. The error keeps its fixed prefix, the
  // restart count stays at 1, and a log line records the failure.
  ASSERT_TRUE(create_dir_all(dir() / PREAUTH_FILE_NAME));
  auto failed = store_code_pair_grant(dir(), settings_mutex, settings, request, std::string(64, 'd'),
                                      [&] { ++restarts; });
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().text.starts_with("同意已发出，但本机保存对方凭据失败：预授权记录保存失败："))
      << failed.error().text;
  EXPECT_EQ(restarts, 1);
  EXPECT_NE(log_text().find("code pair: preauth save failed: "), std::string::npos);
}

}  // namespace
}  // namespace bw
