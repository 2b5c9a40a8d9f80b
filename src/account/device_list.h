// The account's device list for the pages, and removing a device from the
// account: the blocking jobs behind the device commands.
//
// Every call blocks for a whole request (run it off the UI thread); any
// thread, any number at once. Errors are user texts.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "account/account_address.h"
#include "account/account_location.h"
#include "foundation/error.h"
#include "foundation/json.h"

namespace bw {

struct DeviceRecord {
  std::string device_id;
  std::string name;
  std::string os;
  std::string app_version;
  std::string lan_ip;
  std::int64_t last_seen = 0;
  bool online = false;
  bool is_self = false;

  bool operator==(const DeviceRecord&) const = default;
};

// The account's devices in the service's order; elements that are not
// complete records are skipped. A reply without a "devices" Array is an empty
// list. Used by the heartbeat's grants and the controller session loop too.
Result<std::vector<DeviceRecord>> fetch_devices(const std::filesystem::path& dir, std::string_view base);

// One element of the list: "device_id", "name", "os", "app_version", "lan_ip"
// must be Strings, "last_seen" a Number (truncated and saturated to 64 bits)
// and "online" a Bool; otherwise none. is_self compares with `own_id`.
std::optional<DeviceRecord> parse_device_record(std::string_view own_id, const JsonValue& element);

// The engine address of an account device's LAN address "<lan_ip>:<port>",
// or none unless `lan_ip` is an address of another host that
// account_host_address accepts: the text comes from the account service and
// is never resolved as a host name, dialled with anything more in it, nor
// taken when it means this computer or no computer.
std::optional<std::string> account_lan_endpoint(std::string_view lan_ip, std::uint16_t port,
                                                const AccountAddressRules& rules = {});

// {"devices": [...], "self_device_id": <own id>}
Result<std::string> devices_list_json(const std::filesystem::path& dir, std::string_view base);

// Jobs behind the commands; each works in `location` (unset members:
// config_dir() and account_api_base()).
Result<std::string> devices_list_job(const AccountLocation& location = {});
// Removes the device from the account, then lists the devices again.
Result<std::string> devices_unbind_job(std::string_view device_id, const AccountLocation& location = {});

}  // namespace bw
