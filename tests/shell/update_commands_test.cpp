#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <stdexcept>

#include "shell/program_options.h"
#include "shell_fixture.h"
#include "support/fake_release_host.h"
#include "updater/manifest_fetch.h"

namespace bw::test {
namespace {

// The payloads of the recorded page events of that name: each must have been
// sent as a text value holding a JSON object (the pages parse it themselves).
std::vector<JsonValue> event_payloads(FakeShell& shell, const std::string& name) {
  std::vector<JsonValue> out;
  const std::string prefix = "emit:" + name + ":";
  for (const std::string& entry : shell.journal()) {
    if (!entry.starts_with(prefix)) continue;
    auto sent = json_parse(std::string_view(entry).substr(prefix.size()));
    EXPECT_TRUE(sent && sent->is_string()) << entry;
    if (!sent || !sent->is_string()) continue;
    auto inner = json_parse(*sent->if_string());
    EXPECT_TRUE(inner && inner->is_object()) << entry;
    if (inner) out.push_back(*inner);
  }
  return out;
}

// Stands in for the update check's sleep: records every wait it is asked for
// and returns only when the test lets one sleep end; closing it ends the
// check thread (the throw is caught by the thread's own guard).
struct SleepGate {
  struct Closed {};
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::chrono::milliseconds> asked;
  int tickets = 0;
  bool closed = false;

