// The application shell as the program's logic sees it: windows by label,
// events to the pages, the tray, ending the application, the managed
// application state and the task runtime. Toolkit-free: a window toolkit
// adapter implements `ShellApp` (and `ShellWindow`), the tests a recording
// fake, and the headless shell (shell/headless_shell.h) a shell without windows
// for programs that run the application's setup without a screen.
//
// Contract for implementations:
// - `AppHandle` (a shared pointer) is the application handle; copies are
//   handed to background threads and stay valid for the life of the process.
// - Every method may be called from any thread. Window operations and
//   queries are carried out on the main thread (the thread of the event
//   loop): a call from another thread waits for the answer. A call from the
//   main thread is carried out in place. `is_minimized` and `is_visible` may
//   instead answer from what the window last reported (its own state
//   signals), without waiting for the main thread.
// - Each window operation or query can fail; a failure is an Error value and
//   callers decide to ignore it. A window that no longer exists makes its
//   later calls fail; `window(label)` then gives null.
// - `emit` sends an event with a JSON payload to every page; `exit(code)`
//   asks the event loop to end, after which the process ends with `code`.
// - `manage` registers the application state once: a second call keeps the
//   first state and answers false. `state()` is null until then.
// - `tasks()` is the runtime the task commands run on.
//
// The three callbacks of the program (`ShellCallbacks`) are run by the shell
// on the main thread: the setup step once, when the event loop is ready (a
// failure ends the run with that error); the window-event handler for every
// event of every window; the command handler for every page command (it
// answers each call exactly once through the call's reply).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "foundation/error.h"
#include "foundation/json.h"
#include "shell/task_runtime.h"

namespace bw {

struct AppState;

// Physical pixels.
struct PixelPoint {
  std::int32_t x = 0;
  std::int32_t y = 0;
  bool operator==(const PixelPoint&) const = default;
};
struct PixelSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const PixelSize&) const = default;
};
// A monitor's work area: the screen without menu bar and dock.
struct MonitorArea {
  PixelPoint position;
  PixelSize size;
  bool operator==(const MonitorArea&) const = default;
};

class ShellWindow {
 public:
  virtual ~ShellWindow() = default;
  virtual std::string label() const = 0;

  virtual Status unminimize() = 0;
  virtual Status show() = 0;
  virtual Status hide() = 0;
  virtual Status set_focus() = 0;
  virtual Status set_position(PixelPoint position) = 0;

  virtual Result<bool> is_minimized() = 0;
  virtual Result<bool> is_visible() = 0;
  // The monitor the window is on; none when the system names none.
  virtual Result<std::optional<MonitorArea>> current_monitor() = 0;
  virtual Result<PixelSize> outer_size() = 0;
};

// A window event as the window-event handler receives it.
struct WindowEvent {
  enum class Kind { CloseRequested, Other };
  Kind kind = Kind::Other;
  // Set by the handler to keep the window open (close requests only).
  bool prevent_close = false;
};

// The tray icon and its menu.
struct TrayMenuItem {
  std::string id;
  std::string text;
  bool enabled = true;
};
enum class TrayIconEvent { Click, DoubleClick, Other };
struct TraySpec {
  std::vector<std::uint8_t> icon_png;
  std::string tooltip;
  std::vector<TrayMenuItem> menu;
  bool menu_on_left_click = false;
  std::function<void(std::string_view item_id)> on_menu;
  std::function<void(TrayIconEvent event)> on_icon;
};

class ShellApp;
using AppHandle = std::shared_ptr<ShellApp>;

class ShellApp {
 public:
  virtual ~ShellApp() = default;

  // The window with this label, or null when it does not exist.
  virtual std::shared_ptr<ShellWindow> window(std::string_view label) = 0;
  // The primary monitor's work area; none when there is none.
  virtual Result<std::optional<MonitorArea>> primary_monitor() = 0;
  // An event to every page.
  virtual void emit(std::string_view event, const JsonValue& payload) = 0;
  // Builds the tray icon; it stays for the life of the process.
  virtual Status build_tray(TraySpec spec) = 0;
  // Whether the desktop shows a tray icon now: a tray host is present (on
  // desktops without one the icon exists but nobody can see or click it).
  virtual bool tray_available() = 0;
  // Asks the event loop to end; the process then ends with `code`.
  virtual void exit(int code) = 0;
  virtual TaskRuntime& tasks() = 0;

  // The managed application state (see the contract above).
  bool manage(std::shared_ptr<AppState> state);
  std::shared_ptr<AppState> state() const;

 private:
  mutable std::mutex state_mutex_;
  std::shared_ptr<AppState> state_;
};

// One page command as the shell delivers it. The arguments are a JSON value
// (the pages send an object of named values) or, rarely, a raw byte payload.
struct CommandReply {
  enum class Kind { Text, Nothing, Boolean, Error };
  Kind kind = Kind::Nothing;
  std::string text;   // Text and Error
  bool flag = false;  // Boolean
  // A Text reply held by reference in place of `text`: a reply of megabytes
  // made once off the main thread (a screen frame's) goes on to the page
  // without being copied on the way.
  std::shared_ptr<const std::string> shared_text;

  static CommandReply of_text(std::string text) { return {Kind::Text, std::move(text), false, nullptr}; }
  static CommandReply of_shared_text(std::shared_ptr<const std::string> text) {
    return {Kind::Text, {}, false, std::move(text)};
  }
  static CommandReply nothing() { return {Kind::Nothing, {}, false, nullptr}; }
  static CommandReply boolean(bool value) { return {Kind::Boolean, {}, value, nullptr}; }
  static CommandReply error(std::string text) { return {Kind::Error, std::move(text), false, nullptr}; }

  // The reply's text, wherever it is held.
  std::string_view text_view() const { return shared_text ? std::string_view(*shared_text) : std::string_view(text); }
  // Equal replies say the same, however the text is held.
  bool operator==(const CommandReply& other) const {
    return kind == other.kind && text_view() == other.text_view() && flag == other.flag;
  }
};

using RawPayload = std::vector<std::uint8_t>;
using CommandArgs = std::variant<JsonValue, RawPayload>;

struct CommandCall {
  std::string name;
  CommandArgs args = JsonValue::object();
  // Called exactly once with the outcome, from whichever thread finished it.
  std::function<void(CommandReply)> reply;
};

struct ShellCallbacks {
  // False for a command name it does not know (the call is then not answered
  // by it; the shell rejects it with its own command-not-found error).
  std::function<bool(const AppHandle&, CommandCall)> command;
  std::function<void(const AppHandle&, ShellWindow&, WindowEvent&)> window_event;
  std::function<Status(const AppHandle&)> setup;
};

}  // namespace bw
