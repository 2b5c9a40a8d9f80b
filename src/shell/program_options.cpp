#include "shell/program_options.h"

#include "account/code_pairing.h"
#include "account/presence_heartbeat.h"
#include "platform/display_size.h"
#include "platform/login_item.h"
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
  return options;
}

}  // namespace bw
