#include "shell/update_commands.h"

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "foundation/engine_log.h"
#include "shell/app_state.h"
#include "updater/update_check.h"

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
    return CommandReply::error("an update is already being installed");
  }
  AppHandle app = env.app;
  std::shared_ptr<AppState> state = app->state();
  try {
    std::thread([worker, app, state] {
      try {
        worker(app);
      } catch (const std::exception& e) {
        elog_append(std::string("update install worker failed: ") + e.what());
      } catch (...) {
        elog_append("update install worker failed with an unknown exception");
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
