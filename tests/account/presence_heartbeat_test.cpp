// The presence heartbeat against the stand-in service: when it registers and
// beats on an injected clock, and what grants turn into (pre-authorisations,
// account machines, one engine restart).
#include "account/presence_heartbeat.h"

#include <gtest/gtest.h>

#include <tuple>

#include "account/account_grants.h"
#include "account/device_identity.h"
#include "account/preauth.h"
#include "account/sign_in.h"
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

const std::string kDigestA(64, 'a');
const std::string kDigestB(64, 'b');
constexpr const char* kEmail = "alice@example.com";

JsonValue device(std::string_view id, std::string_view name, std::string_view os, std::string_view lan_ip) {
  JsonValue d = JsonValue::object();
  d.add("device_id", id);
  d.add("name", name);
  d.add("os", os);
  d.add("app_version", "0.2.14");
  d.add("lan_ip", lan_ip);
  d.add("last_seen", 1700000000);
  d.add("online", true);
  return d;
}

class HeartbeatTest : public AccountTest {
 protected:
  HeartbeatTest() {
    settings_.machines.clear();
    Machine self;
    self.id = settings_.self_id;
    self.name = "本机";
    self.os = "macos";
    self.role = "controller";
    self.x = 0;
    settings_.machines.push_back(self);
    options_.clock = [this] { return now_; };
    options_.device_info = [] { return LocalDeviceInfo{"书房的 Mac", "macos", "192.168.1.23"}; };
  }

  PresenceHeartbeatHooks hooks() {
    return PresenceHeartbeatHooks{mutex_, settings_, [this] { ++restarts_; }};
  }
  void cycle() { presence_heartbeat_cycle(memory_, hooks(), options_); }
  std::size_t beats() const { return service_->count("POST", "/api/devices/heartbeat"); }
  std::size_t registrations() const { return service_->count("POST", "/api/devices/register"); }
  const Machine* machine(std::string_view id) const {
    for (const Machine& m : settings_.machines) {
      if (m.id == id) return &m;
    }
    return nullptr;
  }
  std::string own_id() { return load_or_create_device_id(dir()); }
  // Signs in and runs the first cycle, which registers and beats.
  void signed_in_and_registered() {
    sign_in_as(kEmail);
    cycle();
    ASSERT_EQ(registrations(), 1u);
    ASSERT_EQ(beats(), 1u);
  }

  std::mutex mutex_;
  Settings settings_ = default_settings();
  int restarts_ = 0;
  Clock::time_point now_ = Clock::time_point(1h);
  PresenceHeartbeatMemory memory_;
  PresenceHeartbeatOptions options_;
};

TEST_F(HeartbeatTest, FirstCycleRegistersThenBeatsAndLaterBeatsAreThirtySecondsApart) {
  sign_in_as(kEmail);
  // The loop on the test's thread: every sleep moves the injected clock on;
  // after the seventh cycle (0 s .. 60 s) the stop flag ends it.
  auto stop = std::make_shared<StopSignal>();
  std::vector<std::pair<std::size_t, std::size_t>> after_cycle;  // (registrations, beats) after each cycle
  options_.sleep = [&](std::chrono::milliseconds wait) {
    EXPECT_EQ(wait, 10s);
    after_cycle.emplace_back(registrations(), beats());
    now_ += wait;
    if (after_cycle.size() == 7) stop->request();
  };
  presence_heartbeat_loop(hooks(), stop, options_);

  const std::vector<std::pair<std::size_t, std::size_t>> expected = {
      {1, 1}, {1, 1}, {1, 1}, {1, 2}, {1, 2}, {1, 2}, {1, 3}};
  EXPECT_EQ(after_cycle, expected);
  // Registration came first and its secret is kept with the e-mail.
  const auto requests = service_->requests();
  ASSERT_GE(requests.size(), 2u);
  EXPECT_EQ(requests[0].path, "/api/devices/register");
  EXPECT_EQ(read_json(PAIR_SECRET_FILE_NAME),
            J(R"({"email":"alice@example.com","secret":")" + *service_->pair_secret(own_id()) + R"("})"));
  // The heartbeat sends the short body.
  EXPECT_EQ(service_->requests_to("POST", "/api/devices/heartbeat").front().json(),
            J(R"({"device_id":")" + own_id() + R"(","app_version":"0.2.14","lan_ip":"192.168.1.23"})"));
}

