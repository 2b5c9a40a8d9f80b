// The login item: the file the system's session manager reads at login to
// start the application. On macOS a per-user launch agent property list in
// ~/Library/LaunchAgents; elsewhere an XDG autostart entry in
// ~/.config/autostart. Both are named after the bundle identifier.
//
// login_item_file is the one place that picks between them; both renderers
// are public so each can be tested on any host. Pure functions, any thread.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "foundation/error.h"

namespace bw {

struct LoginItemFile {
  std::filesystem::path path;  // where the file lives
  std::string content;         // its whole text
};

// "<home>/Library/LaunchAgents/<id>.plist": an XML property list with Label
// (the identifier), ProgramArguments (the executable alone) and RunAtLoad
// true, one element per line, tab-indented below the dictionary.
LoginItemFile launch_agent_login_item(const std::filesystem::path& home, std::string_view bundle_id,
                                      std::string_view exe_path);

// "<home>/.config/autostart/<id>.desktop": a desktop entry of type
// Application whose Exec line runs the executable with no arguments (quoted
// and escaped as the desktop entry format asks).
LoginItemFile xdg_autostart_login_item(const std::filesystem::path& home, std::string_view bundle_id,
                                       std::string_view exe_path);

// The login item of this platform.
LoginItemFile login_item_file(const std::filesystem::path& home, std::string_view bundle_id,
                              std::string_view exe_path);

// The running executable's full path (bytes as the system gives them).
Result<std::filesystem::path> current_executable_path();

}  // namespace bw
