// The account, device and code-pairing commands through the dispatcher,
// against the stand-in account service. The fixture's shell is installation
// A (the environment's configuration folder, its engine running); a second
// application state in its own folder is installation B.
#include <gtest/gtest.h>

#include <future>

#include "account/account_grants.h"
#include "account/code_pairing.h"
#include "account/device_identity.h"
#include "account/preauth.h"
#include "foundation/sha256.h"
#include "foundation/text.h"
#include "shell/account_commands.h"
#include "shell_fixture.h"
#include "support/fake_account_service.h"
#include "support/scripted_peer.h"

namespace bw::test {
namespace {

// The account registered with the service in SetUp; the password is long enough to pass the length
// check that "short" fails.
constexpr const char* kEmail = "team@example.com";
constexpr const char* kPassword = "password123";

// A machine of the canvas with the fields the "already" rules look at; an
// empty text leaves its field unset.
Machine machine_with(std::string id, std::string addr, std::string token, std::string path = "") {
  Machine m;
  m.id = std::move(id);
  if (!addr.empty()) m.addr = std::move(addr);
  if (!token.empty()) m.token = std::move(token);
  if (!path.empty()) m.path = std::move(path);
  return m;
}

// A text that does not parse gives a default JsonValue, so a malformed expectation fails the
// comparison instead of aborting the test.
JsonValue J(std::string_view text) {
  auto parsed = json_parse(text);
  return parsed ? *parsed : JsonValue();
}

JsonValue signed_out() { return J(R"({"logged_in": false, "email": null})"); }

// What the connection hooks were asked to do.
struct ConnectRecord {
  // The hooks take this lock before touching either vector.
  std::mutex mutex;
  std::vector<std::string> grants;  // device ids
  // Each connect call's target together with the token it was handed, so a test can check that the
  // grant's token reached the connection step.
  std::vector<std::pair<AccountDeviceTarget, std::string>> connects;
};

class AccountCommandsTest : public ShellFixture {
 protected:
  // Registers the account, points the shell's account calls at the service and shortens the
  // code-pairing status interval to 20 ms so pairing waits stay short; no shell is set up here,
  // tests call start_a or plain_shell.
  void SetUp() override {
    service.add_account(kEmail, kPassword);
    options.account.api_base = service.base_url();
    options.code_pairing.status_interval = 20ms;
  }

  // Sets up installation A and starts its engine if none runs; remember_engine records it so later
  // checks can tell when the engine has been replaced.
  void start_a() {
    ASSERT_TRUE(setup());
    if (!engine()) {
      svc_start_engine(state().engine);
      remember_engine();
    }
    ASSERT_TRUE(engine());
  }

  // A shell on a plain application state (no setup, no engine).
  std::shared_ptr<FakeShell> plain_shell(ShellOptions o, Settings s = default_settings()) {
    auto made = FakeShell::make();
    made->manage(std::make_shared<AppState>(std::move(s), std::move(o)));
    return made;
  }

  // A reply that is not Text fails here with its text shown, then the text is parsed for a JSON
  // comparison.
  static JsonValue reply_json(const CommandReply& r) {
    EXPECT_EQ(r.kind, CommandReply::Kind::Text) << r.text;
    return J(r.text);
  }

  void sign_in(FakeShell& on) {
    auto r = on.reply("auth_login", args_of({{"email", kEmail}, {"password", kPassword}}));
    ASSERT_EQ(reply_json(r), J(R"({"logged_in": true, "email": "team@example.com"})")) << r.text;
  }

  // The grant hook records the device id and returns "grant-token-" followed by that id; the
  // connect hook records target and token and replies connected. Both capture record by reference,
  // so record must outlive every shell built from these options.
  void install_recording_hooks(ShellOptions& o, ConnectRecord& record) {
    o.connect_grant_job = [&record](const std::string& id) -> Result<std::string> {
      std::lock_guard lock(record.mutex);
      record.grants.push_back(id);
      return std::string("grant-token-") + id;
    };
    o.connect_after_grant = [&record](const AppHandle&, AppState&, const AccountDeviceTarget& target,
                                      const std::string& token) -> Result<std::string> {
      std::lock_guard lock(record.mutex);
      record.connects.emplace_back(target, token);
      return std::string("{\"status\": \"connected\"}");
    };
  }

