#include "shell/setup_app.h"

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "account/settings_takeover.h"
#include "foundation/engine_log.h"
#include "foundation/system_calls.h"
#include "shell/login_item_sync.h"
#include "shell/permission_commands.h"

namespace bw {

AppHandleCell& APP_HANDLE = *new AppHandleCell();

void store_app_handle(AppHandle app) {
  std::lock_guard lock(APP_HANDLE.mutex);
  APP_HANDLE.handle = std::move(app);
}

std::optional<AppHandle> copy_app_handle() {
  std::lock_guard lock(APP_HANDLE.mutex);
  return APP_HANDLE.handle;
}

void bring_main_forward(const AppHandle& app) {
  std::shared_ptr<ShellWindow> main_window = app->window("main");
  if (!main_window) return;
  (void)main_window->unminimize();
  (void)main_window->show();
  (void)main_window->set_focus();
}

void spawn_app_thread(const char* name, const char* thread_name, AppThreadBody body, AppHandle app) {
  try {
    std::thread([name, thread_name, body = std::move(body), app = std::move(app)] {
      (void)set_thread_name(thread_name);
      try {
        body(app);
      } catch (const std::exception& e) {
        elog_append(std::string(name) + " thread failed: " + e.what());
      } catch (...) {
        elog_append(std::string(name) + " thread failed with an unknown exception");
      }
    }).detach();
  } catch (const std::system_error&) {
    std::fputs("failed to spawn thread\n", stderr);
    std::abort();
  }
}

Status setup_app(const AppHandle& app, const ShellOptions& options) {
  // 1-2: load, and write back at once unless the file could not be read. A
  // file that did not parse was set aside by the load (its copy keeps what
  // it held), so the defaults are written as on a first start; one that
  // cannot be read is left alone, and saves refuse until it can be. Once it
  // can, the first save takes what it holds as the base: the defaults this
  // run started from never replace the stored pairings.
  LoadedSettings loaded = reload_settings();
  if (loaded.present_but_unreadable) {
    elog_append("settings.json cannot be read; starting from defaults without saving over it");
  } else {
    (void)persist_settings(loaded.settings);
  }
  const bool autostart = loaded.settings.general.autostart;
  const bool not_read = loaded.present_but_unreadable;

  // 3-4: the state, registered once; every later step uses the registered one.
  (void)app->manage(std::make_shared<AppState>(std::move(loaded.settings), options));
  std::shared_ptr<AppState> state = app->state();

  // The engine and the beacon start on the defaults until the record takes
  // over the file, and the login item is left as it is. Whichever takes it
  // over first (a page's save or read, a pairing on either side, a grant, an
  // account device) merges what this run stored into what the file holds
  // (adopt_stored_record); the engine and the beacon are then restarted on
  // the file's install id, name and paired machines, and the login item set
  // from it. Otherwise a stored peer would be refused until the next save
  // from the pages, and the defaults' "start at login" would stand.
  if (not_read) {
    note_record_not_read(settings_path(), adopt_stored_record, [weak = std::weak_ptr<AppState>(state)] {
      std::shared_ptr<AppState> taken = weak.lock();
      if (!taken) return;
      svc_restart_engine(taken->engine);
      restart_beacon(*taken);
      sync_autostart(taken->copy_settings().general.autostart, taken->options.bundle_id);
    });
  }

  // 5: from now on a second start brings the main window forward.
  store_app_handle(app);

  // 6-9.
  check_permissions_and_prompt();
  if (!not_read) sync_autostart(autostart, state->options.bundle_id);
  restart_beacon(*state);
  svc_start_engine(state->engine);

  // 10-11: presence heartbeat and incoming code-pairing poll (account side).
  if (state->options.presence_heartbeat) {
    spawn_app_thread("presence heartbeat", "heartbeat", state->options.presence_heartbeat, app);
  }
  if (state->options.code_pair_poll) {
    spawn_app_thread("code pairing poll", "code-pair-poll", state->options.code_pair_poll, app);
  }
  // 12: the periodic update check (updater).
  if (state->options.update_check) {
    spawn_app_thread("update check", "update-check", state->options.update_check, app);
  }
  // 13: the tray; a tray that cannot be built fails the start.
  if (state->options.build_tray) {
    if (auto built = state->options.build_tray(app); !built) return built;
  }
  // 14: the floating-window watcher.
  if (state->options.float_watcher) {
    spawn_app_thread("float window watcher", "float-watcher", state->options.float_watcher, app);
  }
  return {};
}

}  // namespace bw
