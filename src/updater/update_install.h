// The install worker: fetches the manifest again, makes sure a newer version
// with a package for this system exists, downloads the package with `curl`
// into the updates folder while reporting progress to the pages, checks its
// size and SHA-256 digest against the manifest, and hands over to a copy of
// the program in the update-helper mode, then asks the application to end.
// Every failure leaves the installed version untouched, is logged as
// "update install failed: <text>" and reaches the pages as an "update-state"
// event with phase "error".
//
// Page events (name, JSON text payload) go through UpdaterHooks::emit:
//   "update-state"    {"phase": downloading|verifying|installing|error, "message": text}
//   "update-progress" {"downloaded": bytes, "total": bytes}
//
// Threads: the worker runs on a thread of its own and shares nothing but the
// package file and the events. start_update_install keeps it to one worker
// per process.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "updater/updater_options.h"

namespace bw {

// Appended to the size and digest failure texts.
inline constexpr std::string_view REMOVAL_TAIL = "，已删掉这次下载，当前版本没有被改动";

// The kept part of curl's standard error (it is read while curl runs, so the
// pipe never fills; only this much reaches the log).
inline constexpr std::size_t CURL_STDERR_KEEP = 4096;

void emit_update_state(const UpdaterHooks& hooks, std::string_view phase, std::string_view message);

// The failure text of an install that ended by an exception of ours.
inline constexpr std::string_view UPDATE_INSTALL_UNEXPECTED = "更新时出现意外错误，请稍后重试";

// How every failed install ends: the log line "update install failed: <text>"
// and the "update-state" event with phase "error" and the text.
void report_update_install_failure(const UpdaterOptions& options, const UpdaterHooks& hooks, std::string_view text);
void emit_update_progress(const UpdaterHooks& hooks, std::uint64_t downloaded, std::uint64_t total);

// A package address we download from: "https://...", or the loopback test
// address "http://127.0.0.1" exactly (optionally with ":<port>"), followed by
// the end or "/". "http://127.0.0.1.example.com" and
// "http://127.0.0.1@elsewhere" are refused.
bool package_url_is_allowed(std::string_view url);

// The download command: the program, "-fsSL", "--max-time", <secs>, the
// redirect guard, "--globoff", "-o", <file>, <url>.
std::vector<std::string> download_curl_command(std::string_view url, const std::filesystem::path& file,
                                               const UpdaterOptions& options);

// The bundle folder three levels above the executable, or none.
std::optional<std::filesystem::path> application_bundle_path(const std::filesystem::path& executable);

// One install attempt up to the hand-over: the failure text, or nothing after
// the helper has been started (and before the wait and the exit request).
std::expected<void, std::string> run_update_install(const UpdaterOptions& options, const UpdaterHooks& hooks);

// The thread body: run_update_install; on failure the log line and the error
// event; on success the hand-over wait and hooks.exit_app(0).
void update_install_worker(const UpdaterOptions& options, const UpdaterHooks& hooks);

// What `install_update` calls: starts the worker on a new thread (not joined)
// and returns at once. While a worker of this process still runs, a second
// call starts nothing and returns false.
bool start_update_install(UpdaterOptions options, UpdaterHooks hooks);

}  // namespace bw
