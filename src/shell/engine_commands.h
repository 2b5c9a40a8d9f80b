// Bodies of the settings, engine status, engine start/stop, local address
// and screen frame commands. Inline: they run on the shell's main thread.
#pragma once

#include <cstdint>
#include <string>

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

// get_settings: the settings as JSON text. While the record is noted as not
// read from settings.json (it was present but unreadable at start), each
// call reads the file again: readable now, the call takes it over (as the
// first writer's commit would) and replies with the taken-over record;
// still unreadable, it fails with settings_unreadable_text.
CommandReply cmd_get_settings(CommandEnv& env, const DecodedArgs& args);
// save_settings: merges the page's changes (against its "base") into the
// record, saves, and replies with the merged record as get_settings writes
// it; a refused or failed save replies with the system's error text.
CommandReply cmd_save_settings(CommandEnv& env, const DecodedArgs& args);

// "设置文件读不出来：<why>".
std::string settings_unreadable_text(const Error& why);
CommandReply cmd_get_status(CommandEnv& env, const DecodedArgs& args);
CommandReply cmd_start_engine(CommandEnv& env, const DecodedArgs& args);
CommandReply cmd_stop_engine(CommandEnv& env, const DecodedArgs& args);
CommandReply cmd_get_local_ip(CommandEnv& env, const DecodedArgs& args);
CommandReply cmd_screen_frame(CommandEnv& env, const DecodedArgs& args);

}  // namespace bw