TEST_F(HeartbeatTest, SignedOutMakesNoRequestAndSigningInAgainRegistersAgain) {
  signed_in_and_registered();
  delete_auth_tokens(dir());
  for (int i = 0; i < 4; ++i) {
    now_ += 10s;
    cycle();
  }
  EXPECT_EQ(service_->requests().size(), 2u) << "requests while signed out";
  // Same e-mail again: the thread forgot its registration while signed out.
  sign_in_as(kEmail);
  now_ += 10s;
  cycle();
  EXPECT_EQ(registrations(), 2u);
  EXPECT_EQ(beats(), 2u);
}

TEST_F(HeartbeatTest, AnotherEmailRegistersAtOnce) {
  signed_in_and_registered();
  sign_in_as("bob@example.com");
  now_ += 10s;  // well within the 30 s spacing: the registration does not wait for it
  cycle();
  EXPECT_EQ(registrations(), 2u);
  EXPECT_EQ(beats(), 2u);
  EXPECT_EQ(json_read_string_or(read_json(PAIR_SECRET_FILE_NAME), "email", ""), "bob@example.com");
}

TEST_F(HeartbeatTest, FailedRegistrationIsRetriedNextCycleWithoutABeat) {
  sign_in_as(kEmail);
  service_->script("POST", "/api/devices/register", FakeReply::error(500, "boom"));
  cycle();
  EXPECT_EQ(registrations(), 1u);
  EXPECT_EQ(beats(), 0u);
  now_ += 10s;
  cycle();
  EXPECT_EQ(registrations(), 2u);
  EXPECT_EQ(beats(), 1u);
}

TEST_F(HeartbeatTest, NotFoundReregistersAndBeatsAtTheNextCycle) {
  signed_in_and_registered();
  service_->forget_device(own_id());
  now_ += 30s;
  cycle();  // 404: registers again, keeps the e-mail
  EXPECT_EQ(beats(), 2u);
  EXPECT_EQ(registrations(), 2u);
  now_ += 10s;
  cycle();  // 10 s later, not 30: the last beat was forgotten
  EXPECT_EQ(beats(), 3u);
  EXPECT_EQ(registrations(), 2u);
  EXPECT_EQ(service_->requests().back().path, "/api/devices/heartbeat");
}

TEST_F(HeartbeatTest, OtherFailingStatusesEndTheCycleQuietly) {
  signed_in_and_registered();
  service_->script("POST", "/api/devices/heartbeat", FakeReply::error(500, "boom"));
  now_ += 30s;
  cycle();
  now_ += 10s;
  cycle();  // the failed beat still counts as the last one
  EXPECT_EQ(beats(), 2u);
  EXPECT_EQ(registrations(), 1u);
}

TEST_F(HeartbeatTest, GrantsBecomePreauthorisationsAndMachinesWithOneRestart) {
  sign_in_as(kEmail);
  service_->add_device(kEmail, device("dev-b", "客厅的电脑", "linux", "10.0.0.9"));
  service_->add_grant(own_id(), "dev-b", kDigestA);
  service_->add_grant(own_id(), "dev-gone", kDigestB);
  settings_.machines[0].x = 100;
  settings_.machines[0].y = 40;
  settings_.machines[0].role = "controlled";
  cycle();

  EXPECT_EQ(restarts_, 1);
  EXPECT_EQ(load_preauth(dir()), (std::vector<PreauthEntry>{{"dev-b", kDigestA, "客厅的电脑"},
                                                             {"dev-gone", kDigestB, "远程电脑"}}));
  const Machine* known = machine("acct-dev-b");
  ASSERT_NE(known, nullptr);
  EXPECT_EQ(known->name, "客厅的电脑");
  EXPECT_EQ(known->os, "linux");
  EXPECT_EQ(known->addr, "10.0.0.9:24801");
  EXPECT_EQ(known->role, "controller");  // the local machine is controlled
  EXPECT_EQ(known->x, -92);
  EXPECT_EQ(known->y, 40);
  EXPECT_EQ(known->resolution, (Resolution{1920, 1080}));
  EXPECT_FALSE(known->token.has_value());
  EXPECT_TRUE(known->on_canvas);
  const Machine* unknown = machine("acct-dev-gone");
  ASSERT_NE(unknown, nullptr);
  EXPECT_EQ(unknown->name, "远程电脑");
  EXPECT_EQ(unknown->os, "windows");
  EXPECT_FALSE(unknown->addr.has_value());
  // The settings file holds what memory holds.
  EXPECT_EQ(load_settings(settings_path()).settings.machines, settings_.machines);
}

