// Two installations of one account pair by code through the stand-in
// service: A shows its code, B sends it, A's poll sees the request, A
// accepts; A keeps the digest as a pre-authorisation and the account
// machine, B holds the token whose digest that is.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "account/account_request.h"
#include "account/code_pairing.h"
#include "account/device_identity.h"
#include "account/pair_code.h"
#include "account/preauth.h"
#include "account/presence_heartbeat.h"
#include "account_fixture.h"
#include "foundation/paths.h"
#include "foundation/sha256.h"
#include "foundation/text.h"

namespace bw {
namespace {

using test::AccountTest;
using test::J;
using namespace std::chrono_literals;

constexpr const char* kTeamEmail = "team@example.com";

class CodePairingFlow : public AccountTest {
 protected:
  // A signed-in installation in `where`, registered by its heartbeat's first cycle.
  void start_installation(const std::filesystem::path& where, std::string_view name) {
    const test::FakeTokens t = service().issue_tokens(kTeamEmail);
    ASSERT_TRUE(save_auth_tokens(where, AuthTokens{kTeamEmail, t.access_token, t.refresh_token}));
    std::mutex m;
    Settings s = default_settings();
    PresenceHeartbeatOptions options;
    options.location.config_dir = where;
    options.device_info = [name = std::string(name)] { return LocalDeviceInfo{name, "macos", "192.168.7.5"}; };
    PresenceHeartbeatMemory memory;
    presence_heartbeat_cycle(memory, PresenceHeartbeatHooks{m, s, {}}, options);
    ASSERT_TRUE(memory.registered_email.has_value());
  }
};

TEST_F(CodePairingFlow, TwoInstallationsPairByCode) {
  service().add_account(kTeamEmail, "password123");
  const std::filesystem::path a_dir = dir();  // A also owns the settings file of the environment
  test::TempDir b_home;
  const std::filesystem::path b_dir = b_home.path() / "config";
  start_installation(a_dir, "A 的 Mac");
  start_installation(b_dir, "B 的 Mac");
  const std::string a_id = load_or_create_device_id(a_dir);
  const std::string b_id = load_or_create_device_id(b_dir);
  ASSERT_NE(a_id, b_id);

  // A shows its code (the job's own form, in A's directory).
  const JsonValue shown = J(my_pair_code_json(a_dir, base(), LocalDeviceInfo{"A 的 Mac", "macos", ""}));
  const std::string code = json_read_string_or(shown, "code", "");
  ASSERT_EQ(code.size(), 6u) << json_to_text(shown);

  // B sends it and waits for A's answer.
  CodePairingOptions b_options;
  b_options.location.config_dir = b_dir;
  b_options.status_interval = 20ms;
  auto b_job = std::async(std::launch::async, [&] { return start_code_pairing_job(" " + code + " ", b_options); });

  // A's poll thread notices the request.
  std::mutex slot_mutex;
  std::optional<IncomingCodePairRequest> slot_request;
  auto stop = std::make_shared<StopSignal>();
  CodePairPollOptions poll_options;
  poll_options.period = 20ms;
  poll_options.location.config_dir = a_dir;
  std::thread poll([&] { code_pair_incoming_poll(CodePairSlot{slot_mutex, slot_request}, stop, poll_options); });
  std::optional<IncomingCodePairRequest> request;
  const auto give_up = std::chrono::steady_clock::now() + 30s;
  while (!request && std::chrono::steady_clock::now() < give_up) {
    {
      std::lock_guard lock(slot_mutex);
      request = slot_request;
      slot_request.reset();  // what the answering command does
    }
    if (!request) std::this_thread::sleep_for(10ms);
  }
  stop->request();
  poll.join();
  ASSERT_TRUE(request.has_value());
  EXPECT_EQ(request->from_device_id, b_id);
  EXPECT_EQ(request->from_name, "B 的 Mac");
  EXPECT_EQ(request->from_email, kTeamEmail);
  EXPECT_EQ(request->from_os, "macos");

  // A accepts and keeps what the service hands it.
  AccountLocation a_location;
  a_location.config_dir = a_dir;
  auto digest = answer_code_pair_request_job(request->id, true, a_location);
  ASSERT_TRUE(digest.has_value()) << digest.error().text;
  ASSERT_TRUE(digest->has_value());
  std::mutex settings_mutex;
  Settings settings = default_settings();
  int restarts = 0;
  ASSERT_TRUE(store_code_pair_grant(a_dir, settings_mutex, settings, *request, **digest, [&] { ++restarts; }));
  EXPECT_EQ(restarts, 1);

  // B holds the token; A's preauth.json holds its digest.
  auto outcome = b_job.get();
  ASSERT_TRUE(outcome.has_value()) << outcome.error().text;
  EXPECT_EQ(outcome->device_id, a_id);
  EXPECT_EQ(outcome->name, "A 的 Mac");
  EXPECT_EQ(outcome->lan_ip, "192.168.7.5");
  const Digest token_digest = sha256_digest(outcome->token);
  EXPECT_EQ(load_preauth(a_dir),
            (std::vector<PreauthEntry>{{b_id, hex_encode(token_digest.data(), token_digest.size()), "B 的 Mac"}}));
  EXPECT_FALSE(std::filesystem::exists(b_dir / PREAUTH_FILE_NAME));
  const Settings saved = load_settings(settings_path()).settings;
  ASSERT_FALSE(saved.machines.empty());
  EXPECT_EQ(saved.machines.back().id, "acct-" + b_id);

  // The request is resolved: a second answer is refused.
  auto again = answer_code_pair_request_job(request->id, true, a_location);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().text, "这条请求已经被处理过了。");
}

TEST_F(CodePairingFlow, AWrongCodeIsRefusedAndTooManyLockTheAccount) {
  service().add_account(kTeamEmail, "password123");
  start_installation(dir(), "A");
  service().set_wrong_code_limit(2);
  const std::string real = *service().current_code(load_or_create_device_id(dir()));
  const std::string wrong = real == "000000" ? "000001" : "000000";
  CodePairingOptions options;
  // B is A itself here: its own code is never a match, so every try is wrong.
  for (const std::string& code : {wrong, real}) {
    auto outcome = start_code_pairing_job(code, options);
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error().text,
              "验证码不对或已过期：确认对方设备页上当前显示的 6 位码（每 60 秒刷新），输对后重试。");
  }
  auto locked = start_code_pairing_job(real, options);
  ASSERT_FALSE(locked.has_value());
  EXPECT_EQ(locked.error().text,
            "输错太多次，验证码连接已被锁定 10 分钟。先用自动检测或 IP 方式连接，稍后再试验证码。");
}

