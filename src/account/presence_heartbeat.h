// The presence heartbeat: while a user is signed in, a background thread
// keeps this installation registered with the account service and sends a
// heartbeat about every 30 seconds. The heartbeat reply carries grants,
// which become pre-authorisations and account machines (account_grants.h)
// followed by one engine restart.
//
// The thread checks every 10 s. It registers at its first cycle after a
// start, a sign-in or a change of e-mail, and again when the service answers
// a heartbeat with 404; then it beats whenever 30 s have passed since the
// last beat. Signed out it makes no request at all. Failures end the cycle
// silently and are retried at the next one; nothing reaches the user.
//
// Wiring (the shell's setup starts it once, after the engine):
//   std::thread([&state] {
//     presence_heartbeat_loop({state.settings_mutex, state.settings,
//                              [&state] { svc_restart_engine(state); }},
//                             nullptr);
//   }).detach();
// The settings lock and record must outlive the thread (the shell's state
// lives as long as the process). The thread takes that lock only inside
// apply_grants, never with another lock, and calls the restart callback
// after releasing it; the callback restarts a running engine and leaves a
// stopped one stopped. auth.json, device.json, pairsecret.json and
// preauth.json are shared with the command jobs without a lock.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "account/account_grants.h"
#include "account/account_location.h"
#include "account/background_wait.h"
#include "account/device_identity.h"
#include "foundation/settings.h"

namespace bw {

// What the heartbeat needs of the shell.
struct PresenceHeartbeatHooks {
  std::mutex& settings_mutex;
  Settings& settings;
  std::function<void()> restart_engine;  // restarts a running engine; may be empty
};

// The heartbeat's periods; defaults are the product's values.
struct PresenceHeartbeatOptions {
  std::chrono::milliseconds cycle_period{10000};       // between two cycles
  std::chrono::milliseconds heartbeat_spacing{30000};  // least time between two beats
  AccountClock clock = steady_now;
  AccountSleeper sleep;  // none: a real sleep that watches the stop flag
  AccountLocation location;
  // What registration reports; the heartbeat sends its LAN address.
  std::function<LocalDeviceInfo()> device_info = current_local_device_info;
};

inline constexpr std::size_t MAX_KEPT_GRANTS = 64;

// The thread's memory, lost when the process ends (so every start registers
// again at its first cycle).
struct PresenceHeartbeatMemory {
  std::optional<std::string> registered_email;  // the e-mail last registered for
  std::optional<std::chrono::steady_clock::time_point> last_heartbeat;
  // Grants not handled yet (their settings or pre-authorisation could not be
  // saved): handled again with the next beat's grants, before them. At most
  // MAX_KEPT_GRANTS, the newest, whatever the service keeps sending.
  std::vector<AccountGrant> kept_grants;
};

// One cycle of the heartbeat.
void presence_heartbeat_cycle(PresenceHeartbeatMemory& memory, const PresenceHeartbeatHooks& hooks,
                              const PresenceHeartbeatOptions& options = {});

// The thread's body: a cycle at once, then one every cycle_period, until
// `stop` is set (null: until the process ends). Catches everything and logs
// it; a failed cycle does not end the thread.
void presence_heartbeat_loop(PresenceHeartbeatHooks hooks, AccountStopFlag stop,
                             PresenceHeartbeatOptions options = {});

}  // namespace bw
