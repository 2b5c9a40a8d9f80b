// Tray, close and floating-window logic on a recording shell whose windows
// answer their queries from a state the test sets (and can make fail).
#include <gtest/gtest.h>

#include <map>

#include "foundation/file_io.h"
#include "foundation/paths.h"
#include "shell/app_state.h"
#include "shell/float_window_watcher.h"
#include "shell/window_events.h"
#include "shell/windowed_options.h"
#include "support/temp_dir.h"

namespace bw::test {
namespace {

// Each flag or value here is what a RecordingWindow's queries return; queries_fail makes
// is_minimized, is_visible and current_monitor fail, but outer_size still answers, so a size is
// always at hand.
struct WindowState {
  bool minimized = false;
  bool visible = true;
  bool queries_fail = false;
  std::optional<MonitorArea> monitor;
  PixelSize outer{336, 248};
};

// Declared ahead because each window keeps a reference to its shell and writes its actions into
// the shell's journal.
class RecordingShell;

// Every action call appends "label:action" to the shell's journal and succeeds, so a test checks
// what the code under test did, and in which order, by comparing journal lines.
class RecordingWindow final : public ShellWindow {
 public:
  RecordingWindow(RecordingShell& shell, std::string label) : shell_(shell), label_(std::move(label)) {}
  std::string label() const override { return label_; }
  Status unminimize() override { return note("unminimize"); }
  Status show() override { return note("show"); }
  Status hide() override { return note("hide"); }
  Status set_focus() override { return note("focus"); }
  Status set_position(PixelPoint p) override {
    return note("position " + std::to_string(p.x) + "," + std::to_string(p.y));
  }
  Result<bool> is_minimized() override {
    if (state.queries_fail) return fail(ErrorKind::Other, "gone");
    return state.minimized;
  }
  Result<bool> is_visible() override {
    if (state.queries_fail) return fail(ErrorKind::Other, "gone");
    return state.visible;
  }
  Result<std::optional<MonitorArea>> current_monitor() override {
    if (state.queries_fail) return fail(ErrorKind::Other, "gone");
    return state.monitor;
  }
  // Not tied to queries_fail: the default 336 by 248 is what the float position examples below
  // subtract from the monitor size.
  Result<PixelSize> outer_size() override { return state.outer; }

  WindowState state;

 private:
  // Defined after RecordingShell, whose complete type it needs to reach the journal.
  Status note(const std::string& what);
  RecordingShell& shell_;
  std::string label_;
};

// Starts with exactly two windows, "main" and "float"; a test erases one from the map to make
// window() report it missing.
class RecordingShell final : public ShellApp {
 public:
  RecordingShell() {
    windows["main"] = std::make_shared<RecordingWindow>(*this, "main");
    windows["float"] = std::make_shared<RecordingWindow>(*this, "float");
  }
  // A label not in the map gives nullptr, which is how the tests stand for a window that no longer
  // exists.
  std::shared_ptr<ShellWindow> window(std::string_view label) override {
    auto it = windows.find(std::string(label));
    return it == windows.end() ? nullptr : it->second;
  }
  Result<std::optional<MonitorArea>> primary_monitor() override { return primary; }
  void emit(std::string_view, const JsonValue&) override {}
  // The spec is kept so the tests can call its menu and icon handlers directly.
  Status build_tray(TraySpec spec) override {
    tray = std::move(spec);
    return {};
  }
  bool tray_available() override { return tray_host; }
  // Records the exit instead of ending anything, so a quit shows up as "exit 0" in the journal.
  void exit(int code) override { journal.push_back("exit " + std::to_string(code)); }
  TaskRuntime& tasks() override { return runtime; }

  RecordingWindow& main() { return *windows.at("main"); }
  RecordingWindow& floating() { return *windows.at("float"); }
  // Hands over the journal and empties it, so each expectation sees only what happened since the
  // previous take().
  std::vector<std::string> take() { return std::exchange(journal, {}); }

