// The floating-window watcher: a thread that shows the small status window
// "float" in the bottom-right corner of the work area whenever "main" is
// minimized or hidden, and hides it once "main" is back, while
// `appearance.float_window` is on.
//
// `shown` records what the watcher did last (not what the window reports):
// show and hide are asked once per change. The settings lock is held only to
// copy the one switch, never across a window request. Window requests are
// carried out by the shell on the main thread; every failure is ignored and
// the next cycle starts afresh.
#pragma once

#include <chrono>

#include "shell/shell_app.h"

namespace bw {

struct FloatWatcherOptions {
  std::chrono::milliseconds period{600};
};

// Where "float" of outer size `outer` goes in the work area `area`: 16 pixels
// from its right and bottom edges, never left of or above its origin.
// Saturates to the 32-bit range instead of wrapping.
PixelPoint float_window_position(const MonitorArea& area, const PixelSize& outer);

// One cycle of the watcher (without its sleep).
void float_watcher_cycle(const AppHandle& app, bool& shown);

// The thread body: cycles forever, sleeping `period` after each cycle.
[[noreturn]] void float_window_watcher(const AppHandle& app, FloatWatcherOptions options = {});

}  // namespace bw
