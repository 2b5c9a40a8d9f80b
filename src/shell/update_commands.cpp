#include "shell/update_commands.h"

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "foundation/engine_log.h"
#include "shell/app_state.h"
#include "shell/program_options.h"
#include "updater/update_check.h"
#include "updater/update_install.h"

namespace bw {

CommandReply cmd_check_update(CommandEnv& env, const DecodedArgs&) {
  // Fetched inside the task itself; the result or the fetch's error text.
  auto checked = check_update(env.state.options.updater);
  if (!checked) return CommandReply::error(checked.error());
  return CommandReply::of_text(*checked);
}

CommandReply cmd_install_update(CommandEnv& env, const DecodedArgs&) {
  const AppThreadBody& worker = env.state.options.install_update_worker;
  if (!worker) return not_available("install_update");
  bool expected = false;
  if (!env.state.install_running.compare_exchange_strong(expected, true)) {
    // One install at a time. The command has no failure of its own: the
    // running install goes on reporting to the pages through its events.
    elog_append("install_update: an install is already running; nothing more started");
    return CommandReply::nothing();
  }
  AppHandle app = env.app;
  std::shared_ptr<AppState> state = app->state();
  try {
    std::thread([worker, app, state] {
      // An exception ends the install like any other failure: the log line
      // and the error event, so the page does not wait for ever.
      try {
        worker(app);
      } catch (const std::exception& e) {
        elog_append(std::string("update install worker stopped by an exception: ") + e.what());
        report_update_install_failure(state->options.updater, updater_hooks(app), UPDATE_INSTALL_UNEXPECTED);
      } catch (...) {
        report_update_install_failure(state->options.updater, updater_hooks(app), UPDATE_INSTALL_UNEXPECTED);
      }
      state->install_running.store(false);
    }).detach();
  } catch (const std::system_error&) {
    std::fputs("failed to spawn thread\n", stderr);
    std::abort();
  }
  return CommandReply::nothing();
}

}  // namespace bw
