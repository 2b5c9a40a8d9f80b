// The setup step the shell runs once on its main thread when the event loop
// is ready, and the process-wide application-handle cell.
//
// setup_app, in order: load the settings; save them back (unless the file
// was present but unreadable; a failed save is ignored); build AppState and
// register it (an already registered state stays); store the handle in
// APP_HANDLE; check and prompt for the input permissions; bring the login
// item in line with `general.autostart` (not while the file cannot be read:
// the settings it holds are unknown, and taking it over later sets the login
// item from it); restart the discovery beacon; start
// the engine; then what ShellOptions hands in, each when present: presence
// heartbeat and code-pairing poll threads, update check thread, the tray
// (its failure fails setup), the floating-window watcher thread. Background
// threads are plain, detached, never stopped; one that cannot be started
// stops the process with "failed to spawn thread".
#pragma once

#include <mutex>
#include <optional>

#include "shell/app_state.h"
#include "shell/shell_app.h"

namespace bw {

struct AppHandleCell {
  std::mutex mutex;
  std::optional<AppHandle> handle;
};

// The process-wide application-handle cell: empty until setup stores the
// handle; the single-instance listener reads it. Its lock is held only to copy
// or replace the handle (store_app_handle, copy_app_handle). Never destroyed:
// background threads may still read it while the process ends.
extern AppHandleCell& APP_HANDLE;

void store_app_handle(AppHandle app);
std::optional<AppHandle> copy_app_handle();

Status setup_app(const AppHandle& app, const ShellOptions& options);

// Unminimizes, shows and focuses the window "main" (each failure ignored;
// nothing when there is no such window).
void bring_main_forward(const AppHandle& app);

// Starts a detached plain thread named `thread_name` (at most THREAD_NAME_MAX
// bytes) running `body(app)`, every exception caught and logged as "<name>
// thread failed: ..."; stops the process with "failed to spawn thread" when
// no thread can be made.
void spawn_app_thread(const char* name, const char* thread_name, AppThreadBody body, AppHandle app);

}  // namespace bw