  FakeAccountService service;
};

TEST_F(AccountCommandsTest, SignInRegisterStatusAndTheirErrors) {
  auto s = plain_shell(options);
  EXPECT_EQ(reply_json(s->reply("auth_status")), signed_out());

  struct Case {
    const char* command;
    const char* email;
    const char* password;
    const char* error;
  };
  // Each case fails with its own message: a malformed email, a password under the length limit, a
  // wrong password, and registering an email that already exists.
  const Case cases[] = {
      {"auth_login", "team@example", kPassword, "邮箱格式不对，检查一下再试"},
      {"auth_login", kEmail, "short", "密码至少要 8 位"},
      {"auth_login", kEmail, "wrong-password", "邮箱或密码不正确"},
      {"auth_register", kEmail, "another-password", "这个邮箱已经注册过了，直接登录就行"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command + std::string(" ") + c.password);
    EXPECT_EQ(s->reply(c.command, args_of({{"email", c.email}, {"password", c.password}})),
              CommandReply::error(c.error));
  }
  // None of the failed attempts signed the shell in.
  EXPECT_EQ(reply_json(s->reply("auth_status")), signed_out());

  // Registering also signs in as the new account; sign_in then switches back to the team account.
  auto registered = s->reply("auth_register", args_of({{"email", "new@example.com"}, {"password", "brand-new-pw"}}));
  EXPECT_EQ(reply_json(registered), J(R"({"logged_in": true, "email": "new@example.com"})"));
  EXPECT_EQ(reply_json(s->reply("auth_status")), J(R"({"logged_in": true, "email": "new@example.com"})"));
  sign_in(*s);
  EXPECT_EQ(reply_json(s->reply("auth_status")), J(R"({"logged_in": true, "email": "team@example.com"})"));

  // A missing argument fails in decoding, before any request.
  const std::size_t before = service.requests().size();
  EXPECT_EQ(s->reply("auth_login", args_of({{"email", kEmail}})).kind, CommandReply::Kind::Error);
  // An unchanged request count proves the incomplete command never reached the service.
  EXPECT_EQ(service.requests().size(), before);
}

TEST_F(AccountCommandsTest, LogoutEndsPreauthorisationsAndRestartsTheRunningEngine) {
  start_a();
  sign_in(*shell);
  // Gives A one stored pre-authorisation so logout has something to remove.
  ASSERT_TRUE(save_preauth(config_dir(), PreauthEntry{"dev-b", std::string(64, 'a'), "B"}));
  const auto before = engine();

  // Logout removes every pre-authorisation and the auth.json file and sends exactly one logout
  // request to the service.
  EXPECT_EQ(reply_json(shell->reply("auth_logout")), signed_out());
  EXPECT_TRUE(load_preauth(config_dir()).empty());
  EXPECT_FALSE(std::filesystem::exists(config_dir() / "auth.json"));
  EXPECT_EQ(service.count("POST", "/api/auth/logout"), 1u);
  // A different engine after logout shows the running engine was restarted; remember_engine
  // records the new one.
  const auto after = engine();
  remember_engine();
  ASSERT_TRUE(after);
  EXPECT_NE(after, before);

  // Signed out already, and the service unreachable: still a plain sign-out.
  ShellOptions offline = options;
  // Port 1 on loopback is not expected to answer, so the service counts as unreachable.
  offline.account.api_base = "http://127.0.0.1:1";
  auto s = plain_shell(offline);
  EXPECT_EQ(reply_json(s->reply("auth_logout")), signed_out());
  EXPECT_EQ(reply_json(s->reply("auth_status")), signed_out());
}

TEST_F(AccountCommandsTest, DeviceListAndUnbind) {
  auto s = plain_shell(options);
  // Listing devices needs a signed-in shell; the error comes before any listing.
  EXPECT_EQ(s->reply("devices_list"), CommandReply::error("还没登录，先登录再管理账户下的电脑"));
  sign_in(*s);
  // Registered by showing the pair code, so the list holds this device.
  ASSERT_EQ(reply_json(s->reply("get_my_pair_code")).kind(), JsonValue::Kind::Object);
  // The same device id the shell registered, read from its configuration folder.
  const std::string own = load_or_create_device_id(config_dir());

  const JsonValue list = reply_json(s->reply("devices_list"));
  EXPECT_EQ(json_read_string_or(list, "self_device_id", ""), own);
  const JsonValue* devices = json_get(list, "devices");
  ASSERT_TRUE(devices != nullptr && devices->is_array()) << json_to_text(list);
  ASSERT_EQ(devices->if_array()->size(), 1u);
  EXPECT_EQ(json_read_string_or(devices->if_array()->front(), "device_id", ""), own);

  // An unknown device id is an error with a non-empty message.
  auto unknown = s->reply("devices_unbind", args_of({{"deviceId", "no-such-device"}}));
  EXPECT_EQ(unknown.kind, CommandReply::Kind::Error);
  EXPECT_FALSE(unknown.text.empty());

  // Unbinding this device answers with the refreshed list, now empty, and still names this device
  // as self.
  const JsonValue after = reply_json(s->reply("devices_unbind", args_of({{"deviceId", own}})));
  EXPECT_EQ(json_read_string_or(after, "self_device_id", ""), own);
  ASSERT_TRUE(json_get(after, "devices") != nullptr);
  EXPECT_EQ(*json_get(after, "devices"), JsonValue::array());
}

TEST_F(AccountCommandsTest, PairCodeIsTheServicesCodeForThisDevice) {
  auto s = plain_shell(options);
  // Signed out, the code is null and the service receives no request at all.
  EXPECT_EQ(reply_json(s->reply("get_my_pair_code")), J(R"({"code": null})"));
  EXPECT_TRUE(service.requests().empty());
  sign_in(*s);
  const JsonValue shown = reply_json(s->reply("get_my_pair_code"));
  const auto expected = service.current_code(load_or_create_device_id(config_dir()));
  ASSERT_TRUE(expected.has_value());
  const std::string code = json_read_string_or(shown, "code", "");
  // The code may roll over between the two readings; the next one is the service's then.
  if (code != *expected) {
    EXPECT_EQ(json_read_string_or(reply_json(s->reply("get_my_pair_code")), "code", ""),
              *service.current_code(load_or_create_device_id(config_dir())));
  }
  // Whichever reading is taken, the code has six characters.
  EXPECT_EQ(code.size(), 6u);
}

TEST_F(AccountCommandsTest, AlreadyPairedTest) {
  Settings s;
  // Account machines carry the id "acct-" followed by the device id; "acct-dev2" has an address
  // but no token, and "bare" has an address without a port.
  s.machines = {machine_with("acct-dev1", "", "t1"),
                machine_with("lan", "10.0.0.7:24801", "t2"),
                machine_with("bare", "10.0.0.9", "t3"),
                machine_with("acct-dev2", "10.0.0.8:24801", ""),
                machine_with("acct-dev4", "10.0.0.4:24801", "t4", "relay"),
                machine_with("v6", "[fe80::7]:24801", "t5"),
                machine_with("local", "127.0.0.1:24801", "t6"),
                machine_with("mapped", "[::ffff:10.0.0.6]:24801", "t7")};
  struct Case {
    const char* device_id;
    const char* lan_ip;
    bool paired;
  };
  const Case cases[] = {
      {"dev1", "", true},
      {"dev3", "10.0.0.7", true},
      {"dev3", "10.0.0.9", false},
      {"dev2", "10.0.0.8", false},
      {"dev3", "10.0.0.70", false},
      {"dev3", "10.0.0", false},
      {"dev3", "", false},
      // A relay-path machine counts only by its id, never by an address it
      // holds.
      {"dev4", "", true},
      {"dev3", "10.0.0.4", false},
      // Compared as addresses, not as texts.
      {"dev3", "FE80:0::7", true},
      {"dev3", "::ffff:10.0.0.7", true},
      {"dev3", "10.0.0.6", true},
      // Only an address we would dial names a computer.
      {"dev3", "127.0.0.1", false},
      {"dev3", "10.0.0.7 ", false},
      {"dev3", "010.0.0.7", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(already_paired(s, c.device_id, c.lan_ip), c.paired) << c.device_id << " " << c.lan_ip;
  }
}

// "acct-dev-paired" counts by id and token, "lan-peer" by its address, and "acct-dev-new" has no
// token, so only dev-new needs a connection.
TEST_F(AccountCommandsTest, DevicesConnect) {
  Settings s = default_settings();
  s.machines.push_back(machine_with("acct-dev-paired", "", "tok"));
  s.machines.push_back(machine_with("lan-peer", "192.168.1.20:24801", "tok2"));
  s.machines.push_back(machine_with("acct-dev-new", "", ""));

  auto connect_args = [](const char* id, const char* ip) {
    return args_of({{"deviceId", id}, {"name", "Office"}, {"os", "macos"}, {"lanIp", ip}});
  };
  const JsonValue already = J(R"({"status": "already"})");

  // Without the connection hooks: the already-paired test still answers.
  auto bare = plain_shell(options, s);
  // The already-paired answer needs no hooks; an unpaired device without them gets the build's
  // not-available error.
  EXPECT_EQ(reply_json(bare->reply("devices_connect", connect_args("dev-paired", ""))), already);
  EXPECT_EQ(bare->reply("devices_connect", connect_args("dev-new", "")),
            CommandReply::error("command devices_connect is not available in this build"));

  ConnectRecord record;
  ShellOptions hooked = options;
  install_recording_hooks(hooked, record);
  auto h = plain_shell(hooked, s);
  // dev-paired matches by id whatever LAN address is sent; dev-other matches only because its LAN
  // address is lan-peer's.
  EXPECT_EQ(reply_json(h->reply("devices_connect", connect_args("dev-paired", "10.1.1.1"))), already);
  EXPECT_EQ(reply_json(h->reply("devices_connect", connect_args("dev-other", "192.168.1.20"))), already);
  // An "already" answer asks for no grant and sends no request to the service.
  EXPECT_TRUE(record.grants.empty());
  EXPECT_TRUE(service.requests().empty());

  // An unpaired device runs the grant, then the connection step with the grant's token, and the
  // connection's reply is the command's.
  EXPECT_EQ(reply_json(h->reply("devices_connect", connect_args("dev-new", "192.168.1.2"))),
            J(R"({"status": "connected"})"));
  ASSERT_EQ(record.grants, std::vector<std::string>{"dev-new"});
  ASSERT_EQ(record.connects.size(), 1u);
  EXPECT_EQ(record.connects[0].first, (AccountDeviceTarget{"dev-new", "Office", "macos", "192.168.1.2"}));
  EXPECT_EQ(record.connects[0].second, "grant-token-dev-new");

  // The grant's failures: its user text, or the prefix when it could not complete.
  ShellOptions failing = options;
  // A grant that fails with an error has that error's text returned unchanged as the command's
  // error.
  failing.connect_grant_job = [](const std::string&) -> Result<std::string> {
    return fail(ErrorKind::Other, "对方设备不在线");
  };
  failing.connect_after_grant = hooked.connect_after_grant;
  EXPECT_EQ(plain_shell(failing, s)->reply("devices_connect", connect_args("dev-new", "")),
            CommandReply::error("对方设备不在线"));
  // A grant job that throws gives the command's prefix followed by the exception's text, and the
  // connection step never runs: the count is still the earlier 1.
  failing.connect_grant_job = [](const std::string&) -> Result<std::string> { throw std::runtime_error("boom"); };
  auto thrown = plain_shell(failing, s)->reply("devices_connect", connect_args("dev-new", ""));
  EXPECT_EQ(thrown.kind, CommandReply::Kind::Error);
  EXPECT_TRUE(thrown.text.starts_with("设备任务异常结束：")) << thrown.text;
  EXPECT_NE(thrown.text.find("boom"), std::string::npos) << thrown.text;
  EXPECT_EQ(record.connects.size(), 1u);

  // The connection's own error is the command's.
  ShellOptions refused = hooked;
  // The grant succeeds here and the connection's own error becomes the command's reply.
  refused.connect_after_grant = [](const AppHandle&, AppState&, const AccountDeviceTarget&,
                                   const std::string&) -> Result<std::string> {
    return fail(ErrorKind::Other, "连接失败");
  };
  EXPECT_EQ(plain_shell(refused, s)->reply("devices_connect", connect_args("dev-new", "")),
            CommandReply::error("连接失败"));
}

// The target signed out (which ends its pre-authorisations) and signed in
// again: it refuses the token this computer keeps for it as unknown, and the
// engine's status asks for a repair of that machine. Connecting to the device
// again must fetch a new token rather than answer "already"; other machines
// still count as paired.
TEST_F(AccountCommandsTest, AnAccountDeviceThatRefusedItsTokenCanBeConnectedAgain) {
  // A peer that expects the engine's Auth message and answers it with a rejection.
  auto target = ScriptedPeer::serve(Script{expect_kind<msg::Auth>(), send(msg::AuthReject{1})});
  Settings s = default_settings();
  // An on-canvas account machine at the peer's address, holding a token the peer will refuse.
  Machine stale;
  stale.id = "acct-dev-t";
  stale.name = "Target";
  stale.role = "controlled";
  stale.os = "macos";
  stale.addr = target->address();
  stale.token = "token-the-target-forgot";
  stale.resolution = Resolution{1920, 1080};
  stale.x = 1000;
  stale.on_canvas = true;
  // An off-canvas account machine with a token that nothing refuses; it must still count as
  // paired.
  Machine other;
  other.id = "acct-dev-other";
  other.token = "still-good";
  other.on_canvas = false;
  s.machines.push_back(stale);
  s.machines.push_back(other);
  // Written to the settings file before setup, so the engine starts with both machines.
  write_settings_file(s);
  ConnectRecord record;
  // Installed into the fixture's options before setup, so the fixture's shell carries the
  // recording hooks.
  install_recording_hooks(options, record);
  ASSERT_TRUE(setup());
  ASSERT_TRUE(engine());
  // Waits until the refusal shows in the engine's status as a repair request for the stale
  // machine.
  ASSERT_TRUE(wait_until([&] {
    const EngineStatus st = engine_status_snapshot(engine()->status);
    return st.repair && st.peer_id == "acct-dev-t";
  })) << engine_status_json(engine_status_snapshot(engine()->status)) << log_text();
  // The peer is expected to report nothing once its script has run.
  EXPECT_EQ(target->finish(), "");

  auto connect_args = [](const char* id) {
    return args_of({{"deviceId", id}, {"name", "Target"}, {"os", "macos"}, {"lanIp", ""}});
  };
  EXPECT_EQ(reply_json(shell->reply("devices_connect", connect_args("dev-other"))), J(R"({"status": "already"})"));
  // The stale machine no longer counts as paired: a new grant is fetched and its token goes to the
  // connection step.
  EXPECT_EQ(reply_json(shell->reply("devices_connect", connect_args("dev-t"))), J(R"({"status": "connected"})"));
  EXPECT_EQ(record.grants, std::vector<std::string>{"dev-t"});
  ASSERT_EQ(record.connects.size(), 1u);
  EXPECT_EQ(record.connects[0].second, "grant-token-dev-t");
}

// Which account machine does not count for "already", from the engine's
// status: one whose token its target refused, and one on the relay path the
// engine is not connected to (a target that lost its pre-authorisation runs
// no responder there, so nothing ever refuses; the controller only waits).
TEST_F(AccountCommandsTest, AnAccountMachineIsStaleWhenRefusedOrUnreachedThroughTheRelay) {
  Settings s;
  // "acct-lan" is reached over the LAN and "acct-far" over the relay path.
  s.machines = {machine_with("acct-lan", "10.0.0.7:24801", "t1"), machine_with("acct-far", "acct-far", "t2", "relay")};
  // Builds the engine status a case serves, with the given peer, phase and repair flag.
  auto status = [](const char* peer_id, const char* phase, bool repair) {
    EngineStatus st = engine_status_new(phase);
    st.peer_id = peer_id;
    st.repair = repair;
    return std::optional<EngineStatus>(st);
  };
  struct Case {
    std::optional<EngineStatus> served;
    std::optional<std::string> stale;
  };
  // With no engine nothing is stale; a LAN machine is stale only when its status asks for repair;
  // a relay machine is stale in every phase but connected; a status for a machine not in the
  // settings names none.
  const Case cases[] = {
      {std::nullopt, std::nullopt},
      {status("acct-lan", "error", true), "acct-lan"},
      {status("acct-lan", "connecting", false), std::nullopt},
      {status("acct-lan", "offline", false), std::nullopt},
      {status("acct-far", "connecting", false), "acct-far"},
      {status("acct-far", "offline", false), "acct-far"},
      {status("acct-far", "error", false), "acct-far"},
      {status("acct-far", "connected", false), std::nullopt},
      {status("acct-gone", "connecting", false), std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(stale_account_machine(s, c.served), c.stale)
        << (c.served ? *c.served->peer_id + " " + c.served->phase : std::string("no engine"));
  }
}

// The target of a relay-path machine signed out and in again: no responder
// runs for the token this computer keeps, and the engine cannot reach it.
// Connecting to the device again fetches a new token instead of "already".
TEST_F(AccountCommandsTest, ARelayPathAccountDeviceTheEngineCannotReachCanBeConnectedAgain) {
  Settings s = default_settings();
  Machine far;
  far.id = "acct-dev-far";
  far.name = "Far";
  far.role = "controlled";
  far.os = "macos";
  far.addr = "acct-dev-far";
  far.path = "relay";
  far.token = "token-the-target-forgot";
  far.resolution = Resolution{1920, 1080};
  far.x = 1000;
  far.on_canvas = true;
  s.machines.push_back(far);
  write_settings_file(s);
  ConnectRecord record;
  install_recording_hooks(options, record);
  ASSERT_TRUE(setup());
  ASSERT_TRUE(engine());
  // Signed out here, so every relay set-up of the engine fails at once.
  ASSERT_TRUE(wait_until([&] {
    const EngineStatus st = engine_status_snapshot(engine()->status);
    return st.peer_id == "acct-dev-far" && st.phase == "connecting";
  })) << engine_status_json(engine_status_snapshot(engine()->status)) << log_text();

  // Though the machine holds a token, the engine cannot reach it, so a new grant is fetched and
  // the connection runs.
  EXPECT_EQ(reply_json(shell->reply("devices_connect", args_of({{"deviceId", "dev-far"},
                                                                 {"name", "Far"},
                                                                 {"os", "macos"},
                                                                 {"lanIp", ""}}))),
            J(R"({"status": "connected"})"));
  EXPECT_EQ(record.grants, std::vector<std::string>{"dev-far"});
  ASSERT_EQ(record.connects.size(), 1u);
  EXPECT_EQ(record.connects[0].second, "grant-token-dev-far");
}

TEST_F(AccountCommandsTest, CodeRequestSlot) {
  auto s = plain_shell(options);
  AppState& st = *s->state();
  // An empty slot shows a null id, and answering it is an error.
  EXPECT_EQ(s->reply("get_code_pair_request").text, "{\n  \"id\": null\n}");
  EXPECT_EQ(s->reply("answer_code_pair_request", args_of({{"accept", true}})),
            CommandReply::error("没有待答复的验证码连接请求"));

  {
    // The slot is filled under its mutex, the same one A's poll rounds lock in a_sees_request.
    std::lock_guard lock(st.code_pair_mutex);
    st.code_pair = IncomingCodePairRequest{"req-1", "B 的 Mac", "b@example.com", "dev-b", "macos"};
  }
  // Only the id, name and email are shown; the request's device id and OS stay out of the reply.
  const std::string shown = "{\n  \"id\": \"req-1\",\n  \"name\": \"B 的 Mac\",\n  \"email\": \"b@example.com\"\n}";
  EXPECT_EQ(s->reply("get_code_pair_request").text, shown);
  // Showing the request twice gives the same text, so reading does not take it out of the slot.
  EXPECT_EQ(s->reply("get_code_pair_request").text, shown);

  // Signed out: the answer's job fails, and the request has left the slot all the same.
  auto answered = s->reply("answer_code_pair_request", args_of({{"accept", true}}));
  EXPECT_EQ(answered, CommandReply::error("还没登录，先登录再管理账户下的电脑"));
  EXPECT_EQ(s->reply("get_code_pair_request").text, "{\n  \"id\": null\n}");
  EXPECT_EQ(s->reply("answer_code_pair_request", args_of({{"accept", false}})),
            CommandReply::error("没有待答复的验证码连接请求"));
  // The failed answer stored no pre-authorisation.
  EXPECT_FALSE(std::filesystem::exists(config_dir() / PREAUTH_FILE_NAME));
}

// Two installations of one account pair by code through the commands.
class TwoInstallations : public AccountCommandsTest {
 protected:
  // A is the fixture's shell, started and signed in; B has its own configuration folder, the same
  // service, and hooks that record into record.
  void SetUp() override {
    AccountCommandsTest::SetUp();
    start_a();
    sign_in(*shell);
    ShellOptions b_options = test_shell_options();
    b_options.account.api_base = service.base_url();
    b_options.account.config_dir = b_dir.path() / "config";
    b_options.code_pairing.status_interval = 20ms;
    install_recording_hooks(b_options, record);
    b = plain_shell(b_options);
    sign_in(*b);
    // B registers (as showing its own code does) so the service knows it.
    ASSERT_EQ(reply_json(b->reply("get_my_pair_code")).kind(), JsonValue::Kind::Object);
    // B's own device id, read from B's folder, which A's stored pre-authorisation must name.
    b_id = load_or_create_device_id(b_dir.path() / "config");
  }

  // B sends A's code; its command waits for A's answer.
  std::future<CommandReply> b_types_a_code() {
    // The code is sent with spaces around it, so start_code_pairing must trim it; the command runs
    // on another thread because it waits until A answers.
    const std::string code = json_read_string_or(reply_json(shell->reply("get_my_pair_code")), "code", "");
    EXPECT_EQ(code.size(), 6u);
    return std::async(std::launch::async,
                      [this, code] { return b->reply("start_code_pairing", args_of({{"code", " " + code + " "}})); });
  }

  // A's poll rounds until the request is in A's slot.
  void a_sees_request() {
    // Runs A's poll rounds against the service on A's slot until a round reports true.
    CodePairPollOptions poll;
    poll.location.api_base = service.base_url();
    ASSERT_TRUE(wait_until([&] { return code_pair_poll_round({state().code_pair_mutex, state().code_pair}, poll); }));
  }

  TempDir b_dir;
  std::shared_ptr<FakeShell> b;
  std::string b_id;
  ConnectRecord record;
};

TEST_F(TwoInstallations, AcceptStoresTheDigestAndRestartsTheEngine) {
  auto pairing = b_types_a_code();
  a_sees_request();
  const JsonValue pending = reply_json(shell->reply("get_code_pair_request"));
  EXPECT_EQ(json_read_string_or(pending, "email", ""), kEmail);
  EXPECT_FALSE(json_read_string_or(pending, "id", "").empty());

  const auto before = engine();
  // Accepting answers ok, replaces A's engine and empties the slot.
  EXPECT_EQ(reply_json(shell->reply("answer_code_pair_request", args_of({{"accept", true}}))),
            J(R"({"status": "ok"})"));
  const auto after = engine();
  remember_engine();
  ASSERT_TRUE(after);
  EXPECT_NE(after, before);
  EXPECT_EQ(shell->reply("get_code_pair_request").text, "{\n  \"id\": null\n}");

  // B gets A's device and the token; the connection step has it.
  EXPECT_EQ(reply_json(pairing.get()), J(R"({"status": "connected"})"));
  ASSERT_EQ(record.connects.size(), 1u);
  // The target is A's device, and no grant was asked for because the token came from the pairing
  // itself.
  const auto& [target, token] = record.connects[0];
  EXPECT_EQ(target.device_id, load_or_create_device_id(config_dir()));
  EXPECT_TRUE(record.grants.empty());

  // A stores B's device id with the hex SHA-256 digest of the token, not the token itself.
  const Digest digest = sha256_digest(token);
  const auto stored = load_preauth(config_dir());
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].device_id, b_id);
  EXPECT_EQ(stored[0].digest, hex_encode(digest.data(), digest.size()));
  const Settings saved = file_settings();
  // A's saved settings gain B as "acct-" plus B's id, with no address and no token.
  const bool has_machine = std::any_of(saved.machines.begin(), saved.machines.end(), [&](const Machine& m) {
    return m.id == "acct-" + b_id && !m.addr && !m.token;
  });
  EXPECT_TRUE(has_machine);
  // Only A, the side that accepted, stores a pre-authorisation.
  EXPECT_FALSE(std::filesystem::exists(b_dir.path() / "config" / PREAUTH_FILE_NAME));
}

TEST_F(TwoInstallations, RejectStoresNothingAndFailsTheRequester) {
  auto pairing = b_types_a_code();
  a_sees_request();
  const auto before = engine();
  // Rejecting still answers ok, but leaves the engine running, stores no file, and B's waiting
  // command ends in an error without reaching the connection step.
  EXPECT_EQ(reply_json(shell->reply("answer_code_pair_request", args_of({{"accept", false}}))),
            J(R"({"status": "ok"})"));
  EXPECT_EQ(engine(), before);
  EXPECT_FALSE(std::filesystem::exists(config_dir() / PREAUTH_FILE_NAME));
  const CommandReply b_reply = pairing.get();
  EXPECT_EQ(b_reply.kind, CommandReply::Kind::Error);
  EXPECT_TRUE(record.connects.empty());
}

TEST_F(TwoInstallations, AlreadyPairedTargetIsNotConnectedAgain) {
  const std::string a_id = load_or_create_device_id(config_dir());
  {
    Settings with_a = default_settings();
    Machine m;
    // Gives B an account machine for A that holds a token, so B already counts as paired with A.
    m.id = account_machine_id(a_id);
    m.token = "old-token";
    with_a.machines.push_back(m);
    // B's settings are replaced under their mutex.
    std::lock_guard lock(b->state()->settings().mutex);
    b->state()->settings().settings = with_a;
  }
  auto pairing = b_types_a_code();
  a_sees_request();
  EXPECT_EQ(reply_json(shell->reply("answer_code_pair_request", args_of({{"accept", true}}))),
            J(R"({"status": "ok"})"));
  // After A accepts, B answers already and never reaches the connection step.
  EXPECT_EQ(reply_json(pairing.get()), J(R"({"status": "already"})"));
  EXPECT_TRUE(record.connects.empty());
}

TEST_F(TwoInstallations, FailedPreauthSaveIsReportedAfterTheAnswer) {
  // A directory at the pre-authorisation file's path makes the save fail.
  std::filesystem::create_directories(config_dir() / PREAUTH_FILE_NAME / "blocker");
  auto pairing = b_types_a_code();
  a_sees_request();
  const auto before = engine();
  // The answer still went out, so the error carries the answer-sent prefix, the failure is logged,
  // the engine is not restarted and no machine for B is saved.
  const CommandReply r = shell->reply("answer_code_pair_request", args_of({{"accept", true}}));
  EXPECT_EQ(r.kind, CommandReply::Kind::Error);
  EXPECT_TRUE(r.text.starts_with("同意已发出，但本机保存对方凭据失败：")) << r.text;
  EXPECT_NE(log_text().find("code pair: preauth save failed: "), std::string::npos);
  EXPECT_EQ(engine(), before);
  const Settings saved = file_settings();
  EXPECT_FALSE(std::any_of(saved.machines.begin(), saved.machines.end(),
                           [&](const Machine& m) { return m.id == "acct-" + b_id; }));
  // The service took the answer: B's side goes on.
  EXPECT_EQ(reply_json(pairing.get()), J(R"({"status": "connected"})"));
}

TEST_F(TwoInstallations, WrongCodeAndConnectionNotBuilt) {
  const std::string a_code = json_read_string_or(reply_json(shell->reply("get_my_pair_code")), "code", "");
  // Chosen to differ from A's current code whatever that is.
  const std::string wrong = a_code == "000000" ? "000001" : "000000";
  EXPECT_EQ(b->reply("start_code_pairing", args_of({{"code", wrong}})),
            CommandReply::error("验证码不对或已过期：确认对方设备页上当前显示的 6 位码（每 60 秒刷新），输对后重试。"));

  // Without the connection hook the command stops at that step.
  ShellOptions bare = b->state()->options;
  bare.connect_after_grant = nullptr;
  b = plain_shell(bare);
  auto pairing = b_types_a_code();
  a_sees_request();
  EXPECT_EQ(reply_json(shell->reply("answer_code_pair_request", args_of({{"accept", true}}))),
            J(R"({"status": "ok"})"));
  EXPECT_EQ(pairing.get(), CommandReply::error("command start_code_pairing is not available in this build"));
}

TEST_F(TwoInstallations, AJobThatCannotCompleteGivesTheCommandsPrefix) {
  ShellOptions broken = b->state()->options;
  // Every reading of B's pairing clock throws, so the job cannot complete: the command's prefix is
  // followed by the exception's text, and nothing reaches the connection step.
  broken.code_pairing.clock = []() -> std::chrono::steady_clock::time_point {
    throw std::runtime_error("clock broke");
  };
  b = plain_shell(broken);
  const std::string code = json_read_string_or(reply_json(shell->reply("get_my_pair_code")), "code", "");
  const CommandReply r = b->reply("start_code_pairing", args_of({{"code", code}}));
  EXPECT_EQ(r.kind, CommandReply::Kind::Error);
  EXPECT_TRUE(r.text.starts_with("验证码任务异常结束：")) << r.text;
  EXPECT_NE(r.text.find("clock broke"), std::string::npos) << r.text;
  EXPECT_TRUE(record.connects.empty());
}

}  // namespace
}  // namespace bw::test
