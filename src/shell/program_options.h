// The options the program itself runs with: the shipped ports and waits, and
// the features built beside the shell wired into its seams: the presence
// heartbeat and the incoming code-pairing poll (account side), the periodic
// update check, the update install worker and the update-helper mode
// (updater). Tests build their own ShellOptions and leave these empty, so no
// test thread talks to the account service or the release host.
#pragma once

#include "shell/app_state.h"
#include "updater/updater_options.h"

namespace bw {

// How the updater reaches the application: page events through the shell,
// the exit request, and `general.auto_update` copied under the settings lock.
UpdaterHooks updater_hooks(const AppHandle& app);

ShellOptions program_shell_options();

}  // namespace bw
