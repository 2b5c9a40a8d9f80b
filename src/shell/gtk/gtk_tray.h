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

// Removes the icon's private folder once the event loop has ended.
void remove_gtk_tray_files();

}  // namespace bw
