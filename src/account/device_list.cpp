/*
 * Fetches the signed-in account's device list, parses each entry into a DeviceRecord, marks this
 * installation's own entry, and writes the list as JSON for the caller. Unbinding a device deletes
 * it at the service and then returns the refreshed list through the same path.
 */
#include "account/device_list.h"

#include "account/account_address.h"
#include "account/account_request.h"
#include "account/device_identity.h"
#include "foundation/paths.h"

namespace bw {
namespace {

// Writes all eight members for every record, whatever their values.
JsonValue record_json(const DeviceRecord& r) {
  JsonValue o = JsonValue::object();
  o.add("device_id", r.device_id);
  o.add("name", r.name);
  o.add("os", r.os);
  o.add("app_version", r.app_version);
  o.add("lan_ip", r.lan_ip);
  o.add("last_seen", r.last_seen);
  o.add("online", r.online);
  o.add("is_self", r.is_self);
  return o;
}

}  // namespace

std::optional<std::string> account_lan_endpoint(std::string_view lan_ip, std::uint16_t port,
                                                const AccountAddressRules& rules) {
  // Applies the same rules the connect job uses when deciding whether a LAN address can be
  // dialled.
  return account_host_endpoint(lan_ip, port, rules);
}

Result<std::vector<DeviceRecord>> fetch_devices(const std::filesystem::path& dir, std::string_view base) {
  auto reply = authorized_request(dir, base, "/api/devices", "GET", std::nullopt);
  if (!reply) return std::unexpected(reply.error());
  if (reply->status != 200) return fail(ErrorKind::Other, device_error_message(reply->status, reply->body));
  // The own identifier sets is_self, and it is created here when missing.
  const std::string own_id = load_or_create_device_id(dir);
  std::vector<DeviceRecord> records;
  const JsonValue* devices = json_get(reply->body, "devices");
  // A missing or non-array "devices" gives an empty list rather than an error.
  if (const JsonValue::Array* items = devices ? devices->if_array() : nullptr) {
    for (const JsonValue& item : *items) {
      // Entries that fail to parse are skipped without notice.
      if (auto record = parse_device_record(own_id, item)) records.push_back(std::move(*record));
    }
  }
  return records;
}

std::optional<DeviceRecord> parse_device_record(std::string_view own_id, const JsonValue& element) {
  DeviceRecord r;
  // texts and keys are parallel arrays, so index i pairs each member with its key.
  std::string* texts[] = {&r.device_id, &r.name, &r.os, &r.app_version, &r.lan_ip};
  const char* keys[] = {"device_id", "name", "os", "app_version", "lan_ip"};
  for (int i = 0; i < 5; ++i) {
    auto s = json_opt_string(element, keys[i]);
    if (!s) return std::nullopt;
    *texts[i] = std::move(*s);
  }
  const JsonValue* last_seen = json_get(element, "last_seen");
  const double* seen = last_seen ? last_seen->if_number() : nullptr;
  const JsonValue* online = json_get(element, "online");
  const bool* on = online ? online->if_bool() : nullptr;
  // last_seen must be a Number and online must be a Bool; otherwise the entry is dropped.
  if (seen == nullptr || on == nullptr) return std::nullopt;
  // A number that service_number_to_i64 rejects becomes 0 instead of dropping the entry.
  r.last_seen = service_number_to_i64(*seen).value_or(0);
  r.online = *on;
  r.is_self = r.device_id == own_id;
  return r;
}

Result<std::string> devices_list_json(const std::filesystem::path& dir, std::string_view base) {
  auto records = fetch_devices(dir, base);
  if (!records) return std::unexpected(records.error());
  JsonValue list = JsonValue::array();
  for (const DeviceRecord& r : *records) list.push(record_json(r));
  JsonValue doc = JsonValue::object();
  doc.add("devices", std::move(list));
  // The own identifier is sent separately, so the caller knows it even when the list has no entry
  // for this device.
  doc.add("self_device_id", load_or_create_device_id(dir));
  return json_to_text(doc);
}

Result<std::string> devices_list_job(const AccountLocation& location) {
  return devices_list_json(location.dir(), location.base());
}

Result<std::string> devices_unbind_job(std::string_view device_id, const AccountLocation& location) {
  const std::filesystem::path dir = location.dir();
  const std::string base = location.base();
  // The device id is percent-encoded so it cannot change the request path.
  auto reply = authorized_request(dir, base, "/api/devices/" + percent_encode(device_id), "DELETE", std::nullopt);
  if (!reply) return std::unexpected(reply.error());
  if (reply->status != 200) return fail(ErrorKind::Other, device_error_message(reply->status, reply->body));
  // A successful delete is followed by a second request, and that list is the reply.
  return devices_list_json(dir, base);
}

}  // namespace bw
