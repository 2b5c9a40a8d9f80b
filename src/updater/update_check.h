// Checking for a newer version: the `check_update` command's work and the
// periodic check that tells the pages when a newer version exists.
//
// Threads: check_update runs on the caller's thread (a task of the shell's
// runtime); update_check_worker is a thread body of its own. Neither keeps
// state between checks; several may run at once.
#pragma once

#include <atomic>
#include <expected>
#include <string>

#include "updater/updater_options.h"

namespace bw {

// What `check_update` calls (on its task): the check-result JSON text, or the
// fetch's error text unchanged. Does not look at `general.auto_update`.
std::expected<std::string, std::string> check_update(const UpdaterOptions& options);

// The periodic check: sleeps the check period, then (when auto update is on)
// fetches the manifest and, for a newer version, emits "update-available"
// with the check-result text; failures are dropped. Never returns in the
// product; it ends when `stop` (if given) is set when a sleep has ended.
void update_check_worker(const UpdaterOptions& options, const UpdaterHooks& hooks,
                         const std::atomic<bool>* stop = nullptr);

}  // namespace bw
