/*
 * These tests cover the account device layer: the device identifier file, request bodies and local
 * info, registration with its pair secret file, the error-message table, parsing of device
 * records, and the list and unbind jobs. AccountTest provides a temporary config directory through
 * dir(), signs in through sign_in_as and records every request the scripted account service
 * receives, and each test checks those requests. The identifier read through
 * load_or_create_device_id appears in request bodies, paths and the is_self marking, so tests read
 * it back to build their expected values. Jobs whose sign-in is missing or unusable are expected
 * to fail with the sign-in text and send nothing.
 */
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "account/device_identity.h"
#include "account/device_list.h"
#include "account_fixture.h"
#include "foundation/local_machine.h"

namespace bw {
namespace {

using test::AccountTest;
using test::FakeAccountService;
using test::FakeReply;
using test::J;

// The fields are the name, the os and the LAN address, in that order, as they appear in
// registration bodies.
const LocalDeviceInfo kInfo{"书房的 Mac", "macos", "192.168.1.23"};

// The seven members are added in the order the list reply uses. Later tests rely on positions:
// index 5 is last_seen and the last member is online.
JsonValue device(std::string_view id, std::string_view name, double last_seen, bool online) {
  JsonValue d = JsonValue::object();
  d.add("device_id", id);
  d.add("name", name);
  d.add("os", "windows");
  d.add("app_version", "0.2.14");
  d.add("lan_ip", "10.0.0.7");
  d.add("last_seen", last_seen);
  d.add("online", online);
  return d;
}

class DeviceTest : public AccountTest {};

TEST_F(DeviceTest, IdentifierIsARandomUuidMadeOnceAndKept) {
  const std::string id = load_or_create_device_id(dir());
  // Version 4 UUID: lower-case hex in groups of 8-4-4-4-12, version digit 4,
  // variant digit 8, 9, a or b.
  ASSERT_EQ(id.size(), 36u) << id;
  // Positions 8, 13, 18 and 23 are the dashes of the 8-4-4-4-12 grouping. Every other position
  // must be a lower-case hex digit.
  for (std::size_t i = 0; i < id.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      EXPECT_EQ(id[i], '-') << id;
    } else {
      EXPECT_NE(std::string_view("0123456789abcdef").find(id[i]), std::string_view::npos) << id;
    }
  }
  // Index 14 starts the third group (the version digit), and index 19 starts the fourth (the
  // variant digit).
  EXPECT_EQ(id[14], '4') << id;
  EXPECT_NE(std::string_view("89ab").find(id[19]), std::string_view::npos) << id;
  // The file holds only the device_id member and has mode 0600. A second call reads it back
  // instead of making a new id, while a different directory gets its own id.
  EXPECT_EQ(read_json(DEVICE_FILE_NAME), J(R"({"device_id":")" + id + R"("})"));
  EXPECT_EQ(mode_of(DEVICE_FILE_NAME), 0600u);
  EXPECT_EQ(load_or_create_device_id(dir()), id);

