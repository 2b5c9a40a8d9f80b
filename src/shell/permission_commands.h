// The input and screen permissions as the pages see them, the prompt for the
// missing input permissions, and opening a privacy pane of the system
// settings with the system program `open` (found on the search path). Main
// thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "shell/command_table.h"

namespace bw {

// {"platform": "macos", "listen", "post", "screen"} as JSON text; shows nothing.
std::string permissions_json();

// When an input permission is missing: logs the state, asks the system to
// prompt for the missing ones and logs the state after. Nothing otherwise.
void check_permissions_and_prompt();

// The system settings address of a pane ("accessibility", "listen",
// "screen"); none for any other name.
std::optional<std::string> permission_pane_url(std::string_view which);

CommandReply cmd_get_permissions(CommandEnv& env, const DecodedArgs& args);
CommandReply cmd_request_permissions(CommandEnv& env, const DecodedArgs& args);
// Starts `open` with the pane's address and leaves it running; a helper
// thread reaps it when it ends.
CommandReply cmd_open_permission_settings(CommandEnv& env, const DecodedArgs& args);

}  // namespace bw
