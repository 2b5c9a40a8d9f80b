/*
 * Places the "float" window and decides, once per cycle, whether to show or hide it from the
 * "main" window's minimized and visible state and the appearance switch; the thread body repeats
 * that cycle forever. `shown` is passed by reference through every helper so the last action
 * carries over from one cycle to the next. place_and_show uses the monitor "main" is on and falls
 * back to the primary monitor. It moves "float" only when both a monitor and its outer size are
 * known, but shows it in any case.
 */
#include "shell/float_window_watcher.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <thread>

#include "shell/app_state.h"

namespace bw {

namespace {

constexpr std::int64_t kMargin = 16;

// Clamps instead of casting, so a value of 3,000,000,000 becomes 2,147,483,647 rather than
// wrapping to a negative coordinate.
std::int32_t saturate(std::int64_t v) {
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(v, std::numeric_limits<std::int32_t>::min(),
                                                            std::numeric_limits<std::int32_t>::max()));
}

// A hide is requested only when the watcher itself last showed the window, but `shown` is cleared
// either way.
void hide_float(ShellWindow& float_window, bool& shown) {
  if (shown) (void)float_window.hide();
  shown = false;
}

void place_and_show(const AppHandle& app, bool& shown) {
  std::shared_ptr<ShellWindow> float_window = app->window("float");
  std::shared_ptr<ShellWindow> main_window = app->window("main");

  std::optional<MonitorArea> monitor;
  if (main_window) {
    if (auto current = main_window->current_monitor(); current && current->has_value()) monitor = **current;
  }
  if (!monitor) {
    if (auto primary = app->primary_monitor(); primary && primary->has_value()) monitor = **primary;
  }
  if (!float_window) return;
  if (monitor) {
    if (auto outer = float_window->outer_size()) {
      (void)float_window->set_position(float_window_position(*monitor, *outer));
    }
  }
  (void)float_window->show();
  shown = true;
}

}  // namespace

PixelPoint float_window_position(const MonitorArea& area, const PixelSize& outer) {
  const std::int64_t x0 = area.position.x;
  const std::int64_t y0 = area.position.y;
  // With a work area at x 0 and 1920 wide, and an outer width of 300, x is 1920 - 300 - 16 = 1604.
  // A window wider than the area gives a value left of x0, which max pins to x0.
  const std::int64_t x = std::max(x0, x0 + area.size.width - static_cast<std::int64_t>(outer.width) - kMargin);
  const std::int64_t y = std::max(y0, y0 + area.size.height - static_cast<std::int64_t>(outer.height) - kMargin);
  return {saturate(x), saturate(y)};
}

void float_watcher_cycle(const AppHandle& app, bool& shown) {
  std::shared_ptr<ShellWindow> main_window = app->window("main");
  std::shared_ptr<ShellWindow> float_window = app->window("float");
  if (!main_window || !float_window) return;

  // Without app state attached, the float counts as switched on.
  bool enabled = true;
  if (std::shared_ptr<AppState> state = app->state()) {
    std::lock_guard lock(state->settings().mutex);
    enabled = state->settings().settings.appearance.float_window;
  }

  // A failed minimized query counts as not minimized and falls through to the visibility checks.
  if (auto minimized = main_window->is_minimized(); minimized && *minimized) {
    if (!enabled) {
      hide_float(*float_window, shown);
    } else if (!shown) {
      place_and_show(app, shown);
    }
    return;
  }
  auto visible = main_window->is_visible();
  // A failed visibility query hides the float, as a switched-off setting does.
  if (!visible || !enabled) {
    hide_float(*float_window, shown);
  } else if (!*visible && !shown) {
    place_and_show(app, shown);
  } else if (*visible && shown) {
    hide_float(*float_window, shown);
  }
}

void float_window_watcher(const AppHandle& app, FloatWatcherOptions options) {
  bool shown = false;
  for (;;) {
    float_watcher_cycle(app, shown);
    std::this_thread::sleep_for(options.period);
  }
}

}  // namespace bw
