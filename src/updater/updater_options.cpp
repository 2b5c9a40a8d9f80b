/*
 * Supplies the updater's defaults and option-aware helpers: the built-in manifest locations, the
 * updates folder, the clock, the sleep and the log, each using the options' member when set and
 * the real or global one otherwise.
 */
#include "updater/updater_options.h"

#include <ctime>
#include <thread>

#include "foundation/engine_log.h"
#include "foundation/paths.h"

namespace bw {

// Two hosts, each with MANIFEST_PATH appended; this order is the order they are tried.
std::vector<std::string> default_manifest_locations() {
  return {"https://releases.brindlewave.app" + std::string(MANIFEST_PATH),
          "https://downloads.brindlewave.app" + std::string(MANIFEST_PATH)};
}

std::filesystem::path updates_dir() { return config_dir() / "updates"; }

std::filesystem::path updates_dir(const UpdaterOptions& options) {
  return (options.config_dir.empty() ? config_dir() : options.config_dir) / "updates";
}

std::chrono::steady_clock::time_point updater_now(const UpdaterOptions& options) {
  return options.now ? options.now() : std::chrono::steady_clock::now();
}

void updater_sleep(const UpdaterOptions& options, std::chrono::milliseconds wait) {
  if (options.sleep) {
    options.sleep(wait);
  } else {
    std::this_thread::sleep_for(wait);
  }
}

void updater_log(const UpdaterOptions& options, std::string_view text) {
  if (options.config_dir.empty()) {
    elog_append(text);
  } else {
    // A set configuration directory also moves the log to its logs/engine.log, stamped with
    // wall-clock seconds.
    elog_append_at(options.config_dir / "logs" / "engine.log", static_cast<std::int64_t>(::time(nullptr)), text);
  }
}

}  // namespace bw
