// The update commands. check_update runs as a task and fetches the release
// manifest in it (ShellOptions::updater). install_update starts the install
// worker (ShellOptions::install_update_worker) on a thread of its own and
// answers at once; while one install runs, a second call is refused. Without
// an install worker it answers "not available".
#pragma once

#include "shell/command_table.h"

namespace bw {

CommandReply cmd_check_update(CommandEnv& env, const DecodedArgs& args);
CommandReply cmd_install_update(CommandEnv& env, const DecodedArgs& args);

}  // namespace bw
