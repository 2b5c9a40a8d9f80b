/*
 * HeadlessApp makes one HeadlessWindow per window definition of the context. Every window shares
 * the app's single mutex, so each read or change of a window record, and of the app's own tray,
 * exit code and window map, happens under one lock. The window setters only edit the record;
 * focus, monitors and events do nothing. run_headless_shell runs setup with the app handle on the
 * calling thread, then blocks in run_until_exit until some thread calls exit.
 */
#include "shell/headless_shell.h"

#include <condition_variable>
#include <map>

namespace bw {

namespace {

// The state a window would have on screen. The position starts default-constructed; the size and
// visibility come from the definition.
struct WindowRecord {
  bool visible = false;
  bool minimized = false;
  PixelPoint position;
  PixelSize size;
};

class HeadlessApp;

class HeadlessWindow final : public ShellWindow {
 public:
  // The mutex is the app's, so a window handle kept after a lookup still locks the same state as
  // the app.
  HeadlessWindow(std::shared_ptr<std::mutex> mutex, std::string label, WindowRecord record)
      : mutex_(std::move(mutex)), label_(std::move(label)), record_(record) {}

  std::string label() const override { return label_; }
  Status unminimize() override { return set([](WindowRecord& r) { r.minimized = false; }); }
  Status show() override { return set([](WindowRecord& r) { r.visible = true; }); }
  Status hide() override { return set([](WindowRecord& r) { r.visible = false; }); }
  Status set_focus() override { return {}; }
  Status set_position(PixelPoint position) override {
    return set([position](WindowRecord& r) { r.position = position; });
  }
  Result<bool> is_minimized() override {
    std::lock_guard lock(*mutex_);
    return record_.minimized;
  }
  Result<bool> is_visible() override {
    std::lock_guard lock(*mutex_);
    return record_.visible;
  }
  Result<std::optional<MonitorArea>> current_monitor() override { return std::optional<MonitorArea>(); }
  Result<PixelSize> outer_size() override {
    std::lock_guard lock(*mutex_);
    return record_.size;
  }

 private:
  // Applies one change to the record under the shared lock; it always succeeds.
  template <class F>
  Status set(F change) {
    std::lock_guard lock(*mutex_);
    change(record_);
    return {};
  }
  std::shared_ptr<std::mutex> mutex_;
  const std::string label_;
  WindowRecord record_;
};

class HeadlessApp final : public ShellApp {
 public:
  explicit HeadlessApp(const AppContext& context) : mutex_(std::make_shared<std::mutex>()) {
    for (const WindowDefinition& def : context.windows) {
      WindowRecord record;
      record.visible = def.visible;
      record.size = {def.width, def.height};
      // A label that appears twice in the definitions replaces the earlier window.
      windows_[def.label] = std::make_shared<HeadlessWindow>(mutex_, def.label, record);
    }
  }

  std::shared_ptr<ShellWindow> window(std::string_view label) override {
    std::lock_guard lock(*mutex_);
    auto it = windows_.find(std::string(label));
    // An unknown label yields nullptr rather than an error.
    return it == windows_.end() ? nullptr : it->second;
  }
  Result<std::optional<MonitorArea>> primary_monitor() override { return std::optional<MonitorArea>(); }
  void emit(std::string_view, const JsonValue&) override {}
  Status build_tray(TraySpec spec) override {
    std::lock_guard lock(*mutex_);
    tray_ = std::move(spec);
    return {};
  }
  // Nobody sees the icon.
  bool tray_available() override { return false; }
  void exit(int code) override {
    {
      std::lock_guard lock(*mutex_);
      // Only the first exit code is kept. exit(2) then exit(0) makes run_until_exit return 2;
      // later calls still notify.
      if (!exit_code_) exit_code_ = code;
    }
    // The notification is sent after the lock is released, so the woken waiter can take the lock
    // at once.
    wake_.notify_all();
  }
  TaskRuntime& tasks() override { return runtime_; }

  int run_until_exit() {
    std::unique_lock lock(*mutex_);
    // The predicate covers spurious wakeups and an exit requested before the wait began, for
    // example during setup.
    wake_.wait(lock, [this] { return exit_code_.has_value(); });
    return *exit_code_;
  }

 private:
  std::shared_ptr<std::mutex> mutex_;
  std::condition_variable wake_;
  std::map<std::string, std::shared_ptr<HeadlessWindow>> windows_;
  std::optional<TraySpec> tray_;
  std::optional<int> exit_code_;
  ThreadTaskRuntime runtime_;
};

}  // namespace

Result<int> run_headless_shell(AppContext context, ShellCallbacks callbacks) {
  // Kept alive past the loop: background threads hold copies of the handle
  // until the process ends.
  auto app = std::make_shared<HeadlessApp>(context);
  if (callbacks.setup) {
    // A failed setup returns its error at once and never waits for exit.
    if (auto ready = callbacks.setup(app); !ready) return std::unexpected(ready.error());
  }
  return app->run_until_exit();
}

}  // namespace bw
