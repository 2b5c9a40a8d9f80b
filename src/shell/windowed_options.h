// What a windowed program adds to its ShellOptions: the window-event handler
// (close of "main" hides it), setup's tray (step 13) with the application
// icon, and setup's floating-window watcher thread (step 14).
#pragma once

#include <cstdint>
#include <vector>

#include "shell/app_state.h"
#include "shell/float_window_watcher.h"

namespace bw {

void add_windowed_features(ShellOptions& options, std::vector<std::uint8_t> icon_png,
                           FloatWatcherOptions watcher = {});

}  // namespace bw