  test::TempDir other;
  EXPECT_NE(load_or_create_device_id(other.path()), id);
}

TEST_F(DeviceTest, UnusableIdentifierFileIsReplaced) {
  // An empty or non-string id, unparseable text and a missing device_id member each lead to a
  // fresh identifier being written over the file.
  for (const std::string text : {R"({"device_id":""})", R"({"device_id":7})", "garbage", R"({"id":"x"})"}) {
    ASSERT_TRUE(create_dir_all(dir()));
    ASSERT_TRUE(write_text_file(dir() / DEVICE_FILE_NAME, text));
    const std::string id = load_or_create_device_id(dir());
    EXPECT_EQ(id.size(), 36u);
    EXPECT_EQ(read_json(DEVICE_FILE_NAME), J(R"({"device_id":")" + id + R"("})")) << text;
  }
  // A hand-made identifier is used as it is.
  ASSERT_TRUE(write_text_file(dir() / DEVICE_FILE_NAME, R"({"device_id":"my-own"})"));
  // Any non-empty string id is accepted even though it is not a UUID.
  EXPECT_EQ(load_or_create_device_id(dir()), "my-own");
}

TEST_F(DeviceTest, ThreadsCreatingTheIdentifierAtOnceAgree) {
  std::vector<std::string> ids(8);
  std::vector<std::thread> threads;
  // Eight threads start on an empty directory at once. All of them must return the same id, and it
  // must be the one left in the file.
  for (auto& id : ids) threads.emplace_back([&] { id = load_or_create_device_id(dir()); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), 1u);
  EXPECT_EQ(load_or_create_device_id(dir()), ids[0]);
}

TEST_F(DeviceTest, BodiesHaveTheirMembersInOrder) {
  const std::string id = load_or_create_device_id(dir());
  // The bodies are compared as serialized text, which checks member order as well as content. With
  // the flag true the order is device_id, name, os, app_version, lan_ip. With it false, name and
  // os are left out even though they are given.
  EXPECT_EQ(json_to_text(device_body_json(dir(), true, kInfo).to_json()),
            json_to_text(J(R"({"device_id":")" + id +
                           R"(","name":"书房的 Mac","os":"macos","app_version":"0.2.14","lan_ip":"192.168.1.23"})")));
  EXPECT_EQ(json_to_text(device_body_json(dir(), false, LocalDeviceInfo{"n", "macos", ""}).to_json()),
            json_to_text(J(R"({"device_id":")" + id + R"(","app_version":"0.2.14","lan_ip":""})")));
}

TEST(LocalDeviceInfo, NameAndOsOfThisComputerWithTheGivenAddress) {
  const LocalMachineInfo machine = local_machine_info();
  // The address is passed through as given, and the name is taken from local_machine_info.
  const LocalDeviceInfo info = local_device_info("10.1.2.3");
  EXPECT_EQ(info.name, machine.name);
  EXPECT_EQ(info.os, "macos");
  EXPECT_EQ(info.lan_ip, "10.1.2.3");
}

TEST_F(DeviceTest, RegistrationStoresThePairingSecret) {
  const AuthTokens t = sign_in_as("ann@example.com");
  const std::string id = load_or_create_device_id(dir());
  // Registration posts the full body with the bearer access token, and it returns the secret the
  // service holds for this device.
  auto secret = register_device(dir(), base(), kInfo);
  ASSERT_TRUE(secret) << secret.error().text;
  EXPECT_EQ(service().pair_secret(id), *secret);

  const auto sent = service().requests_to("POST", "/api/devices/register");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header("authorization"), "Bearer " + t.access_token);
  EXPECT_EQ(sent[0].body, json_to_text(device_body_json(dir(), true, kInfo).to_json()));

  // The file is written as indented JSON with email and then secret, with mode 0600 and no
  // temporary file left behind.
  ASSERT_TRUE(save_pair_secret(dir(), "ann@example.com", *secret));
  EXPECT_EQ(read_text_file(dir() / PAIR_SECRET_FILE_NAME).value_or(""),
            "{\n  \"email\": \"ann@example.com\",\n  \"secret\": \"" + *secret + "\"\n}");
  EXPECT_EQ(mode_of(PAIR_SECRET_FILE_NAME), 0600u);
  const auto loaded = load_pair_secret(dir());
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->email, "ann@example.com");
  EXPECT_EQ(loaded->secret, *secret);
  EXPECT_EQ(temp_files(), 0u);
}