  void sleep(std::chrono::milliseconds wait) {
    std::unique_lock lock(mutex);
    asked.push_back(wait);
    changed.notify_all();
    changed.wait(lock, [&] { return tickets > 0 || closed; });
    if (closed) throw Closed{};
    --tickets;
  }
  // Ends the current sleep and waits until the worker sleeps again.
  bool pass_one() {
    std::unique_lock lock(mutex);
    const std::size_t before = asked.size();
    ++tickets;
    changed.notify_all();
    return changed.wait_for(lock, std::chrono::seconds(30), [&] { return asked.size() > before; });
  }
  bool wait_first() {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(30), [&] { return !asked.empty(); });
  }
  void close() {
    std::lock_guard lock(mutex);
    closed = true;
    changed.notify_all();
  }
};

class UpdateCommandsTest : public ShellFixture {
 protected:
  void SetUp() override {
    options.updater.config_dir = dir.path() / "config";
    options.updater.executable_path = [] { return Result<std::filesystem::path>(std::filesystem::path("/nowhere/x")); };
  }
  void TearDown() override {
    bool started = false;
    {
      std::lock_guard lock(gate->mutex);
      started = !gate->asked.empty();
    }
    gate->close();
    // The check thread's last line goes to this test's log, before the
    // configuration folder is given back.
    if (started) {
      EXPECT_TRUE(wait_until([&] { return log_text().find("update check thread failed") != std::string::npos; }));
    }
    ShellFixture::TearDown();
  }
  void start(ShellOptions o, Settings settings = {}) {
    shell->manage(std::make_shared<AppState>(std::move(settings), std::move(o)));
  }
  FakeReleaseHost host;
  std::shared_ptr<SleepGate> gate = std::make_shared<SleepGate>();
};

TEST_F(UpdateCommandsTest, CheckFetchesTheManifestOnATaskWhateverAutoUpdateSays) {
  host.publish("0.3.0", "package bytes");
  options.updater.manifest_locations = {host.unreachable_url(), host.manifest_url()};
  Settings settings;
  settings.general.auto_update = false;
  start(options, settings);
  const CommandReply reply = shell->reply("check_update");
  ASSERT_EQ(reply.kind, CommandReply::Kind::Text) << reply.text;
  auto result = json_parse(reply.text);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(json_read_string_or(*result, "state", ""), "available");
  EXPECT_EQ(json_read_string_or(*result, "latest", ""), "0.3.0");
  EXPECT_EQ(json_read_string_or(*result, "current", ""), "0.2.14");
  EXPECT_EQ(json_read_string_or(*result, "url", ""), host.base_url() + "/packages/Brindlewave.zip");
  // A check asked for by the user tells no page on its own.
  EXPECT_TRUE(event_payloads(*shell, "update-available").empty());
}

TEST_F(UpdateCommandsTest, CheckWithoutAServerFailsWithTheFetchText) {
  options.updater.manifest_locations = {host.unreachable_url(), host.unreachable_url()};
  start(options);
  EXPECT_EQ(shell->reply("check_update"), CommandReply::error(update_server_unreachable()));
}

TEST_F(UpdateCommandsTest, OneInstallAtATime) {
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<int> runs{0};
  options.install_update_worker = [&, released](AppHandle) {
    ++runs;
    released.wait();
  };
  start(options);
  EXPECT_EQ(shell->reply("install_update"), CommandReply::nothing());
  // The command has no failure of its own: the second call starts nothing
  // (the count at the end shows it).
  EXPECT_EQ(shell->reply("install_update"), CommandReply::nothing());
  ASSERT_TRUE(wait_until([&] { return runs.load() == 1; }));
  EXPECT_TRUE(event_payloads(*shell, "update-state").empty());
  release.set_value();
  ASSERT_TRUE(wait_until([&] { return !state().install_running.load(); }));
  EXPECT_EQ(shell->reply("install_update"), CommandReply::nothing());
  ASSERT_TRUE(wait_until([&] { return !state().install_running.load(); }));
  EXPECT_EQ(runs.load(), 2);
}

// A worker that throws ends as every failed install does: the log line and
// the error event the page waits for; the next install may start.
TEST_F(UpdateCommandsTest, AWorkerThatThrowsEndsInAnErrorEvent) {
  options.install_update_worker = [](AppHandle) { throw std::runtime_error("disk on fire"); };
  start(options);
  EXPECT_EQ(shell->reply("install_update"), CommandReply::nothing());
  ASSERT_TRUE(wait_until([&] { return !state().install_running.load(); }));
  auto states = event_payloads(*shell, "update-state");
  ASSERT_EQ(states.size(), 1u);
  EXPECT_EQ(json_read_string_or(states[0], "phase", ""), "error");
  EXPECT_EQ(json_read_string_or(states[0], "message", ""), "更新时出现意外错误，请稍后重试");
  EXPECT_NE(log_text().find("update install failed: 更新时出现意外错误，请稍后重试"), std::string::npos) << log_text();
  EXPECT_NE(log_text().find("disk on fire"), std::string::npos);
}

// The program's install worker behind the command: it answers at once, and
// an install of the version already running ends in an error event.
TEST_F(UpdateCommandsTest, InstallOfTheRunningVersionEndsInAnErrorEvent) {
  host.publish("v0.2.14", "package bytes");
  options.updater.manifest_locations = {host.manifest_url()};
  options.install_update_worker = program_shell_options().install_update_worker;
  start(options);
  EXPECT_EQ(shell->reply("install_update"), CommandReply::nothing());
  ASSERT_TRUE(wait_until([&] { return !state().install_running.load(); }));
  auto states = event_payloads(*shell, "update-state");
  ASSERT_EQ(states.size(), 1u);
  EXPECT_EQ(json_read_string_or(states[0], "phase", ""), "error");
  EXPECT_EQ(json_read_string_or(states[0], "message", ""), "已经是最新版本 0.2.14，不用更新");
  EXPECT_TRUE(event_payloads(*shell, "update-progress").empty());
  EXPECT_FALSE(shell->wait_exit(std::chrono::milliseconds(0)).has_value());
  // Only the manifest was asked for.
  EXPECT_EQ(host.requests(), std::vector<std::string>{"/releases/brindlewave-latest.json"});
}

TEST_F(UpdateCommandsTest, UpdaterHooksReachThePagesAndEndTheApplication) {
  start(options);
  UpdaterHooks hooks = updater_hooks(shell);
  hooks.emit("update-progress", R"({"downloaded": 5, "total": 9})");
  hooks.exit_app(0);
  EXPECT_TRUE(shell->wait_for_run({"emit:update-progress:" + json_to_text(JsonValue(R"({"downloaded": 5, "total": 9})")),
                                   "exit:0"}));
  EXPECT_TRUE(hooks.auto_update_enabled());
  {
    std::lock_guard lock(state().settings().mutex);
    state().settings().settings.general.auto_update = false;
  }
  EXPECT_FALSE(hooks.auto_update_enabled());
}

// Setup's update check, as the program wires it: the first check after a
// six-hour sleep, then one every six hours, each only while auto update is
// on; a newer version reaches the pages as "update-available".
TEST_F(UpdateCommandsTest, SetupChecksEverySixHoursWhileAutoUpdateIsOn) {
  host.publish("0.3.0", "package bytes");
  options.updater.manifest_locations = {host.manifest_url()};
  options.updater.sleep = [gate = gate](std::chrono::milliseconds wait) { gate->sleep(wait); };
  options.update_check = program_shell_options().update_check;
  ASSERT_TRUE(setup());
  ASSERT_TRUE(gate->wait_first());
  EXPECT_TRUE(host.requests().empty());
  EXPECT_TRUE(event_payloads(*shell, "update-available").empty());

  ASSERT_TRUE(gate->pass_one());
  auto available = event_payloads(*shell, "update-available");
  ASSERT_EQ(available.size(), 1u);
  EXPECT_EQ(json_read_string_or(available[0], "state", ""), "available");
  EXPECT_EQ(json_read_string_or(available[0], "latest", ""), "0.3.0");

  // Off: the next check is skipped without asking the server.
  {
    std::lock_guard lock(state().settings().mutex);
    state().settings().settings.general.auto_update = false;
  }
  const auto asked = host.requests();
  ASSERT_TRUE(gate->pass_one());
  EXPECT_EQ(host.requests(), asked);

  // On again, but the server has nothing newer: no event.
  {
    std::lock_guard lock(state().settings().mutex);
    state().settings().settings.general.auto_update = true;
  }
  host.publish("0.2.14", "package bytes");
  ASSERT_TRUE(gate->pass_one());
  EXPECT_GT(host.requests().size(), asked.size());
  EXPECT_EQ(event_payloads(*shell, "update-available").size(), 1u);

  std::lock_guard lock(gate->mutex);
  for (auto wait : gate->asked) EXPECT_EQ(wait, std::chrono::milliseconds(21'600'000));
}

}  // namespace
}  // namespace bw::test