TEST_F(CodePairingFlow, AnUnansweredRequestExpiresAndASecondOneFindsTheTargetBusy) {
  service().add_account(kTeamEmail, "password123");
  const std::filesystem::path a_dir = dir();
  test::TempDir b_home;
  const std::filesystem::path b_dir = b_home.path() / "config";
  start_installation(a_dir, "A");
  start_installation(b_dir, "B");
  const std::string code = *service().current_code(load_or_create_device_id(a_dir));

  CodePairingOptions b_options;
  b_options.location.config_dir = b_dir;
  b_options.status_interval = 20ms;
  service().set_code_request_lifetime(1h);
  auto waiting = std::async(std::launch::async, [&] { return start_code_pairing_job(code, b_options); });
  // While that request is pending, A is busy for any other.
  std::mutex slot_mutex;
  std::optional<IncomingCodePairRequest> slot_request;
  CodePairPollOptions poll_options;
  poll_options.location.config_dir = a_dir;
  const auto give_up = std::chrono::steady_clock::now() + 30s;
  while (!code_pair_poll_round(CodePairSlot{slot_mutex, slot_request}, poll_options) &&
         std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(slot_request.has_value());
  auto busy = start_code_pairing_job(code, b_options);
  ASSERT_FALSE(busy.has_value());
  EXPECT_EQ(busy.error().text, "对方正在处理另一条连接请求，等对方答复完再发一次。");

  // The service lets the request expire: the waiting side learns it, and a
  // late answer is refused.
  service().set_code_request_lifetime(0ms);
  auto expired = waiting.get();
  ASSERT_FALSE(expired.has_value());
  EXPECT_EQ(expired.error().text, "对方没有在 60 秒内回应，请求已过期。重新输入对方当前的验证码再发一次。");
  AccountLocation a_location;
  a_location.config_dir = a_dir;
  auto late = answer_code_pair_request_job(slot_request->id, true, a_location);
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().text, "对方没有在 60 秒内答复，请求已过期。重新输入对方当前的验证码再发一次。");
}

// The other road to a pre-authorisation: B asks the service for a connect
// grant to A; A's next heartbeat brings the digest of B's token.
TEST_F(CodePairingFlow, AConnectGrantReachesTheTargetWithItsHeartbeat) {
  service().add_account(kTeamEmail, "password123");
  const std::filesystem::path a_dir = dir();
  test::TempDir b_home;
  const std::filesystem::path b_dir = b_home.path() / "config";
  start_installation(a_dir, "A");
  start_installation(b_dir, "B 的电脑");
  const std::string a_id = load_or_create_device_id(a_dir);
  const std::string b_id = load_or_create_device_id(b_dir);

  JsonValue body = JsonValue::object();
  body.add("from_device_id", b_id);
  auto grant = authorized_request(b_dir, base(), "/api/devices/" + percent_encode(a_id) + "/connect-grant", "POST",
                                  body);
  ASSERT_TRUE(grant.has_value()) << grant.error().text;
  ASSERT_EQ(grant->status, 200);
  const std::string token = json_read_string_or(grant->body, "token", "");
  ASSERT_FALSE(token.empty());

  std::mutex settings_mutex;
  Settings settings = default_settings();
  int restarts = 0;
  PresenceHeartbeatOptions options;
  options.location.config_dir = a_dir;
  options.device_info = [] { return LocalDeviceInfo{"A", "macos", ""}; };
  auto now = std::chrono::steady_clock::now();
  options.clock = [&] { return now; };
  PresenceHeartbeatMemory memory;
  presence_heartbeat_cycle(memory, PresenceHeartbeatHooks{settings_mutex, settings, [&] { ++restarts; }}, options);

  EXPECT_EQ(restarts, 1);
  const Digest digest = sha256_digest(token);
  EXPECT_EQ(load_preauth(a_dir),
            (std::vector<PreauthEntry>{{b_id, hex_encode(digest.data(), digest.size()), "B 的电脑"}}));
  ASSERT_FALSE(settings.machines.empty());
  EXPECT_EQ(settings.machines.back().id, "acct-" + b_id);
  EXPECT_EQ(settings.machines.back().addr, "192.168.7.5:24801");
  // The service hands a grant out once.
  const std::size_t beats = service().count("POST", "/api/devices/heartbeat");
  now += 30s;
  presence_heartbeat_cycle(memory, PresenceHeartbeatHooks{settings_mutex, settings, [&] { ++restarts; }}, options);
  EXPECT_EQ(service().count("POST", "/api/devices/heartbeat"), beats + 1);
  EXPECT_EQ(restarts, 1);
}

}  // namespace
}  // namespace bw
