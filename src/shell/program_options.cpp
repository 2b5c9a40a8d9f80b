#include "shell/program_options.h"

#include "account/code_pairing.h"
#include "account/device_connect.h"
#include "account/presence_heartbeat.h"
#include "engine/relay/relay_bridge.h"
#include "platform/display_size.h"
#include "platform/login_item.h"
#include "shell/account_commands.h"
#include "shell/task_runtime.h"
#include "updater/update_check.h"
#include "updater/update_helper.h"
#include "updater/update_install.h"

namespace bw {

UpdaterHooks updater_hooks(const AppHandle& app) {
  UpdaterHooks hooks;
  // The updater's payloads are JSON texts and reach the pages as text values;
  // the pages parse them themselves.
  hooks.emit = [app](std::string_view event, std::string_view payload) {
    app->emit(event, JsonValue(std::string(payload)));
  };
  hooks.exit_app = [app](int code) { app->exit(code); };
  hooks.auto_update_enabled = [app] {
    std::shared_ptr<AppState> state = app->state();
    if (!state) return true;
    std::lock_guard lock(state->settings().mutex);
    return state->settings().settings.general.auto_update;
  };
  return hooks;
}

// Connecting an account device: LAN first, then the relay path; the machine
// is stored through the settings file's one path (taking over what the
// engine wrote itself first) and a running engine restarts.
Result<std::string> connect_account_device(const AppHandle& app, AppState& state, const AccountDeviceTarget& target,
                                           const std::string& token) {
  const AccountLocation where = state.options.account;
  DeviceConnectHooks hooks;
  hooks.dir = where.dir();
  hooks.base = where.base();
  hooks.relay = account_relay_connector();
  hooks.store_settings = [&state](const std::function<void(Settings&)>& change) {
    return change_settings(state.settings(), change);
  };
  hooks.restart_engine = [&state] { svc_restart_engine(state.engine); };
  auto linked = run_blocking<std::expected<std::string, std::string>>(
      app->tasks(), [hooks = std::move(hooks), target, token] {
        return connect_after_grant(hooks, target.device_id, target.name, target.os, target.lan_ip, token);
      });
  if (!linked) return fail(ErrorKind::Other, std::string(DEVICE_TASK_FAILED_PREFIX) + linked.error());
  if (!*linked) return fail(ErrorKind::Other, (*linked).error());
  return **linked;
}

ShellOptions program_shell_options() {
  // The settings record this computer's screen size (beacon, pairing, the
  // canvas): from the main display, before setup loads them.
  use_main_display_size();
  ShellOptions options;
  options.updater.executable_path = current_executable_path;
  options.presence_heartbeat = [](AppHandle app) {
    std::shared_ptr<AppState> state = app->state();
    presence_heartbeat_loop(PresenceHeartbeatHooks{state->settings().mutex, state->settings().settings,
                                                   [state] { svc_restart_engine(state->engine); }},
                            nullptr);
  };
  options.code_pair_poll = [](AppHandle app) {
    std::shared_ptr<AppState> state = app->state();
    code_pair_incoming_poll(CodePairSlot{state->code_pair_mutex, state->code_pair}, nullptr);
  };
  options.update_check = [](AppHandle app) { update_check_worker(app->state()->options.updater, updater_hooks(app)); };
  options.install_update_worker = [](AppHandle app) {
    update_install_worker(app->state()->options.updater, updater_hooks(app));
  };
  options.update_helper = [](const std::vector<std::string>& args) { return update_helper_main(args); };
  options.connect_grant_job = [](const std::string& device_id) {
    const AccountLocation where;
    return devices_connect_grant_job(where.dir(), where.base(), device_id);
  };
  options.connect_after_grant = connect_account_device;
  return options;
}

}  // namespace bw
