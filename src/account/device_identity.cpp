/*
 * Manages this installation's identity at the account service. It keeps the device identifier in
 * device.json, builds the registration and heartbeat bodies, registers the device, and stores the
 * pairing secret with the account e-mail in pairsecret.json. load_or_create_device_id is the
 * single source of the identifier for every body, and device_error_message maps service errors
 * through the local message table.
 */
#include "account/device_identity.h"

#include <array>
#include <mutex>

#include "account/auth_tokens.h"
#include "foundation/entropy.h"
#include "foundation/file_io.h"
#include "foundation/local_machine.h"
#include "foundation/text.h"
#include "transport/local_ip.h"

namespace bw {
namespace {

// Maps service error texts to user texts for map_service_error.
constexpr std::array<ServiceMessage, 3> kDeviceMessages = {{
    {"device not registered", "本机还没登记到账户，正在自动补登记"},
    {"device not found", "对方设备已不在你的账户下，刷新列表后重试"},
    {"cannot connect a device to itself", "不能连接本机自己"},
}};

// An unreadable or unparsable file both give none, so callers treat either case as an absent file.
std::optional<JsonValue> read_json_file(const std::filesystem::path& path) {
  auto text = read_text_file(path);
  if (!text) return std::nullopt;
  auto doc = json_parse(*text);
  if (!doc) return std::nullopt;
  return std::move(*doc);
}

std::string new_device_id() {
  std::array<std::uint8_t, 16> b{};
  const std::uint64_t halves[2] = {entropy_u64(), entropy_u64()};
  for (int h = 0; h < 2; ++h) {
    // Each 64-bit value fills eight bytes, least significant byte first.
    for (int i = 0; i < 8; ++i) b[h * 8 + i] = static_cast<std::uint8_t>(halves[h] >> (8 * i));
  }
  // Sets the version nibble to 4, as a random UUID requires.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
  // Sets the top two bits of byte 8 to binary 10, the RFC 4122 variant.
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
  const std::string hex = hex_encode(b.data(), b.size());
  // Splits the 32 hex digits into the 8-4-4-4-12 groups of a UUID.
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

}  // namespace

std::optional<DeviceIdentity> load_device_identity(const std::filesystem::path& dir) {
  auto doc = read_json_file(dir / DEVICE_FILE_NAME);
  if (!doc) return std::nullopt;
  // A missing, non-String or empty "device_id" counts as no identity, so a new one is made.
  const std::string* id = non_empty_string_member(*doc, "device_id");
  if (id == nullptr) return std::nullopt;
  return DeviceIdentity{*id};
}

Status save_device_identity(const std::filesystem::path& dir, const DeviceIdentity& identity) {
  if (auto st = create_private_dir_all(dir); !st) return st;
  JsonValue doc = JsonValue::object();
  doc.add("device_id", identity.device_id);
  return replace_file_atomically(dir / DEVICE_FILE_NAME, json_to_text(doc));
}

std::string load_or_create_device_id(const std::filesystem::path& dir) {
  // One identifier per installation: two threads that both find no file must
  // not each make (and hand out) an identifier of their own.
  static std::mutex create_mutex;
  // The lock covers both the load and the save, so a second thread waits and then finds the file
  // the first thread wrote; this holds within one process only.
  std::lock_guard lock(create_mutex);
  if (auto identity = load_device_identity(dir)) return std::move(identity->device_id);
  DeviceIdentity identity{new_device_id()};
  (void)save_device_identity(dir, identity);
  return std::move(identity.device_id);
}

LocalDeviceInfo local_device_info(std::string lan_ip) {
  LocalMachineInfo machine = local_machine_info();
  return LocalDeviceInfo{std::move(machine.name), std::move(machine.os), std::move(lan_ip)};
}

// A failed address probe gives an empty lan_ip.
LocalDeviceInfo current_local_device_info() { return local_device_info(probe_local_ip().value_or("")); }

JsonValue DeviceBody::to_json() const {
  JsonValue body = JsonValue::object();
  body.add("device_id", device_id);
  // name and os appear only when set, which happens only in the full form.
  if (name) body.add("name", *name);
  if (os) body.add("os", *os);
  body.add("app_version", app_version);
  body.add("lan_ip", lan_ip);
  return body;
}

DeviceBody device_body_json(const std::filesystem::path& dir, bool full, const LocalDeviceInfo& info) {
  DeviceBody body;
  body.device_id = load_or_create_device_id(dir);
  if (full) {
    body.name = info.name;
    body.os = info.os;
  }
  // Every body carries the build's version and the LAN address, including the short heartbeat
  // form.
  body.app_version = APP_VERSION;
  body.lan_ip = info.lan_ip;
  return body;
}

Result<std::string> register_device(const std::filesystem::path& dir, std::string_view base,
                                    const LocalDeviceInfo& info) {
  // The token first: a signed-out call must not create device.json on its way.
  auto token = authorized_access_token(dir, base);
  if (!token) return std::unexpected(token.error());
  auto reply =
      account_request(base, "/api/devices/register", "POST", *token, device_body_json(dir, true, info).to_json());
  if (!reply) return std::unexpected(reply.error());
  // A non-200 reply is turned into a user text through the device message table.
  if (reply->status != 200) return fail(ErrorKind::Other, device_error_message(reply->status, reply->body));
  // A missing or non-String "pair_secret" is an error; an empty String is passed on unchanged.
  if (auto secret = json_opt_string(reply->body, "pair_secret")) return std::move(*secret);
  return fail(ErrorKind::InvalidData, "服务没有下发配对密钥，请稍后再试");
}

Status save_pair_secret(const std::filesystem::path& dir, std::string_view email, std::string_view secret) {
  // The secret is checked only for hexadecimal and is stored exactly as received.
  if (!hex_decode(secret)) return fail(ErrorKind::InvalidData, "服务器下发的配对密钥格式不对");
  if (auto st = create_private_dir_all(dir); !st) {
    return fail(st.error().kind, "配置目录创建失败：" + st.error().text);
  }
  JsonValue doc = JsonValue::object();
  doc.add("email", email);
  doc.add("secret", secret);
  if (auto st = replace_file_atomically(dir / PAIR_SECRET_FILE_NAME, json_to_text(doc)); !st) {
    return fail(st.error().kind, "配对密钥保存失败：" + st.error().text);
  }
  return {};
}

std::optional<PairSecret> load_pair_secret(const std::filesystem::path& dir) {
  auto doc = read_json_file(dir / PAIR_SECRET_FILE_NAME);
  if (!doc) return std::nullopt;
  auto email = json_opt_string(*doc, "email");
  auto secret = json_opt_string(*doc, "secret");
  // Both members are required; either one missing makes the whole file count as absent.
  if (!email || !secret) return std::nullopt;
  return PairSecret{std::move(*email), std::move(*secret)};
}

void delete_pair_secret(const std::filesystem::path& dir) {
  // The error_code overload keeps removal from throwing, and a missing file is not an error.
  std::error_code ec;
  std::filesystem::remove(dir / PAIR_SECRET_FILE_NAME, ec);
}

std::string device_error_message(std::uint16_t status, const JsonValue& body) {
  return map_service_error(status, body, kDeviceMessages);
}

}  // namespace bw
