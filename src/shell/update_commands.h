// The update commands. check_update runs as a task and fetches the release
// manifest in it (ShellOptions::updater). install_update starts the install
// worker (ShellOptions::install_update_worker) on a thread of its own and
// answers at once with nothing; it has no failure of its own: the install
// reports to the pages through its "update-state" events. While one install
// runs, a second call starts nothing (and answers nothing). A worker that
// throws ends like a failed install: "update install failed: unexpected
// error" in the log and an "update-state" error event. Without an install
// worker (a build or test that leaves it out) it answers "command
// install_update is not available in this build".
#pragma once

#include "shell/command_table.h"

namespace bw {

CommandReply cmd_check_update(CommandEnv& env, const DecodedArgs& args);
CommandReply cmd_install_update(CommandEnv& env, const DecodedArgs& args);

}  // namespace bw
