// Whether an XEmbed system tray (the older tray protocol of X11 panels) runs
// on the default display: some panel owns the selection
// "_NET_SYSTEM_TRAY_S<screen>". False on displays that are not X11.
//
// Kept apart from the rest of the adapter: Xlib's macros (Status, None ...)
// must not meet our own names. Main thread only.
#pragma once

namespace bw {

bool xembed_tray_present();

}  // namespace bw
