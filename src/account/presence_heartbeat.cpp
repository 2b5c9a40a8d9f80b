/*
 * Keeps this installation registered with the account service and sends its heartbeat. Each cycle
 * loads the stored tokens and registers when the signed-in e-mail differs from the one last
 * registered; otherwise it beats only once heartbeat_spacing has passed since the last beat. The
 * beat's grants, together with those kept from earlier beats, go to process_grants.
 * PresenceHeartbeatMemory carries the registered e-mail, the last beat time and the unhandled
 * grants from one cycle to the next. presence_heartbeat_loop owns that memory and runs a cycle
 * every cycle_period until stopped.
 */
#include "account/presence_heartbeat.h"

#include <algorithm>

#include "account/account_grants.h"
#include "account/account_request.h"
#include "account/auth_tokens.h"
#include "account/device_list.h"
#include "foundation/engine_log.h"

namespace bw {
namespace {

// Registers and keeps the new secret; false when registration failed.
bool register_and_save_secret(const std::filesystem::path& dir, const std::string& base, const std::string& email,
                              const PresenceHeartbeatOptions& options) {
  auto secret = register_device(dir, base, options.device_info());
  // On failure nothing is saved and the caller does not record the e-mail, so the next cycle tries
  // to register again.
  if (!secret) return false;
  (void)save_pair_secret(dir, email, *secret);
  return true;
}

}  // namespace

void presence_heartbeat_cycle(PresenceHeartbeatMemory& memory, const PresenceHeartbeatHooks& hooks,
                              const PresenceHeartbeatOptions& options) {
  const std::filesystem::path dir = options.location.dir();
  const std::string base = options.location.base();
  const auto tokens = load_auth_tokens(dir);
  if (!tokens) {
    // Signed out: forgetting everything makes a later sign-in register again, even with the same
    // e-mail, and drops the kept grants.
    memory = PresenceHeartbeatMemory{};
    return;
  }

  const auto now = options.clock();
  // Right after a start registered_email is empty, so the first signed-in cycle always registers,
  // then falls through and beats in the same cycle.
  if (memory.registered_email != tokens->email) {
    if (!register_and_save_secret(dir, base, tokens->email, options)) return;
    memory.registered_email = tokens->email;
  } else if (memory.last_heartbeat && now < saturating_deadline(*memory.last_heartbeat, options.heartbeat_spacing)) {
    return;
  }
  // Set before the request, so a beat that fails below still waits a full spacing before the next
  // attempt.
  memory.last_heartbeat = now;

  auto access = authorized_access_token(dir, base);
  if (!access) return;
  const LocalDeviceInfo info = options.device_info();
  auto reply = account_request(base, "/api/devices/heartbeat", "POST", *access,
                               device_body_json(dir, false, info).to_json());
  if (!reply) return;

  if (reply->status == 404) {
    // The service has forgotten this device: register again (the registered
    // e-mail stays) and beat at the next cycle.
    (void)register_and_save_secret(dir, base, tokens->email, options);
    // Cleared so that the next cycle beats at once instead of waiting out the spacing.
    memory.last_heartbeat.reset();
    return;
  }
  if (reply->status != 200) return;

  // The grants kept from earlier rounds first, then this beat's (one that
  // comes again is handled once).
  std::vector<AccountGrant> grants = std::move(memory.kept_grants);
  // A moved-from vector has unspecified contents. Clearing it leaves the memory empty, which is
  // what remains if this beat brings no grants.
  memory.kept_grants.clear();
  for (AccountGrant& grant : heartbeat_grants(reply->body)) {
    if (std::find(grants.begin(), grants.end(), grant) == grants.end()) grants.push_back(std::move(grant));
  }
  if (grants.empty()) return;
  auto devices = fetch_devices(dir, base);
  // Grants that could not be handled come back in .kept and are retried with the next beat. A
  // failed device fetch still processes the grants, against an empty device list.
  memory.kept_grants = process_grants(dir, grants, devices ? *devices : std::vector<DeviceRecord>{},
                                      hooks.settings_mutex, hooks.settings, hooks.restart_engine)
                           .kept;
  if (memory.kept_grants.size() > MAX_KEPT_GRANTS) {
    // Drops the oldest. For example, 70 kept grants lose the first 6, and the newest 64 remain.
    memory.kept_grants.erase(memory.kept_grants.begin(),
                             memory.kept_grants.end() - static_cast<std::ptrdiff_t>(MAX_KEPT_GRANTS));
  }
}

void presence_heartbeat_loop(PresenceHeartbeatHooks hooks, AccountStopFlag stop, PresenceHeartbeatOptions options) {
  PresenceHeartbeatMemory memory;
  for (;;) {
    // Checked before every cycle, so a stop set during a cycle ends the thread before the next one
    // starts.
    if (stop_requested(stop)) return;
    try {
      presence_heartbeat_cycle(memory, hooks, options);
    } catch (const std::exception& e) {
      elog_append(std::string("presence heartbeat failed: ") + e.what());
    } catch (...) {
      elog_append("presence heartbeat failed: unknown exception");
    }
    // A false return means the stop flag was seen during the pause.
    if (!pause_unless_stopped(options.cycle_period, stop, options.sleep)) return;
  }
}

}  // namespace bw