  std::map<std::string, std::shared_ptr<RecordingWindow>> windows;
  std::optional<MonitorArea> primary;
  std::optional<TraySpec> tray;
  bool tray_host = true;
  std::vector<std::string> journal;
  ThreadTaskRuntime runtime;
};

Status RecordingWindow::note(const std::string& what) {
  shell_.journal.push_back(label_ + ":" + what);
  return {};
}

using Journal = std::vector<std::string>;

// The fixture's shell manages an AppState with default settings; `shown` is the watcher's memory
// of whether it put the float window up, carried by reference from one float_watcher_cycle call to
// the next.
class WindowEventsTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(shell->manage(std::make_shared<AppState>(default_settings(), ShellOptions{}))); }
  // The tray's handlers hold the handle, as they do for the life of the
  // program; the test lets go of them.
  void TearDown() override { shell->tray.reset(); }

  // Changes settings under the same mutex the code under test takes to read them.
  void set(const std::function<void(Settings&)>& change) {
    std::lock_guard lock(shell->state()->settings().mutex);
    change(shell->state()->settings().settings);
  }

  TempDir dir;
  // Declared after dir so the temporary directory exists before its path is read, and the variable
  // is restored before the directory goes.
  ScopedEnv config_env{"BRINDLEWAVE_CONFIG_DIR", dir.path().string()};
  std::shared_ptr<RecordingShell> shell = std::make_shared<RecordingShell>();
  bool shown = false;
};

// The exact order the tray handlers use to bring the main window back.
const Journal kBringForward = {"main:unminimize", "main:show", "main:focus"};

TEST_F(WindowEventsTest, TrayMenuAndIconHandlers) {
  ShellOptions options;
  // The three bytes stand for the icon's PNG data and must reach the tray spec unchanged.
  add_windowed_features(options, {1, 2, 3});
  ASSERT_TRUE(options.build_tray(shell));
  ASSERT_TRUE(shell->tray.has_value());
  const TraySpec& tray = *shell->tray;
  EXPECT_EQ(tray.icon_png, (std::vector<std::uint8_t>{1, 2, 3}));
  EXPECT_EQ(tray.tooltip, "Brindlewave");
  EXPECT_FALSE(tray.menu_on_left_click);
  ASSERT_EQ(tray.menu.size(), 2u);
  EXPECT_EQ(tray.menu[0].id, "show");
  EXPECT_EQ(tray.menu[0].text, "显示 Brindlewave");
  EXPECT_EQ(tray.menu[1].id, "quit");
  EXPECT_EQ(tray.menu[1].text, "退出 Brindlewave");
  EXPECT_TRUE(tray.menu[0].enabled && tray.menu[1].enabled);

  tray.on_menu("show");
  EXPECT_EQ(shell->take(), kBringForward);
  // An unknown menu id and TrayIconEvent::Other below are both ignored, leaving the journal empty.
  tray.on_menu("nothing-like-it");
  EXPECT_EQ(shell->take(), Journal{});
  tray.on_icon(TrayIconEvent::Click);
  EXPECT_EQ(shell->take(), kBringForward);
  tray.on_icon(TrayIconEvent::DoubleClick);
  EXPECT_EQ(shell->take(), kBringForward);
  tray.on_icon(TrayIconEvent::Other);
  EXPECT_EQ(shell->take(), Journal{});
  tray.on_menu("quit");
  EXPECT_EQ(shell->take(), Journal{"exit 0"});

  // Without "main" the show item does nothing.
  shell->windows.erase("main");
  tray.on_menu("show");
  EXPECT_EQ(shell->take(), Journal{});
}

TEST_F(WindowEventsTest, FallbackIconIsSolidGreen) {
  const auto pixels = fallback_tray_icon_rgba();
  // 32 by 32 pixels at four bytes each is 4096 bytes, and every pixel has the same four values.
  ASSERT_EQ(pixels.size(), 32u * 32u * 4u);
  for (std::size_t i = 0; i < pixels.size(); i += 4) {
    ASSERT_EQ((std::vector<std::uint8_t>(pixels.begin() + i, pixels.begin() + i + 4)),
              (std::vector<std::uint8_t>{0x07, 0xc1, 0x60, 0xff}));
  }
}

