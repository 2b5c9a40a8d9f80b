// The engine log: one file that the account client, the engine, the updater
// and the shell (and the update-helper process) append to from any thread.
//
// Each append opens, writes one line with one write call, and closes; no lock
// and nothing kept open, so appends from several threads and processes land
// whole in the one file. Before an append a log of 5 MiB or more is rotated
// into engine.log.1 (newest) .. engine.log.3 (oldest).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

namespace bw {

inline constexpr std::uint64_t ENGINE_LOG_ROTATE_BYTES = 5'242'880;
inline constexpr int ENGINE_LOG_GENERATIONS = 3;

// Appends "[<unix seconds>] <message>\n" to engine_log_path(). Control
// characters in the message are escaped (\n, \r, \x1b ...) so text from
// peers and servers cannot forge lines. Never fails, never reports.
void elog_append(std::string_view message);

// Same, to a given log file and at a given time (seconds since the epoch,
// negative taken as 0). What elog_append calls; tests use it directly.
void elog_append_at(const std::filesystem::path& log_path, std::int64_t unix_seconds, std::string_view message);

// Category of a log text for display: "relay", "update", "pairing",
// "permission", "account", "session", "engine" or "system".
std::string_view log_category(std::string_view text);

// Level of a log text for display: "error", "warn" or "info".
std::string_view log_level(std::string_view text);

}  // namespace bw