TEST_F(DeviceTest, SecretsAreStoredExactlyOrRefused) {
  ASSERT_TRUE(save_pair_secret(dir(), "a@b.c", "ABCDEF0123"));
  EXPECT_EQ(load_pair_secret(dir())->secret, "ABCDEF0123");
  ASSERT_TRUE(save_pair_secret(dir(), "a@b.c", "abcdef0123"));
  EXPECT_EQ(load_pair_secret(dir())->secret, "abcdef0123");
  // A secret must be a non-empty, even-length run of hex digits of either case, kept exactly as
  // given. "abc" fails on length, and the rest fail on their characters.
  for (const std::string bad : {"", "abc", "xyz0", "ab cd", "0x12"}) {
    auto st = save_pair_secret(dir(), "a@b.c", bad);
    ASSERT_FALSE(st) << bad;
    EXPECT_EQ(st.error().text, "服务器下发的配对密钥格式不对");
  }
  EXPECT_EQ(load_pair_secret(dir())->secret, "abcdef0123");  // refused secrets change nothing
  delete_pair_secret(dir());
  EXPECT_FALSE(exists(PAIR_SECRET_FILE_NAME));

  // A regular file standing where the config directory should be fails with the directory-creation
  // prefix. A directory at the secret's path fails with the save prefix. "ab" is valid, so both
  // failures come from the filesystem.
  test::TempDir blocked;
  ASSERT_TRUE(write_text_file(blocked.path() / "f", "x"));
  auto st = save_pair_secret(blocked.path() / "f", "a@b.c", "ab");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().text.starts_with("配置目录创建失败：")) << st.error().text;
  ASSERT_TRUE(create_dir_all(dir() / PAIR_SECRET_FILE_NAME));
  st = save_pair_secret(dir(), "a@b.c", "ab");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().text.starts_with("配对密钥保存失败：")) << st.error().text;
}

TEST_F(DeviceTest, RegistrationReplies) {
  sign_in_as("ann@example.com");
  service().script("POST", "/api/devices/register", FakeReply::json(200, J(R"({"pair_secret":""})")));
  // An empty string is still returned as the secret; save_pair_secret is what refuses it later.
  EXPECT_EQ(register_device(dir(), base(), kInfo), "");  // accepted here, refused when saved
  service().script("POST", "/api/devices/register", FakeReply::json(200, J(R"({"pair_secret":12})")));
  EXPECT_EQ(register_device(dir(), base(), kInfo).error().text, "服务没有下发配对密钥，请稍后再试");
  service().script("POST", "/api/devices/register", FakeReply::error(404, "device not registered"));
  EXPECT_EQ(register_device(dir(), base(), kInfo).error().text, "本机还没登记到账户，正在自动补登记");
}

TEST_F(DeviceTest, SignedOutMeansNoRequest) {
  EXPECT_EQ(register_device(dir(), base(), kInfo).error().text, "还没登录，先登录再管理账户下的电脑");
  EXPECT_EQ(devices_list_job().error().text, "还没登录，先登录再管理账户下的电脑");
  EXPECT_EQ(devices_unbind_job("x").error().text, "还没登录，先登录再管理账户下的电脑");
  EXPECT_TRUE(service().requests().empty());
  // Nothing was made on the way either.
  EXPECT_FALSE(std::filesystem::exists(dir() / "device.json"));
}

// The same 404 status gives different texts for different messages. Matching is on the whole
// message, so "device not found yet" gets the fallback.
TEST(DeviceErrorMessage, Table) {
  auto body = [](std::string_view m) { return J(R"({"error":{"message":")" + std::string(m) + R"("}})"); };
  EXPECT_EQ(device_error_message(404, body("device not registered")), "本机还没登记到账户，正在自动补登记");
  EXPECT_EQ(device_error_message(404, body("device not found")), "对方设备已不在你的账户下，刷新列表后重试");
  EXPECT_EQ(device_error_message(400, body("cannot connect a device to itself")), "不能连接本机自己");
  EXPECT_EQ(device_error_message(404, body("device not found yet")), "操作没成功（错误 404），请稍后再试");
  EXPECT_EQ(device_error_message(500, JsonValue()), "操作没成功（错误 500），请稍后再试");
}