// Hidden to a tray icon that no tray host shows, the application could be
// neither reached nor ended: without a host the close goes ahead as under
// "quit" (the shell then ends the application with its main window).
TEST_F(WindowEventsTest, CloseOfMainHidesItUnlessTheSettingSaysQuitOrNoTrayShowsIt) {
  struct Case {
    std::string behavior;
    std::string label;
    WindowEvent::Kind kind;
    bool tray_host;
    bool prevented;
  };
  // Only the exact text "quit" lets a close of main go ahead while a tray host exists; "Quit" is
  // still hidden, so the match is case-sensitive. Closes of "float" and events other than
  // CloseRequested are never prevented.
  const Case cases[] = {
      {"tray", "main", WindowEvent::Kind::CloseRequested, true, true},
      {"anything else", "main", WindowEvent::Kind::CloseRequested, true, true},
      {"quit", "main", WindowEvent::Kind::CloseRequested, true, false},
      {"Quit", "main", WindowEvent::Kind::CloseRequested, true, true},
      {"tray", "float", WindowEvent::Kind::CloseRequested, true, false},
      {"tray", "main", WindowEvent::Kind::Other, true, false},
      {"tray", "main", WindowEvent::Kind::CloseRequested, false, false},
      {"anything else", "main", WindowEvent::Kind::CloseRequested, false, false},
      {"quit", "main", WindowEvent::Kind::CloseRequested, false, false},
      {"tray", "float", WindowEvent::Kind::CloseRequested, false, false},
      {"tray", "main", WindowEvent::Kind::Other, false, false},
  };
  for (const Case& c : cases) {
    set([&](Settings& s) { s.general.close_behavior = c.behavior; });
    shell->tray_host = c.tray_host;
    // prevent_close starts false, so a case the handler leaves alone reads as not prevented.
    WindowEvent event{c.kind, false};
    on_close_requested(shell, *shell->windows.at(c.label), event);
    const std::string what = c.behavior + " " + c.label + (c.tray_host ? " with" : " without") + " a tray host";
    EXPECT_EQ(event.prevent_close, c.prevented) << what;
    // A prevented close hides exactly the window it came from; a close that goes ahead leaves the
    // journal empty.
    EXPECT_EQ(shell->take(), c.prevented ? Journal{c.label + ":hide"} : Journal{}) << what;
  }
  // Said once per close that went ahead for want of a tray host.
  const std::string log = read_text_file(engine_log_path()).value_or("");
  // Of the cases without a tray host, the "tray" and "anything else" closes of main go ahead for
  // want of a host; "quit" would go ahead anyway, and float and Other closes are never hidden, so
  // 2 lines are expected.
  std::size_t lines = 0;
  for (auto at = log.find("without a tray host: quitting"); at != std::string::npos;
       at = log.find("without a tray host: quitting", at + 1)) {
    ++lines;
  }
  EXPECT_EQ(lines, 2u) << log;
}

TEST(FloatWindowPosition, BottomRightWithMarginClampedToTheOrigin) {
  const MonitorArea area{{100, 25}, {1920, 1055}};
  // x = 100 + 1920 - 336 - 16 = 1668 and y = 25 + 1055 - 248 - 16 = 816, a 16 pixel margin from
  // the bottom-right corner.
  EXPECT_EQ(float_window_position(area, {336, 248}), (PixelPoint{100 + 1920 - 336 - 16, 25 + 1055 - 248 - 16}));
  // Larger than the work area: its top-left corner.
  EXPECT_EQ(float_window_position(area, {4000, 3000}), (PixelPoint{100, 25}));
  // Far corners do not wrap around.
  const MonitorArea far{{2147483000, -2147483000}, {4000000000u, 10}};
  // x would be 2147483000 + 4000000000 - 10 - 16, beyond a 32-bit int, so it stops at 2147483647;
  // y works out below the origin and is clamped to it.
  const PixelPoint p = float_window_position(far, {10, 10});
  EXPECT_EQ(p.x, 2147483647);
  EXPECT_EQ(p.y, -2147483000);
}

