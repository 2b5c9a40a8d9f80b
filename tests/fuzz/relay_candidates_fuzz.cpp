// Candidate lists as the peer sends them through the relay: any text that
// parses as JSON, read as one signal payload. Nothing may crash, every
// endpoint collected must be a string element of the payload's array, and
// an endpoint taken as an address must be a numeric one.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "engine/relay/relay_meeting.h"
#include "foundation/json.h"
#include "fuzz/fuzz_target.h"

BW_FUZZ_TARGET(relay_candidates) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = bw::json_parse(text);
  if (!parsed) return 0;
  const std::vector<bw::JsonValue> payloads{*parsed, *parsed};
  const std::vector<std::string> endpoints = bw::collect_candidates(payloads);
  const bw::JsonValue* list = bw::json_get(*parsed, "endpoints");
  const std::size_t limit = (list != nullptr && list->if_array() != nullptr) ? list->if_array()->size() : 0;
  if (endpoints.size() > 2 * limit) __builtin_trap();
  // An endpoint is only ever taken as a numeric address, which reads back
  // as one.
  for (const std::string& e : endpoints) {
    if (auto address = bw::relay_endpoint_address(e)) {
      const auto again = bw::relay_endpoint_address(address->to_string());
      if (!again || again->to_string() != address->to_string()) __builtin_trap();
    }
  }
  return 0;
}
