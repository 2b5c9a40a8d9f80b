// The update-helper mode: a copy of the program, started by the install
// worker with "--bw-apply-update", that waits for the old application to end,
// unpacks the downloaded package into a staging folder, checks the code pages
// of the new executable, moves the installed bundle aside as a backup, moves
// the new one into its place and relaunches it; any failure puts the old
// bundle back and starts it again. A second mode, "file", replaces a single
// executable the same way. The helper has no window: it reports through
// "update-helper: ..." lines in the engine log and ends with status 0.
//
// Command line (element 0 the program path):
//   --bw-apply-update <mode> [--pid <id>] [--zip <package>] [--app <bundle>]
//                            [--new <file>] [--target <file>]
// Options are looked up over the whole line as (name, next element) pairs; the
// first occurrence wins; a name in the last element has no value.
// Result codes (logged, never the exit status): 0 success, 1 the install or
// relaunch failed, 2 an option is missing or the mode is unknown.
//
// Wiring: the program's entry runs update_helper_main (guarded, see
// run_helper_guarded) when argv[1] is exactly "--bw-apply-update" and exits
// with status 0; run_update_helper(argc, argv) does the same from a raw
// command line. The application process calls start_update_helper (through
// the install worker).
//
// Single-threaded; every function blocks until its programs have ended.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "updater/updater_options.h"

namespace bw {

inline constexpr std::string_view UPDATE_HELPER_FLAG = "--bw-apply-update";

// What the helper is given; the defaults are the product's.
struct HelperOptions {
  // The configuration directory (log and updates folder); empty means
  // config_dir() at the time of use.
  std::filesystem::path config_dir;
  std::string kill_program = "kill";
#ifdef __APPLE__
  // The system's own programs: the package is unpacked by ditto and the new
  // bundle started by open. unzip only lists the archive's names first.
  std::string ditto_program = "/usr/bin/ditto";
  std::string unzip_program = "/usr/bin/unzip";
  std::string open_program = "/usr/bin/open";
#else
  // Stand-ins on Linux, which has neither ditto nor the system's open: unzip
  // (found on the search path) lists and unpacks the package, and the `open`
  // found on the search path starts the new version.
  std::string unzip_program = "unzip";
  std::string open_program = "open";
#endif
  std::chrono::milliseconds wait_limit{std::chrono::seconds(120)};
  std::chrono::milliseconds wait_poll{200};
  // The pause between two looks at the old process; empty:
  // std::this_thread::sleep_for.
  std::function<void(std::chrono::milliseconds)> sleep;
  // How long the relaunch program may take to report before we stop waiting
  // and take it as started.
  std::chrono::milliseconds launch_report_limit{std::chrono::seconds(30)};
};

using HelperStatus = std::expected<void, std::string>;

// True when the command line selects the helper mode: at least two elements
// and element 1 is exactly "--bw-apply-update".
bool is_update_helper_command_line(int argc, const char* const* argv);

// The helper mode as the program's entry runs it: the whole command line in,
// the exit status (always 0) out.
int run_update_helper(int argc, char** argv);

// The dispatch behind it, under the helper's exception guard: returns the
// result code (0, 1 or 2). This is what the program's entry runs.
int update_helper_main(const std::vector<std::string>& args, const HelperOptions& options = {});

// The helper's exception guard: runs `dispatch`; an exception it throws is
// logged ("update-helper: stopped by an unexpected error: <what>") and gives
// the code 1. "update-helper: done code=<code>" is logged in every case, so
// the log always tells how the run ended.
int run_helper_guarded(const HelperOptions& options, const std::function<int()>& dispatch);

// The value of an option, or none (see the command-line rules above).
std::optional<std::string> helper_option(const std::vector<std::string>& args, std::string_view name);

// "--pid": decimal digits with at most one leading "+"; anything else, and
// values above 4294967295, give 0.
std::uint32_t parse_helper_pid(std::string_view text);

// In the application process: copies the running executable to
// updates_dir/"bw-helper-<pid>" (0755) and starts the copy with `args`
// (element 0 being "--bw-apply-update"), without waiting.
HelperStatus start_update_helper(const std::vector<std::string>& args, const UpdaterOptions& options);

// Returns when the process has gone or after the wait limit. Ids outside
// 1..the largest process id are not probed at all (there is nothing to wait
// for, and `kill` would address process groups).
void wait_for_pid_exit(std::uint32_t pid, const HelperOptions& options = {});

// The "bundle" install. Failure texts are the user's (Simplified Chinese).
HelperStatus install_bundle(const std::filesystem::path& zip, const std::filesystem::path& app,
                            const HelperOptions& options = {});

// The "file" install: the backup path, or the failure text.
std::expected<std::filesystem::path, std::string> install_file(const std::filesystem::path& new_file,
                                                               const std::filesystem::path& target);

// Starts the program without arguments and without waiting.
HelperStatus spawn_detached(const std::filesystem::path& program);

// Relaunches the bundle; "重新打开应用失败：<reason>" when it cannot be started.
HelperStatus reopen_app(const std::filesystem::path& bundle, const HelperOptions& options = {});

// Puts the backup back in place of the target (nothing when there is none).
void restore_backup(const std::filesystem::path& target, const std::filesystem::path& backup);

// The sibling "<file name>.bwbak".
std::filesystem::path backup_path(const std::filesystem::path& path);

// Removes a file or a folder tree at the path; failures ignored.
void remove_path(const std::filesystem::path& path);

// The helper's log lines: "update-helper: <text>" and
// "update-helper(bundle): <text>" in the engine log.
void helper_log(const HelperOptions& options, std::string_view text);
void helper_bundle_log(const HelperOptions& options, std::string_view text);

}  // namespace bw