TEST_F(WindowEventsTest, FloatShownOnceWhileMainIsAwayAndHiddenOnceItIsBack) {
  shell->main().state.monitor = MonitorArea{{0, 0}, {1280, 800}};
  // A primary monitor far away shows that main's own monitor is used when it names one.
  shell->primary = MonitorArea{{5000, 5000}, {100, 100}};

  float_watcher_cycle(shell, shown);  // main visible, nothing shown yet
  EXPECT_EQ(shell->take(), Journal{});

  shell->main().state.visible = false;  // hidden by its close button
  float_watcher_cycle(shell, shown);
  // 1280 - 336 - 16 = 928 and 800 - 248 - 16 = 536; the next cycle does nothing because `shown` is
  // already true.
  EXPECT_EQ(shell->take(), (Journal{"float:position 928,536", "float:show"}));
  float_watcher_cycle(shell, shown);
  EXPECT_EQ(shell->take(), Journal{});

  shell->main().state.visible = true;
  float_watcher_cycle(shell, shown);
  EXPECT_EQ(shell->take(), Journal{"float:hide"});
  float_watcher_cycle(shell, shown);
  EXPECT_EQ(shell->take(), Journal{});

  // A minimized main window counts as away even though it still reports itself visible.
  shell->main().state.minimized = true;  // minimized (still "visible")
  float_watcher_cycle(shell, shown);
  EXPECT_EQ(shell->take(), (Journal{"float:position 928,536", "float:show"}));
  float_watcher_cycle(shell, shown);
  EXPECT_EQ(shell->take(), Journal{});
  shell->main().state.minimized = false;
  float_watcher_cycle(shell, shown);
  EXPECT_EQ(shell->take(), Journal{"float:hide"});
}

TEST_F(WindowEventsTest, SwitchOffHidesAtTheNextCycleAndOnShowsAgain) {
  shell->main().state.visible = false;
  shell->main().state.monitor = MonitorArea{{0, 0}, {1280, 800}};
  float_watcher_cycle(shell, shown);
  EXPECT_EQ(shell->take(), (Journal{"float:position 928,536", "float:show"}));

  set([](Settings& s) { s.appearance.float_window = false; });
  // Switched off, the float window is hidden at the next cycle although main is still away.
  float_watcher_cycle(shell, shown);
  EXPECT_EQ(shell->take(), Journal{"float:hide"});
  shell->main().state.minimized = true;  // minimized with the switch off: stays hidden
  float_watcher_cycle(shell, shown);
  EXPECT_EQ(shell->take(), Journal{});

  set([](Settings& s) { s.appearance.float_window = true; });
  float_watcher_cycle(shell, shown);
  EXPECT_EQ(shell->take(), (Journal{"float:position 928,536", "float:show"}));
}

TEST_F(WindowEventsTest, MonitorFallsBackToPrimaryAndWithoutAnyMonitorPositionIsLeft) {
  shell->main().state.visible = false;
  shell->primary = MonitorArea{{-1280, 0}, {1280, 1024}};
  float_watcher_cycle(shell, shown);  // main names no monitor
  // Primary at (-1280, 0), 1280 by 1024: x = -1280 + 1280 - 336 - 16 = -352 and y = 1024 - 248 -
  // 16 = 760.
  EXPECT_EQ(shell->take(), (Journal{"float:position -352,760", "float:show"}));

  // Reset so the watcher shows the float window again instead of treating it as already up.
  shown = false;
  shell->primary.reset();
  float_watcher_cycle(shell, shown);
  // With no monitor known at all, the window is shown where it is, without a position call.
  EXPECT_EQ(shell->take(), Journal{"float:show"});
}

TEST_F(WindowEventsTest, FailedQueriesHideAndAMissingWindowOnlyWaits) {
  shell->main().state.visible = false;
  float_watcher_cycle(shell, shown);
  // No monitor is set here, so the float window is shown without being moved.
  EXPECT_EQ(shell->take(), Journal{"float:show"});
  shell->main().state.queries_fail = true;
  float_watcher_cycle(shell, shown);
  // A failed query of main hides the float window and clears `shown`, so it is shown again once
  // the queries work.
  EXPECT_EQ(shell->take(), Journal{"float:hide"});
  EXPECT_FALSE(shown);

  shell->main().state.queries_fail = false;
  shell->windows.erase("float");
  // With no float window the cycle does nothing, not even a hide, and the journal stays empty.
  float_watcher_cycle(shell, shown);
  EXPECT_EQ(shell->take(), Journal{});
}

}  // namespace
}  // namespace bw::test
