// A recording shell for the shell's tests: windows "main" and "float" whose
// operations are journalled ("main:unminimize", ...) and whose queries answer
// from a settable state, recorded events, tray and exit, the real task
// runtime, and `call` to run a page command through the dispatcher and wait
// for its reply.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "shell/command_dispatcher.h"
#include "shell/shell_app.h"

namespace bw::test {

// Declared ahead because FakeWindow keeps a reference to the shell, and its out-of-class methods
// call FakeShell::record, which is defined further down.
class FakeShell;

// A window that changes nothing real. Each operation appends "<label>:<operation>" to the owning
// shell's journal, and the queries answer fixed values: not minimized, visible, no monitor, 336 by
// 248 pixels.
class FakeWindow final : public ShellWindow {
 public:
  FakeWindow(FakeShell& shell, std::string label) : shell_(shell), label_(std::move(label)) {}
  std::string label() const override { return label_; }
  Status unminimize() override;
  Status show() override;
  Status hide() override;
  Status set_focus() override;
  Status set_position(PixelPoint position) override;
  Result<bool> is_minimized() override { return false; }
  Result<bool> is_visible() override { return true; }
  Result<std::optional<MonitorArea>> current_monitor() override { return std::optional<MonitorArea>(); }
  Result<PixelSize> outer_size() override { return PixelSize{336, 248}; }

 private:
  Status record(const std::string& what);
  // A reference, not an owner: the shell holds its windows in windows_, so a window must not
  // outlive the shell that made it.
  FakeShell& shell_;
  std::string label_;
};

// Derives from enable_shared_from_this because call passes the dispatcher a shared_ptr to this
// shell. For that reason the constructor is private and make is the only way to build one.
class FakeShell final : public ShellApp, public std::enable_shared_from_this<FakeShell> {
 public:
  static std::shared_ptr<FakeShell> make() {
    auto shell = std::shared_ptr<FakeShell>(new FakeShell());
    shell->windows_["main"] = std::make_shared<FakeWindow>(*shell, "main");
    shell->windows_["float"] = std::make_shared<FakeWindow>(*shell, "float");
    return shell;
  }

  // The lookup runs under the lock; a label never made, or one taken away by remove_window,
  // answers nullptr.
  std::shared_ptr<ShellWindow> window(std::string_view label) override {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(std::string(label));
    return it == windows_.end() ? nullptr : it->second;
  }
  Result<std::optional<MonitorArea>> primary_monitor() override { return std::optional<MonitorArea>(); }
  // Events land in the journal as "emit:<event>:<payload JSON text>", so a test can wait for them
  // like any window operation.
  void emit(std::string_view event, const JsonValue& payload) override {
    record("emit:" + std::string(event) + ":" + json_to_text(payload));
  }
  Status build_tray(TraySpec) override { return record("tray"); }
  bool tray_available() override { return true; }
  // Only the first exit code is kept. For example, exit(0) then exit(2) journals "exit:0" and
  // "exit:2", but wait_exit reports 0.
  void exit(int code) override {
    {
      std::lock_guard lock(mutex_);
      if (!exit_code_) exit_code_ = code;
    }
    (void)record("exit:" + std::to_string(code));
  }
  TaskRuntime& tasks() override { return runtime_; }

  void remove_window(const std::string& label) {
    std::lock_guard lock(mutex_);
    windows_.erase(label);
  }

  // The entry is appended under the lock, and the waiters are notified after the lock is released.
  // This wakes wait_for_run and wait_exit to check their conditions again.
  Status record(const std::string& what) {
    {
      std::lock_guard lock(mutex_);
      journal_.push_back(what);
    }
    changed_.notify_all();
    return {};
  }

  // Returns a copy taken under the lock, so the caller can read it while other threads keep
  // recording.
  std::vector<std::string> journal() {
    std::lock_guard lock(mutex_);
    return journal_;
  }

  // Waits until the journal holds `entries` in order as a contiguous run.
  bool wait_for_run(const std::vector<std::string>& entries, std::chrono::milliseconds timeout = std::chrono::seconds(15)) {
    std::unique_lock lock(mutex_);
    // Tries every start offset for an adjacent match. For example, with the journal [a,b,c], the
    // entries [b,c] match at offset 1, but [a,c] match nowhere. The result is false if the timeout
    // passes first.
    return changed_.wait_for(lock, timeout, [&] {
      if (journal_.size() < entries.size()) return false;
      for (std::size_t start = 0; start + entries.size() <= journal_.size(); ++start) {
        if (std::equal(entries.begin(), entries.end(), journal_.begin() + static_cast<std::ptrdiff_t>(start))) {
          return true;
        }
      }
      return false;
    });
  }

  // Returns the first exit code, or nullopt if none arrived before the timeout.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, timeout, [&] { return exit_code_.has_value(); });
    return exit_code_;
  }

  struct Outcome {
    bool handled = false;
    std::optional<CommandReply> reply;
  };

  // A page command through the dispatcher; waits for the reply of a handled one.
  Outcome call(const std::string& name, CommandArgs args = JsonValue::object(),
               std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    // The promise is shared with the reply callback. If the wait times out, a late reply still
    // finds a live promise to fill.
    auto promise = std::make_shared<std::promise<CommandReply>>();
    auto future = promise->get_future();
    CommandCall c;
    c.name = name;
    c.args = std::move(args);
    c.reply = [promise](CommandReply r) { promise->set_value(std::move(r)); };
    Outcome out;
    // The dispatcher reports whether it knows the command. An unhandled command is never waited
    // on, and a handled one that does not answer within the timeout also leaves reply empty.
    out.handled = command_dispatcher(shared_from_this(), std::move(c));
    if (out.handled && future.wait_for(timeout) == std::future_status::ready) out.reply = future.get();
    return out;
  }

  // The reply of a handled command (a failed test when it is not handled).
  CommandReply reply(const std::string& name, CommandArgs args = JsonValue::object(),
                     std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    // These are EXPECT checks, so a missing answer fails the test but lets it continue, with "<no
    // reply>" as the error reply.
    Outcome out = call(name, std::move(args), timeout);
    EXPECT_TRUE(out.handled) << name;
    EXPECT_TRUE(out.reply.has_value()) << name << " did not answer";
    return out.reply.value_or(CommandReply::error("<no reply>"));
  }

 private:
  FakeShell() = default;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, std::shared_ptr<FakeWindow>> windows_;
  std::vector<std::string> journal_;
  std::optional<int> exit_code_;
  // The runtime returned by tasks(), so work that commands queue on it runs on ThreadTaskRuntime's
  // threads.
  ThreadTaskRuntime runtime_;
};

// Prefixes the window label, giving entries such as "main:unminimize" or "float:position 10,20".
inline Status FakeWindow::record(const std::string& what) { return shell_.record(label_ + ":" + what); }
inline Status FakeWindow::unminimize() { return record("unminimize"); }
inline Status FakeWindow::show() { return record("show"); }
inline Status FakeWindow::hide() { return record("hide"); }
inline Status FakeWindow::set_focus() { return record("focus"); }
inline Status FakeWindow::set_position(PixelPoint p) {
  return record("position " + std::to_string(p.x) + "," + std::to_string(p.y));
}

// Named arguments from a list of pairs.
inline JsonValue args_of(std::initializer_list<std::pair<std::string, JsonValue>> members) {
  // Members are added in the given order; for example, args_of({{"settings", text}}) builds
  // {"settings": text}.
  JsonValue out = JsonValue::object();
  for (const auto& [k, v] : members) out.add(k, v);
  return out;
}

}  // namespace bw::test
