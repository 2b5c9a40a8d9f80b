// The screen page's commands: input for the viewed computer (screen_input,
// a record and the session of the frame it was made on) and viewing on or
// off (screen_set_viewing). Main thread; they reach the engine's cells
// through ShellOptions::screen.
#pragma once

#include "shell/command_table.h"

namespace bw {

CommandReply cmd_screen_input(CommandEnv& env, const DecodedArgs& args);
CommandReply cmd_screen_set_viewing(CommandEnv& env, const DecodedArgs& args);

}  // namespace bw
