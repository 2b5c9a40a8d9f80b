// Grants: another device of the same account has obtained a connect token
// for this device and the service hands us the token's digest. Each new
// digest becomes a pre-authorisation (preauth.json), the granting device a
// machine "acct-<device id>" of the settings with the opposite role, and a
// running engine is restarted once so it loads the new digests. The same
// machine-adding step serves an accepted code pairing.
//
// apply_grants stores through the settings file's one path (commit_settings):
// it takes the caller's settings lock (the shell's) and the file lock for
// the whole change and save, so what the engine wrote into the file (a
// healed address) is taken over first; the restart is the caller's callback
// and runs after the locks are released. Any thread.
#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "account/device_list.h"
#include "foundation/json.h"
#include "foundation/settings.h"

namespace bw {

// Where a new account machine goes relative to the local machine, and the
// screen size assumed for it.
inline constexpr double ACCOUNT_MACHINE_OFFSET_X = 192;
inline constexpr Resolution ACCOUNT_MACHINE_RESOLUTION{1920, 1080};
inline constexpr std::uint16_t ACCOUNT_MACHINE_ENGINE_PORT = 24801;

// Name and OS given to a granting device the account's list does not hold.
inline constexpr std::string_view UNKNOWN_DEVICE_NAME = "远程电脑";
inline constexpr std::string_view UNKNOWN_DEVICE_OS = "windows";

// One element of the heartbeat reply's "grants".
struct AccountGrant {
  std::string from_device_id;  // the account device holding the connect token
  std::string token_digest;    // that token's digest as the service sends it
  bool operator==(const AccountGrant&) const = default;
};

// None unless "from_device_id" and "token_digest" are both Strings.
std::optional<AccountGrant> visit_grant_field(const JsonValue& value);

// The usable grants of a heartbeat reply in order; a missing or non-Array
// "grants" gives none.
std::vector<AccountGrant> heartbeat_grants(const JsonValue& body);

// "acct-" and the device id.
std::string account_machine_id(std::string_view device_id);

// Where a machine of the same id already sits in `settings`, `machine` takes
// over its place: its position, canvas size, screen size and whether it is on
// the canvas (a grant sent again moves nothing the user arranged).
void keep_canvas_place(const Settings& settings, Machine& machine);

// Adds the account device as a machine (left of the local machine, opposite
// role, address "<lan_ip>:24801" when `lan_ip` is an IP address literal
// (account_lan_endpoint), no token) and saves the settings, unless a machine
// of that id already holds a pair token. A machine of that id without one
// keeps its place (keep_canvas_place). A failed save is logged
// ("apply_grants: settings save FAILED for <machine id>: <e>") and returned;
// the change stays in memory. Does not restart anything.
Status apply_grants(std::mutex& settings_mutex, Settings& settings, std::string_view device_id, std::string_view name,
                    std::string_view os, std::string_view lan_ip);

// What one round of grants came to.
struct GrantRound {
  std::size_t added = 0;            // digests newly stored
  std::vector<AccountGrant> kept;   // grants not handled yet, for the next round
};

// Handles each grant in order: the device's name, OS and address from
// `devices` (or "远程电脑", "windows", none). A digest already stored in
// `dir` is done with. Otherwise apply_grants, and only once its settings
// save succeeded the grant is recorded as handled: save_preauth into `dir`
// (a failure logged as "preauth save failed: <e>"). A grant whose settings
// save or pre-authorisation failed is kept for the next round, so a grant
// the service hands out once is not lost to a settings.json that cannot be
// written for a while. Calls `restart_engine` once when any digest was new.
GrantRound process_grants(const std::filesystem::path& dir, const std::vector<AccountGrant>& grants,
                          const std::vector<DeviceRecord>& devices, std::mutex& settings_mutex, Settings& settings,
                          const std::function<void()>& restart_engine);

}  // namespace bw
