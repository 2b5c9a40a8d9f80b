/*
 * Fills the ShellOptions close handler, tray builder and float watcher; the builder owns the icon
 * bytes and gives app_tray_spec a copy on each call.
 */
#include "shell/windowed_options.h"

#include "shell/window_events.h"

namespace bw {

void add_windowed_features(ShellOptions& options, std::vector<std::uint8_t> icon_png, FloatWatcherOptions watcher) {
  options.window_event = on_close_requested;
  options.build_tray = [icon = std::move(icon_png)](const AppHandle& app) {
    return app->build_tray(app_tray_spec(app, icon));
  };
  options.float_watcher = [watcher](AppHandle app) { float_window_watcher(app, watcher); };
}

}  // namespace bw
