// The tray icon through Ayatana AppIndicator: the icon (the PNG of the TraySpec,
// or the solid green fallback when it does not decode), the title shown as
// its tooltip, and the menu whose items call the TraySpec's menu handler. The
// indicator has no click of its own to report: its secondary activation
// (a middle click on most panels) runs the first menu item, which brings
// "main" forward as a click on the icon would.
//
// Main thread only. The tray lives until the process ends.
#pragma once

#include "shell/shell_app.h"

namespace bw {

Status build_gtk_tray(TraySpec spec);

// Whether a tray host shows the icon now. With a StatusNotifier watcher on
// the session bus (which the indicator registers with), its answer to
// IsStatusNotifierHostRegistered; without one the indicator falls back to an
// XEmbed icon, shown when an XEmbed tray runs. A watcher that does not answer
// within half a second counts as one with a host.
bool gtk_tray_host_present();

// Removes the icon's private folder once the event loop has ended.
void remove_gtk_tray_files();

}  // namespace bw
