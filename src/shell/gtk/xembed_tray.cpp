/*
 * Detects an XEmbed tray by asking the X server whether any client owns the tray selection of the
 * default screen.
 */
#include "shell/gtk/xembed_tray.h"

#include <gdk/gdk.h>
#include <gdk/gdkx.h>

#include <string>

namespace bw {

bool xembed_tray_present() {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) return false;
  Display* x = gdk_x11_display_get_xdisplay(display);
  const int screen = gdk_x11_screen_get_screen_number(gdk_display_get_default_screen(display));
  // On screen 0 this is "_NET_SYSTEM_TRAY_S0".
  const std::string selection = "_NET_SYSTEM_TRAY_S" + std::to_string(screen);
  // With only_if_exists False the atom is created when absent, and it then has no owner.
  const Atom atom = XInternAtom(x, selection.c_str(), False);
  return XGetSelectionOwner(x, atom) != None;
}

}  // namespace bw
