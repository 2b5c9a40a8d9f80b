/*
 * Builds the tray's description and routes tray and window events. Menu and icon events end in
 * bring_main_forward or app->exit, and a close of "main" becomes a hide unless the settings or a
 * missing tray host allow the close.
 */
#include "shell/window_events.h"

#include "foundation/engine_log.h"

#include "shell/app_state.h"
#include "shell/setup_app.h"

namespace bw {

std::vector<std::uint8_t> fallback_tray_icon_rgba() {
  std::vector<std::uint8_t> pixels;
  pixels.reserve(FALLBACK_TRAY_ICON_SIDE * FALLBACK_TRAY_ICON_SIDE * 4);
  // Runs side * side times (1024 for side 32) and appends four bytes each time, so the result
  // holds 4096 bytes; the reserve above keeps that to one allocation.
  for (std::uint32_t i = 0; i < FALLBACK_TRAY_ICON_SIDE * FALLBACK_TRAY_ICON_SIDE; ++i) {
    pixels.insert(pixels.end(), {0x07, 0xc1, 0x60, 0xff});
  }
  return pixels;
}

TraySpec app_tray_spec(const AppHandle& app, std::vector<std::uint8_t> icon_png) {
  TraySpec spec;
  spec.icon_png = std::move(icon_png);
  spec.tooltip = std::string(TRAY_TOOLTIP);
  spec.menu = {
      {std::string(TRAY_ITEM_SHOW), "显示 Brindlewave", true},
      {std::string(TRAY_ITEM_QUIT), "退出 Brindlewave", true},
  };
  spec.menu_on_left_click = false;
  // The handle lives for the whole process, as does the tray.
  spec.on_menu = [app](std::string_view id) { on_tray_menu_event(app, id); };
  spec.on_icon = [app](TrayIconEvent event) { on_tray_icon_event(app, event); };
  return spec;
}

void on_tray_menu_event(const AppHandle& app, std::string_view item_id) {
  if (item_id == TRAY_ITEM_SHOW) {
    bring_main_forward(app);
  } else if (item_id == TRAY_ITEM_QUIT) {
    app->exit(0);
  }
}

void on_tray_icon_event(const AppHandle& app, TrayIconEvent event) {
  if (event == TrayIconEvent::Click || event == TrayIconEvent::DoubleClick) bring_main_forward(app);
}

void on_close_requested(const AppHandle& app, ShellWindow& window, WindowEvent& event) {
  if (event.kind != WindowEvent::Kind::CloseRequested || window.label() != "main") return;
  // Starts as "tray", so with no application state the close is still turned into a hide, subject
  // to the tray check.
  std::string behavior = "tray";
  if (std::shared_ptr<AppState> state = app->state()) {
    std::lock_guard lock(state->settings().mutex);
    behavior = state->settings().settings.general.close_behavior;
  }
  // Returning leaves prevent_close unset, so the default close goes ahead.
  if (behavior == "quit") return;
  if (!app->tray_available()) {
    elog_append("main window closed on a desktop without a tray host: quitting");
    return;
  }
  // The close is cancelled before the hide, so a failed hide still keeps "main" open.
  event.prevent_close = true;
  (void)window.hide();
}

}  // namespace bw
