// The tray icon through Ayatana AppIndicator: the icon (the PNG of the TraySpec,
// or the solid green fallback when it does not decode), the title shown as
// its tooltip, and the menu whose items call the TraySpec's menu handler. The
// indicator has no click of its own to report: its secondary activation
// (a middle click on most panels) runs the first menu item, which brings
// "main" forward as a click on the icon would.
//
// Main thread only. The tray lives until the process ends.
#pragma once

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstdint>
#include <span>

#include "shell/shell_app.h"

namespace bw {

// Icons are kept no larger than this: a tray or a window frame draws them at
// a few dozen pixels, and the application's 1024-pixel image decoded would
// hold 4 MiB for nothing.
inline constexpr int ICON_MAX_SIDE = 256;

// The PNG decoded and, when a side exceeds `max_side`, scaled down to fit it
// (aspect kept); the full-size image is let go at once. Null when the bytes
// do not decode. The caller owns the reference.
GdkPixbuf* decode_icon_png(std::span<const std::uint8_t> png, int max_side);

Status build_gtk_tray(TraySpec spec);

// Starts following the session bus's tray hosts (shell/tray_host.h): the
// StatusNotifier watcher's name, the hosts it reports and its answer on
// whether one is registered. Once, before the event loop runs; the bus's
// reports then arrive on the main loop.
void watch_gtk_tray_hosts();

// Whether a tray host shows the icon now, from what the watches have
// learned (no bus call), falling back to an XEmbed tray on the display.
bool gtk_tray_host_present();

// Removes the icon's private folder once the event loop has ended.
void remove_gtk_tray_files();

}  // namespace bw
