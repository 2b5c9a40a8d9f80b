// The engine log for the logs page (read_logs, export_logs) and the
// application version (app_version). Main thread; the log is read while any
// thread may append to it (a line being written may be seen partly).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "shell/command_table.h"

namespace bw {

// The text escaped for use between JSON quotation marks (without them).
std::string escape_json_text(std::string_view text);

// The read_logs reply for the log text `log` at `path`: the last `limit`
// (absent 500, 0 taken as 1, at most 2000) non-blank lines, compact JSON.
std::string read_logs_json(const std::filesystem::path& path, std::string_view log, std::optional<std::uint64_t> limit);

// Copies the log at `log_path` to "engine-export-<unix_seconds>.log" beside
// it; the copy's path, or the user's error text.
std::expected<std::string, std::string> export_log_copy(const std::filesystem::path& log_path,
                                                        std::int64_t unix_seconds);

CommandReply cmd_read_logs(CommandEnv& env, const DecodedArgs& args);
CommandReply cmd_export_logs(CommandEnv& env, const DecodedArgs& args);
CommandReply cmd_app_version(CommandEnv& env, const DecodedArgs& args);

}  // namespace bw
