// This installation's identity at the account service: the device identifier
// made once and kept in device.json, the registration of the device with the
// signed-in account, and the pairing secret the service issues for it, kept
// with the account's e-mail in pairsecret.json (it later yields the six-digit
// pairing code). Also the table of the device requests' error messages.
//
// Threads: any. The first creation of the identifier is serialised within the
// process so two threads cannot make two identifiers; everything else reads
// the files afresh. Both files are replaced atomically and are owner-only.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "account/account_request.h"
#include "foundation/app_version.h"
#include "foundation/error.h"
#include "foundation/json.h"

namespace bw {

inline constexpr std::string_view DEVICE_FILE_NAME = "device.json";
inline constexpr std::string_view PAIR_SECRET_FILE_NAME = "pairsecret.json";

// What the service is told about this computer: its name and OS text (the
// local machine information of the settings store) and its LAN IPv4 address
// (empty when there is none).
struct LocalDeviceInfo {
  std::string name;
  std::string os;
  std::string lan_ip;
};

// This computer's name and OS from local_machine_info(), with the LAN address
// the caller probed (the address probe belongs to the transport).
LocalDeviceInfo local_device_info(std::string lan_ip);

// local_device_info with the address of the transport's probe (empty when
// there is none), as the jobs and background threads report it.
LocalDeviceInfo current_local_device_info();

// The contents of device.json: {"device_id": <identifier>}.
struct DeviceIdentity {
  std::string device_id;
};

// The body of the registration and heartbeat requests. `name` and `os` are
// present only in the full form (registration).
struct DeviceBody {
  std::string device_id;
  std::optional<std::string> name;
  std::optional<std::string> os;
  std::string app_version;
  std::string lan_ip;

  // {"device_id", "name", "os", "app_version", "lan_ip"} in this order,
  // leaving out the members that are absent.
  JsonValue to_json() const;
};

struct PairSecret {
  std::string email;
  std::string secret;
};

// device.json when it parses and holds a non-empty String "device_id";
// otherwise none.
std::optional<DeviceIdentity> load_device_identity(const std::filesystem::path& dir);

// Creates the directory (owner-only) when needed and replaces device.json.
Status save_device_identity(const std::filesystem::path& dir, const DeviceIdentity& identity);

// The identifier of load_device_identity; without one, a new random
// (version 4) UUID text, saved (failures ignored) and returned. Never fails.
std::string load_or_create_device_id(const std::filesystem::path& dir);

// This installation's body: "name" and "os" only when `full` (registration);
// the heartbeat sends the short form.
DeviceBody device_body_json(const std::filesystem::path& dir, bool full, const LocalDeviceInfo& info);

// Registers this device with the signed-in account; the pairing secret text
// (possibly empty) or an error text.
Result<std::string> register_device(const std::filesystem::path& dir, std::string_view base,
                                    const LocalDeviceInfo& info);

// Stores the secret exactly as received, after checking that it is
// hexadecimal ("服务器下发的配对密钥格式不对"). Other errors: "配置目录创建失败：<e>",
// "配对密钥保存失败：<e>".
Status save_pair_secret(const std::filesystem::path& dir, std::string_view email, std::string_view secret);

// pairsecret.json when it is an object with String "email" and "secret"
// (contents not checked further); otherwise none.
std::optional<PairSecret> load_pair_secret(const std::filesystem::path& dir);

// Removes pairsecret.json; failures are ignored.
void delete_pair_secret(const std::filesystem::path& dir);

// The device requests' message table.
std::string device_error_message(std::uint16_t status, const JsonValue& body);

}  // namespace bw
