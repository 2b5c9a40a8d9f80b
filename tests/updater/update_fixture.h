// What the install and check tests share: a stand-in release host, a
// temporary configuration directory, options pointing at both, and hooks
// that record every page event with the (injected) time it was sent.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "foundation/json.h"
#include "helper_fixture.h"
#include "support/fake_release_host.h"
#include "support/temp_dir.h"
#include "updater/updater_options.h"

namespace bw::test {

// One page event as the hooks saw it. The payload is parsed from the emitted text, and is an empty
// JsonValue when that text does not parse. The time comes from the clock handed to hooks(), not
// from the system clock.
struct RecordedEvent {
  std::string name;
  JsonValue payload;
  std::chrono::steady_clock::time_point at;
};

// Shared between the updater's worker thread, which emits and exits, and the test thread, which
// reads. Every access to events_ and exit_code_ holds mu_.
class EventRecorder {
 public:
  // Hooks that record; the clock is read for each event's time.
  UpdaterHooks hooks(std::function<std::chrono::steady_clock::time_point()> clock) {
    UpdaterHooks h;
    // Each event takes its time from the injected clock, so a test with a fake clock can check
    // pacing without real waiting.
    h.emit = [this, clock](std::string_view name, std::string_view payload) {
      std::lock_guard lock(mu_);
      events_.push_back({std::string(name), json_parse(payload).value_or(JsonValue()), clock()});
    };
    // Records the code instead of leaving the process, then wakes any wait_exit caller.
    h.exit_app = [this](int code) {
      std::lock_guard lock(mu_);
      exit_code_ = code;
      cv_.notify_all();
    };
    return h;
  }
  // Returns a copy, so callers scan it without holding the lock while the worker keeps emitting.
  std::vector<RecordedEvent> events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  // "update-state" phases in order.
  std::vector<std::string> phases() const {
    std::vector<std::string> out;
    for (const auto& e : events()) {
      // A payload without a string "phase" shows as "?", so a malformed event still keeps its
      // place in the order.
      if (e.name == "update-state") out.push_back(json_read_string_or(e.payload, "phase", "?"));
    }
    return out;
  }
  std::string last_message() const {
    auto all = events();
    // Scans from the newest event, so the latest "update-state" message wins; gives "" when there
    // is none.
    for (auto it = all.rbegin(); it != all.rend(); ++it) {
      if (it->name == "update-state") return json_read_string_or(it->payload, "message", "");
    }
    return "";
  }
  std::vector<RecordedEvent> progress() const {
    std::vector<RecordedEvent> out;
    for (const auto& e : events()) {
      if (e.name == "update-progress") out.push_back(e);
    }
    return out;
  }
  std::optional<int> wait_exit(std::chrono::seconds limit) {
    std::unique_lock lock(mu_);
    // Returns at once if an exit is already recorded. With a zero limit this is only a look,
    // giving nullopt when exit_app was never called.
    cv_.wait_for(lock, limit, [this] { return exit_code_.has_value(); });
    return exit_code_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<RecordedEvent> events_;
  std::optional<int> exit_code_;
};

struct UpdateFixture {
  TempDir dir;
  FakeReleaseHost host;
  EventRecorder recorder;
  UpdaterOptions options;

  UpdateFixture() {
    // Every manifest request goes to the fake host, and all files land in the temporary directory.
    options.manifest_locations = {host.manifest_url()};
    options.config_dir = dir / "config";
    // A 5 ms poll and no hand-over delay keep runs short.
    options.poll_interval = std::chrono::milliseconds(5);
    options.handover_delay = std::chrono::milliseconds(0);
  }
  UpdaterHooks hooks() {
    return recorder.hooks([] { return std::chrono::steady_clock::now(); });
  }
  std::filesystem::path package_file(const std::string& version) const {
    // The path where the worker stores a downloaded package for the given version.
    return options.config_dir / "updates" / ("Brindlewave-" + version + ".zip");
  }
  std::string log() const { return read_file(options.config_dir / "logs" / "engine.log"); }
};

}  // namespace bw::test
