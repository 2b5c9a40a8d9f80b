// The tray icon with its two-item menu, the handlers of tray and window
// events, and the application icon's fallback.
//
// The handlers run on the main thread (the shell calls them there). They
// read the settings only under the settings lock, copying one value and
// releasing it before any window request. Every window request failure is
// ignored.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "shell/shell_app.h"

namespace bw {

inline constexpr std::string_view TRAY_ITEM_SHOW = "show";
inline constexpr std::string_view TRAY_ITEM_QUIT = "quit";
inline constexpr std::string_view TRAY_TOOLTIP = "Brindlewave";

// The tray's icon when the application icon does not decode: 32 x 32 RGBA,
// every pixel 07 c1 60 ff.
inline constexpr std::uint32_t FALLBACK_TRAY_ICON_SIDE = 32;
std::vector<std::uint8_t> fallback_tray_icon_rgba();

// The tray as the application builds it: the application icon, the tooltip,
// "show" and "quit", no menu on a left click, and the two handlers below
// bound to `app`.
TraySpec app_tray_spec(const AppHandle& app, std::vector<std::uint8_t> icon_png);

// "show" brings "main" forward; "quit" ends the application with status 0
// (the engine is not stopped first); any other id does nothing.
void on_tray_menu_event(const AppHandle& app, std::string_view item_id);

// Every click the tray reports (any button, press or release) brings "main"
// forward; other icon events do nothing.
void on_tray_icon_event(const AppHandle& app, TrayIconEvent event);

// A close request of "main" is turned into hiding it unless
// `general.close_behavior` is exactly "quit" or the desktop has no tray host
// (hidden to an icon nobody sees, the application could be neither reached
// nor ended): then the close goes ahead and the application ends, as under
// "quit". Every other event and window goes its default way.
void on_close_requested(const AppHandle& app, ShellWindow& window, WindowEvent& event);

}  // namespace bw