TEST(ParseDeviceRecord, RequiresEveryMemberOfItsKind) {
  const JsonValue good = device("d1", "n", 1700000000.9, true);
  // The fraction of last_seen is dropped (1700000000.9 becomes 1700000000). is_self holds only
  // when the record's id equals the given id byte for byte, which is why "D1" does not match.
  auto r = parse_device_record("d1", good);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (DeviceRecord{"d1", "n", "windows", "0.2.14", "10.0.0.7", 1700000000, true, true}));
  EXPECT_FALSE(parse_device_record("D1", good)->is_self);  // byte for byte

  // Numbers beyond the int64 range clamp to its maximum or minimum instead of failing.
  EXPECT_EQ(parse_device_record("x", device("d", "n", 1e300, false))->last_seen, std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(parse_device_record("x", device("d", "n", -1e300, false))->last_seen, std::numeric_limits<std::int64_t>::min());

  // For each member, one copy lacks it and another gives it a value of the wrong kind: strings
  // become 1, and numbers and bools become "1". Every such copy is rejected, as is a value that is
  // not an object.
  for (const char* key : {"device_id", "name", "os", "app_version", "lan_ip", "last_seen", "online"}) {
    JsonValue missing = JsonValue::object();
    JsonValue wrong = JsonValue::object();
    for (const auto& [k, v] : *good.if_object()) {
      if (k != key) missing.add(k, v);
      // A String where a Number or Bool belongs, a Number where a String does.
      wrong.add(k, k != key ? v : (v.is_string() ? JsonValue(1) : JsonValue("1")));
    }
    EXPECT_FALSE(parse_device_record("x", missing)) << key;
    EXPECT_FALSE(parse_device_record("x", wrong)) << key;
  }
  EXPECT_FALSE(parse_device_record("x", JsonValue("d1")));
}

TEST_F(DeviceTest, ListSkipsBadElementsAndMarksThisDevice) {
  sign_in_as("ann@example.com");
  const std::string self = load_or_create_device_id(dir());
  JsonValue no_online = device("bad1", "x", 1, true);
  // Dropping the last member removes "online". Index 5 turns last_seen into text, and 42 is not an
  // object, so only two of the five elements survive.
  no_online.if_object()->pop_back();
  JsonValue seen_text = device("bad2", "x", 1, true);
  (*seen_text.if_object())[5].second = JsonValue("yesterday");
  service().add_device("ann@example.com", device("d-1", "客厅电脑", 1700000000, true));
  service().add_device("ann@example.com", no_online);
  service().add_device("ann@example.com", device(self, "我的 Mac", 1700000100, false));
  service().add_device("ann@example.com", seen_text);
  service().add_device("ann@example.com", JsonValue(42));

  // The surviving records keep the service's order, and the record whose id matches this device's
  // id is the one marked is_self.
  auto records = fetch_devices(dir(), base());
  ASSERT_TRUE(records) << records.error().text;
  ASSERT_EQ(records->size(), 2u);
  EXPECT_EQ((*records)[0].device_id, "d-1");
  EXPECT_FALSE((*records)[0].is_self);
  EXPECT_EQ((*records)[1].device_id, self);
  EXPECT_TRUE((*records)[1].is_self);

  auto list = devices_list_job();
  ASSERT_TRUE(list) << list.error().text;
  // The job's text gives each device all seven members plus is_self, and ends with self_device_id.
  EXPECT_EQ(*list, json_to_text(J(R"({"devices":[
      {"device_id":"d-1","name":"客厅电脑","os":"windows","app_version":"0.2.14","lan_ip":"10.0.0.7",
       "last_seen":1700000000,"online":true,"is_self":false},
      {"device_id":")" + self + R"(","name":"我的 Mac","os":"windows","app_version":"0.2.14","lan_ip":"10.0.0.7",
       "last_seen":1700000100,"online":false,"is_self":true}],
      "self_device_id":")" + self + R"("})")));
}

