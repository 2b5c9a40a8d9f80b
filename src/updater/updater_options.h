// What the updater's entry points are handed by their caller (the shell): the
// manifest locations, the running version, the configuration directory, the
// programs it runs, the waits of the design, a clock and a sleep, and the
// callbacks through which it reaches the pages and ends the application.
//
// Plain values, copied into each worker; the defaults are the product's.
// Tests shorten the waits, put a stand-in release host's addresses in
// `manifest_locations` and inject the clock; production code never reads a
// test-only variable.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/error.h"
#include "updater/update_manifest.h"

namespace bw {

// Path of every manifest location, on its own host.
inline constexpr std::string_view MANIFEST_PATH = "/releases/brindlewave-latest.json";

// The built-in locations, tried in order: the primary, then the fallback.
std::vector<std::string> default_manifest_locations();

// The failure text of an install whose options give no way to find the
// running executable; when the system cannot say where it is, its own words
// follow after "：".
inline constexpr std::string_view UNKNOWN_EXECUTABLE_TEXT = "找不到自身程序";

struct UpdaterOptions {
  std::vector<std::string> manifest_locations = default_manifest_locations();
  std::string running_version{RUNNING_VERSION};
  // The configuration directory; empty means config_dir() at the time of use.
  std::filesystem::path config_dir;
  // `curl`, found on the search path unless a path is given.
  std::string curl_program = "curl";
  int manifest_max_time_secs = 10;
  int download_max_time_secs = 600;

  std::chrono::milliseconds check_period{std::chrono::hours(6)};
  std::chrono::milliseconds progress_interval{150};
  std::chrono::milliseconds poll_interval{40};
  std::chrono::milliseconds handover_delay{400};

  // The running executable's path (the shell hands in the platform's
  // answer). Empty: the install fails with UNKNOWN_EXECUTABLE_TEXT.
  std::function<Result<std::filesystem::path>()> executable_path;
  // The process the helper waits for; 0 means this process.
  pid_t handover_pid = 0;

  // Empty: std::chrono::steady_clock::now and std::this_thread::sleep_for.
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<void(std::chrono::milliseconds)> sleep;
};

// How the updater reaches the rest of the application. Every member may be
// empty (then that effect is skipped). Called on the worker's thread.
struct UpdaterHooks {
  // Sends a page event (name, JSON text payload) to every page; failures are
  // the caller's to ignore.
  std::function<void(std::string_view event, std::string_view payload)> emit;
  // Asks the application to end with this exit code.
  std::function<void(int code)> exit_app;
  // The periodic check's look at `general.auto_update` (the shell copies it
  // under its settings lock). Empty counts as on.
  std::function<bool()> auto_update_enabled;
};

// The updater's folder: "updates" inside the configuration directory (not
// created here).
std::filesystem::path updates_dir();
std::filesystem::path updates_dir(const UpdaterOptions& options);

// The options' clock and sleep, with the real ones for empty members.
std::chrono::steady_clock::time_point updater_now(const UpdaterOptions& options);
void updater_sleep(const UpdaterOptions& options, std::chrono::milliseconds wait);

// The updater's log line, in the options' configuration directory.
void updater_log(const UpdaterOptions& options, std::string_view text);

}  // namespace bw
