#include "updater/update_check.h"

#include "updater/manifest_fetch.h"

namespace bw {

std::expected<std::string, std::string> check_update(const UpdaterOptions& options) {
  auto manifest = fetch_update_manifest(options);
  if (!manifest) return std::unexpected(manifest.error());
  return update_check_result_json(*manifest, options.running_version);
}

void update_check_worker(const UpdaterOptions& options, const UpdaterHooks& hooks, const std::atomic<bool>* stop) {
  for (;;) {
    updater_sleep(options, options.check_period);
    if (stop != nullptr && stop->load()) return;
    try {
      if (hooks.auto_update_enabled && !hooks.auto_update_enabled()) continue;
      auto manifest = fetch_update_manifest(options);
      if (!manifest || !is_newer_version(manifest->version, options.running_version)) continue;
      if (hooks.emit) hooks.emit("update-available", update_check_result_json(*manifest, options.running_version));
    } catch (...) {
      // Dropped like a failed fetch (the next check comes on time), but an
      // error of ours is worth a line.
      updater_log(options, "update check stopped by an unexpected error");
    }
  }
}

}  // namespace bw