TEST_F(HeartbeatTest, AStoredDigestChangesNothingAndRestartsNothing) {
  ASSERT_TRUE(save_preauth(dir(), {"dev-b", kDigestA, "旧名字"}).has_value());
  sign_in_as(kEmail);
  service_->add_grant(own_id(), "dev-b", kDigestA);
  const Settings before = settings_;
  cycle();
  EXPECT_EQ(restarts_, 0);
  EXPECT_EQ(settings_, before);
  EXPECT_EQ(load_preauth(dir()), (std::vector<PreauthEntry>{{"dev-b", kDigestA, "旧名字"}}));
}

TEST_F(HeartbeatTest, AMachineWithATokenIsLeftAloneButTheGrantIsStoredAndRestarts) {
  Machine paired;
  paired.id = "acct-dev-b";
  paired.name = "已连接";
  paired.os = "macos";
  paired.role = "controlled";
  paired.token = "tok";
  paired.x = 500;
  settings_.machines.push_back(paired);
  sign_in_as(kEmail);
  service_->add_grant(own_id(), "dev-b", kDigestA);
  cycle();
  EXPECT_EQ(restarts_, 1);
  EXPECT_EQ(load_preauth(dir()).size(), 1u);
  ASSERT_NE(machine("acct-dev-b"), nullptr);
  EXPECT_EQ(*machine("acct-dev-b"), paired);
}

// A grant sent again (a new digest) replaces the machine in its place in the
// list and keeps where the user put it on the canvas.
TEST_F(HeartbeatTest, AMachineWithoutATokenIsReplacedInPlace) {
  Machine stale;
  stale.id = "acct-dev-b";
  stale.name = "旧的";
  stale.role = "controller";
  stale.x = 2400;
  stale.y = -300;
  stale.w = 320;
  stale.h = 180;
  stale.resolution = Resolution{2560, 1440};
  stale.on_canvas = false;
  settings_.machines.push_back(stale);
  Machine other;
  other.id = "peer-10-0-0-3";
  settings_.machines.push_back(other);
  apply_grants(mutex_, settings_, "dev-b", "新的", "macos", "");
  ASSERT_EQ(settings_.machines.size(), 3u);
  const Machine& m = settings_.machines[1];
  EXPECT_EQ(m.id, "acct-dev-b");
  EXPECT_EQ(m.name, "新的");
  EXPECT_EQ(m.role, "controlled");
  EXPECT_EQ(std::tuple(m.x, m.y, m.w, m.h, m.resolution, m.on_canvas),
            std::tuple(stale.x, stale.y, stale.w, stale.h, stale.resolution, stale.on_canvas));
  EXPECT_EQ(settings_.machines[2].id, "peer-10-0-0-3");
}

TEST_F(HeartbeatTest, WithoutALocalMachineTheNewMachineGoesLeftOfTheOriginAsControlled) {
  settings_.machines.clear();
  apply_grants(mutex_, settings_, "dev-b", "B", "windows", "10.1.2.3");
  ASSERT_EQ(settings_.machines.size(), 1u);
  EXPECT_EQ(settings_.machines[0].x, -192);
  EXPECT_EQ(settings_.machines[0].y, 0);
  EXPECT_EQ(settings_.machines[0].role, "controlled");
  EXPECT_EQ(settings_.machines[0].addr, "10.1.2.3:24801");
}

// The LAN address comes from the account service: only an IP address literal
// of another computer becomes the machine's address, never a name to
// resolve, extra text, or an address of this computer or of none.
TEST_F(HeartbeatTest, OnlyAnIpLiteralFromTheServiceBecomesTheMachinesAddress) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"10.1.2.3", "10.1.2.3:24801"},
      {"", std::nullopt},
      {"printer.example", std::nullopt},
      {"localhost", std::nullopt},
      {"10.1.2.3:22", std::nullopt},
      {"10.1.2.3 -x", std::nullopt},
      {"10.1.2.003", std::nullopt},
      {"127.0.0.1", std::nullopt},
      {"127.1", std::nullopt},
      {"0.0.0.0", std::nullopt},
      {"255.255.255.255", std::nullopt},
      {"::1", std::nullopt},
      {"::ffff:127.0.0.1", std::nullopt},
      {"FE80::1", "[fe80::1]:24801"},
  };
  for (const auto& [lan_ip, addr] : cases) {
    settings_.machines.clear();
    apply_grants(mutex_, settings_, "dev-b", "B", "windows", lan_ip);
    ASSERT_EQ(settings_.machines.size(), 1u);
    EXPECT_EQ(settings_.machines[0].addr, addr) << lan_ip;
  }
}

