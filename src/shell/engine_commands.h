// Bodies of the settings, engine status, engine start/stop, local address
// and screen frame commands. Inline: they run on the shell's main thread.
#pragma once

#include <cstdint>

#include "foundation/settings.h"
#include "shell/command_table.h"

namespace bw {

// Whether two records differ in something a running engine reads (the
// machines, self_id, install_id, hotkeys, crossing and clipboard sync,
// general.auto_reconnect). Appearance, the login item, the close button,
// the update check, discovery and the clipboard history are not among them:
// changing only those must not restart the engine and drop a live session.
// Keep in step with what the engine reads from its settings copy.
bool engine_settings_changed(const Settings& before, const Settings& after);

// Whether the beacon would differ: whether one runs, what it announces
// (beacon_plan: id, name, os, port, screen size) and whether it sends.
bool beacon_settings_changed(const Settings& before, const Settings& after, std::uint16_t engine_port);

CommandReply cmd_get_settings(CommandEnv& env, const DecodedArgs& args);
CommandReply cmd_save_settings(CommandEnv& env, const DecodedArgs& args);
CommandReply cmd_get_status(CommandEnv& env, const DecodedArgs& args);
CommandReply cmd_start_engine(CommandEnv& env, const DecodedArgs& args);
CommandReply cmd_stop_engine(CommandEnv& env, const DecodedArgs& args);
CommandReply cmd_get_local_ip(CommandEnv& env, const DecodedArgs& args);
CommandReply cmd_screen_frame(CommandEnv& env, const DecodedArgs& args);

}  // namespace bw
