// The one entry of every page command. Finds the command by its exact name;
// an inline command is decoded, run and answered in the caller's thread (the
// shell's main thread); a task command is moved whole into a new task of the
// shell's task runtime, which decodes, runs and answers it there. The
// dispatcher never waits for a task.
//
// Returns true for every known name (whatever the command's outcome), false
// for an unknown one (the call is then left unanswered for the shell to
// reject). Every call it handles is answered exactly once. Command arguments
// are never logged: some carry passwords.
#pragma once

#include "shell/shell_app.h"

namespace bw {

bool command_dispatcher(const AppHandle& app, CommandCall call);

}  // namespace bw