// A grant is recorded as handled (its pre-authorisation written) only once
// its machine is saved, and the pre-authorisation with it. The service hands
// a grant out once: one that could not be stored is kept and handled again
// at the next beat, until the files can be written.
TEST_F(HeartbeatTest, AGrantIsHandledOnlyOnceItsMachineAndPreauthorisationAreSaved) {
  struct Case {
    const char* name;
    std::filesystem::path blocked;  // a folder stands where this file belongs
    const char* logged;
  };
  const Case cases[] = {
      {"settings.json cannot be read", settings_path(), "apply_grants: settings save FAILED for acct-dev-1"},
      {"preauth.json cannot be read", dir() / PREAUTH_FILE_NAME, "preauth save failed: 预授权记录保存失败："},
  };
  signed_in_and_registered();
  int n = 0;
  for (const Case& c : cases) {
    ++n;
    const std::string device = "dev-" + std::to_string(n);
    const std::string digest(64, static_cast<char>('0' + n));
    const AccountGrant grant{device, digest};
    // The file is moved away while the folder stands in its place.
    const std::filesystem::path kept = c.blocked.string() + ".kept";
    if (std::filesystem::exists(c.blocked)) std::filesystem::rename(c.blocked, kept);
    ASSERT_TRUE(create_dir_all(c.blocked)) << c.name;
    service_->add_grant(own_id(), device, digest);
    const int restarts_before = restarts_;
    for (int beat = 0; beat < 2; ++beat) {
      now_ += 30s;
      cycle();
      for (const PreauthEntry& e : load_preauth(dir())) EXPECT_NE(e.digest, digest) << c.name;
      EXPECT_EQ(restarts_, restarts_before) << c.name;
      EXPECT_EQ(memory_.kept_grants, std::vector<AccountGrant>{grant}) << c.name;
      EXPECT_NE(machine("acct-" + device), nullptr) << c.name;
    }
    const std::string log = read_text_file(engine_log_path()).value_or("");
    EXPECT_NE(log.find(c.logged), std::string::npos) << c.name << "\n" << log;

    std::filesystem::remove(c.blocked);
    if (std::filesystem::exists(kept)) std::filesystem::rename(kept, c.blocked);
    now_ += 30s;
    cycle();
    const std::vector<PreauthEntry> stored = load_preauth(dir());
    ASSERT_EQ(stored.size(), static_cast<std::size_t>(n)) << c.name;
    EXPECT_EQ(stored.back(), (PreauthEntry{device, digest, "远程电脑"})) << c.name;
    EXPECT_EQ(restarts_, restarts_before + 1) << c.name;
    EXPECT_TRUE(memory_.kept_grants.empty()) << c.name;
    EXPECT_EQ(load_settings(settings_path()).settings.machines, settings_.machines) << c.name;
  }
}

TEST_F(HeartbeatTest, MalformedGrantsAreSkipped) {
  EXPECT_EQ(heartbeat_grants(J(R"({"grants":[{"from_device_id":"a","token_digest":"d"},
      {"from_device_id":"b"},{"from_device_id":1,"token_digest":"x"},"text",
      {"token_digest":"e","from_device_id":"c","extra":true}]})")),
            (std::vector<AccountGrant>{{"a", "d"}, {"c", "e"}}));
  for (const char* body : {R"({})", R"({"grants":{}})", R"({"grants":"x"})", "null", "[]"}) {
    EXPECT_TRUE(heartbeat_grants(J(body)).empty()) << body;
  }
}

TEST_F(HeartbeatTest, SigningOutEndsThePreauthorisationsAndRestartsTheEngine) {
  sign_in_as(kEmail);
  ASSERT_TRUE(save_preauth(dir(), {"dev-b", kDigestA, "B"}).has_value());
  int restarts = 0;
  EXPECT_EQ(J(auth_logout_job([&] { ++restarts; })), J(R"({"logged_in":false,"email":null})"));
  EXPECT_EQ(restarts, 1);
  EXPECT_FALSE(exists(PREAUTH_FILE_NAME));
  EXPECT_FALSE(exists(AUTH_FILE_NAME));
  // Nothing to end: no restart.
  auth_logout_job([&] { ++restarts; });
  EXPECT_EQ(restarts, 1);
}

}  // namespace
}  // namespace bw
