// The heartbeat reply: its "grants" as the service sends them.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "account/account_grants.h"
#include "foundation/json.h"
#include "fuzz/fuzz_target.h"

BW_FUZZ_TARGET(heartbeat_reply) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto body = bw::json_parse(text);
  if (!body) return 0;
  for (const bw::AccountGrant& grant : bw::heartbeat_grants(*body)) {
    (void)bw::account_machine_id(grant.from_device_id);
  }
  return 0;
}