TEST_F(DeviceTest, ListWithoutDevicesArrayIsEmpty) {
  sign_in_as("ann@example.com");
  const std::string self = load_or_create_device_id(dir());
  // A "devices" member that is missing or not an array yields an empty list rather than an error.
  // An HTTP 500 maps to the fallback text.
  service().script("GET", "/api/devices", FakeReply::json(200, J(R"({"items":[]})")));
  EXPECT_EQ(devices_list_job(), json_to_text(J(R"({"devices":[],"self_device_id":")" + self + R"("})")));
  service().script("GET", "/api/devices", FakeReply::json(200, J(R"({"devices":{"a":1}})")));
  EXPECT_EQ(devices_list_job(), json_to_text(J(R"({"devices":[],"self_device_id":")" + self + R"("})")));
  service().script("GET", "/api/devices", FakeReply::error(500, "database down"));
  EXPECT_EQ(devices_list_job().error().text, "操作没成功（错误 500），请稍后再试");
}

TEST_F(DeviceTest, UnbindRemovesTheDeviceAndListsTheRest) {
  sign_in_as("ann@example.com");
  service().add_device("ann@example.com", device("keep", "a", 1, true));
  service().add_device("ann@example.com", device("old pc/2", "b", 1, false));

  auto r = devices_unbind_job("old pc/2");
  ASSERT_TRUE(r) << r.error().text;
  const auto sent = service().requests_to("DELETE", "/api/devices/*");
  ASSERT_EQ(sent.size(), 1u);
  // The space and the slash in the id are percent-encoded, and the DELETE has an empty body.
  EXPECT_EQ(sent[0].path, "/api/devices/old%20pc%2F2");
  EXPECT_EQ(sent[0].body, "");
  // A successful unbind returns the device list as it stands after the removal.
  const JsonValue list = J(*r);
  ASSERT_TRUE(json_get(list, "devices"));
  ASSERT_EQ(json_get(list, "devices")->if_array()->size(), 1u);
  EXPECT_EQ(json_read_string_or(json_get(list, "devices")->if_array()->at(0), "device_id", ""), "keep");
  EXPECT_EQ(service().devices("ann@example.com").size(), 1u);

  // Unbinding the same id again fails with the 404 "device not found" text.
  auto again = devices_unbind_job("old pc/2");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text, "对方设备已不在你的账户下，刷新列表后重试");
}

TEST_F(DeviceTest, ExpiredSignInDuringListingSignsOut) {
  // A 10 s access token paired with a revoked refresh token makes the job sign out: auth.json is
  // removed and no list request is sent.
  service().set_access_token_lifetime(std::chrono::seconds(10));
  sign_in_as("ann@example.com");
  service().revoke_refresh_tokens("ann@example.com");
  EXPECT_EQ(devices_list_job().error().text, "还没登录，先登录再管理账户下的电脑");
  EXPECT_FALSE(exists("auth.json"));
  EXPECT_EQ(service().count("GET", "/api/devices"), 0u);
}

TEST_F(DeviceTest, HostileStoredTokenAddsNoCurlOption) {
  // auth.json edited (or written by an older version) with an access token
  // that is fresh but would end the quoted header line in curl's
  // configuration file and add options of its own.
  sign_in_as("ann@example.com");
  const std::string pwned = (home_.path() / "pwned").string();
  const std::string hostile = FakeAccountService::make_jwt("ann", unix_now_secs() + 3600) + "\"\nurl = \"" + base() +
                              "/pwned\"\noutput = \"" + pwned + "\"\n";
  // The token passes token_is_fresh, so the refusal with no request sent and no file written comes
  // from later checks on the token text.
  ASSERT_TRUE(token_is_fresh(hostile, unix_now_secs()));
  ASSERT_TRUE(save_auth_tokens(dir(), AuthTokens{"ann@example.com", hostile, "r"}));

  auto r = devices_list_job();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "服务返回了无法识别的内容");
  EXPECT_TRUE(service().requests().empty());
  EXPECT_FALSE(std::filesystem::exists(pwned));
  EXPECT_EQ(temp_files(), 0u);
}

}  // namespace
}  // namespace bw
