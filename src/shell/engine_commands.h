// Bodies of the settings, engine status, engine start/stop, local address
// and screen frame commands. Inline: they run on the shell's main thread.
#pragma once

#include "shell/command_table.h"

namespace bw {

CommandReply cmd_get_settings(CommandEnv& env, const DecodedArgs& args);
CommandReply cmd_save_settings(CommandEnv& env, const DecodedArgs& args);
CommandReply cmd_get_status(CommandEnv& env, const DecodedArgs& args);
CommandReply cmd_start_engine(CommandEnv& env, const DecodedArgs& args);
CommandReply cmd_stop_engine(CommandEnv& env, const DecodedArgs& args);
CommandReply cmd_get_local_ip(CommandEnv& env, const DecodedArgs& args);
CommandReply cmd_screen_frame(CommandEnv& env, const DecodedArgs& args);

}  // namespace bw
