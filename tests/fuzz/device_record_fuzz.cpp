// The account service's device list: every element of any "devices" array
// either makes a complete record or is skipped, and a record made is exactly
// the element's fields.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "account/device_list.h"
#include "foundation/json.h"
#include "fuzz/fuzz_check.h"
#include "fuzz/fuzz_target.h"

BW_FUZZ_TARGET(device_record) {
  const auto parsed = bw::json_parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!parsed) return 0;
  const bw::JsonValue* devices = bw::json_get(*parsed, "devices");
  const bw::JsonValue::Array* elements = devices != nullptr ? devices->if_array() : nullptr;
  if (elements == nullptr) {
    // A single element on its own.
    (void)bw::parse_device_record("own", *parsed);
    return 0;
  }
  for (const bw::JsonValue& element : *elements) {
    const auto record = bw::parse_device_record("own", element);
    if (!record) continue;
    BW_FUZZ_CHECK(record->device_id == *bw::json_get(element, "device_id")->if_string());
    BW_FUZZ_CHECK(record->lan_ip == *bw::json_get(element, "lan_ip")->if_string());
    BW_FUZZ_CHECK(record->online == *bw::json_get(element, "online")->if_bool());
    BW_FUZZ_CHECK(record->is_self == (record->device_id == "own"));
  }
  return 0;
}
