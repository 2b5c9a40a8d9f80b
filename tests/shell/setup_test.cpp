/*
 * Tests setup_app on the fixture's recording fake shell. They cover what a first start writes and
 * starts, how the discovery and autostart settings change that, and which feature threads start
 * when the tray fails. They also check that a responder pairing reaches both the settings file and
 * the in-memory state, and that a second setup keeps the registered state. Each test calls the
 * fixture's setup(), which records the engine it started so TearDown can wait for that engine's
 * threads.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <mutex>

#include "account/paired_peer.h"
#include "foundation/system_calls.h"
#include "platform/login_item.h"
#include "shell_fixture.h"

namespace bw::test {
namespace {

// Adds nothing to ShellFixture, so each test gets its own temporary configuration folder, HOME and
// fake shell.
class SetupTest : public ShellFixture {};

TEST_F(SetupTest, FirstStartWritesTheDefaultsAndRunsEngineAndBeacon) {
  ASSERT_TRUE(setup());
  const Settings saved = file_settings();
  EXPECT_FALSE(saved.install_id.empty());
  EXPECT_EQ(saved, state().copy_settings());
  EXPECT_EQ(saved.general, GeneralSettings{});
  auto shared = engine();
  ASSERT_NE(shared, nullptr);
  EXPECT_NE(engine_port(), 0);
  // The engine reaches "listening" on its own threads after setup returns, so the phase is polled;
  // wait_until gives up after its default 15 seconds.
  EXPECT_TRUE(wait_until([&] { return engine_status_snapshot(shared->status).phase == "listening"; }));
  EXPECT_TRUE(state().beacon.running());
  // The test options set engine_port to 0, so the expected log line ends in "port=0", not the port
  // the system picked.
  EXPECT_NE(log_text().find("engine start requested: role=controller port=" + std::to_string(options.engine_port)),
            std::string::npos);
  // The handle is stored for the single-instance listener.
  auto handle = copy_app_handle();
  ASSERT_TRUE(handle.has_value());
  EXPECT_EQ(handle->get(), shell.get());
}

TEST_F(SetupTest, DiscoveryOffLeavesTheBeaconEmptyAndStillStartsTheEngine) {
  Settings s = default_settings();
  s.general.discovery = false;
  write_settings_file(s);
  ASSERT_TRUE(setup());
  EXPECT_FALSE(state().beacon.running());
  EXPECT_NE(engine(), nullptr);
  // With discovery off the command still answers, with an empty JSON list rather than an error.
  EXPECT_EQ(shell->reply("discover_peers"), CommandReply::of_text("[]"));
}

TEST_F(SetupTest, AutostartFollowsTheStoredSetting) {
  const std::string exe = current_executable_path().value().string();
  // Gives the autostart entry's path under the test HOME and the content expected for this
  // executable.
  const LoginItemFile item = login_item_file(dir.path() / "home", BUNDLE_ID, exe);
  {
    Settings s = default_settings();
    s.general.autostart = false;
    write_settings_file(s);
    ASSERT_TRUE(create_dir_all(item.path.parent_path()));
    // A stale entry is planted so the assertion after setup shows that autostart off removes it.
    ASSERT_TRUE(write_text_file(item.path, "old"));
  }
  ASSERT_TRUE(setup());
  EXPECT_FALSE(std::filesystem::exists(item.path));

  // Turned on through the settings page: written with this executable.
  JsonValue settings = settings_to_json(state().copy_settings());
  // Only general.autostart is flipped in the JSON a settings page would send; every other field
  // keeps its stored value.
  for (auto& [key, value] : *settings.if_object()) {
    if (key != "general") continue;
    for (auto& [field, v] : *value.if_object()) {
      if (field == "autostart") v = true;
    }
  }
  const CommandReply saved = shell->reply("save_settings", args_of({{"settings", json_to_text(settings)}}));
  EXPECT_EQ(saved, stored_reply());
  // The save may leave a different engine in the slot; remembering it lets TearDown wait for its
  // threads too.
  remember_engine();
  EXPECT_EQ(read_text_file(item.path).value_or(""), item.content);
}

TEST_F(SetupTest, LaterFeaturesStartInOrderAndAFailedTrayStopsSetup) {
  std::mutex mutex;
  std::vector<std::string> started;
  auto note = [&](std::string what) {
    std::lock_guard lock(mutex);
    started.push_back(std::move(what));
  };
  std::atomic<int> threads{0};
  auto body = [&](std::string what) {
    // The returned closure outlives this call to body, so what is captured by value; the rest
    // stays by reference to the test's locals.
    return [&, what](AppHandle app) {
      EXPECT_EQ(app.get(), shell.get());
      EXPECT_NE(app->state(), nullptr);
      note(what + " on " + current_thread_name());
      ++threads;
    };
  };
  options.presence_heartbeat = body("heartbeat");
  options.code_pair_poll = body("code poll");
  options.update_check = body("update check");
  options.float_watcher = body("float watcher");
  options.build_tray = [&](const AppHandle&) -> Status {
    // The engine is already up when the tray is built.
    EXPECT_NE(engine(), nullptr);
    note("tray");
    // This failure becomes setup's own error, checked below by its text.
    return fail(ErrorKind::Other, "no tray icon");
  };
  auto result = setup();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().text, "no tray icon");
  // Three bodies run: the float watcher would start after the tray, which failed.
  EXPECT_TRUE(wait_until([&] { return threads.load() == 3; }));
  std::lock_guard lock(mutex);
  // The three threads before the tray, in any order of running, each under
  // its own name; no watcher.
  EXPECT_EQ(std::count_if(started.begin(), started.end(), [](const std::string& s) { return s.starts_with("float"); }),
            0);
  EXPECT_NE(std::find(started.begin(), started.end(), "heartbeat on heartbeat"), started.end());
  EXPECT_NE(std::find(started.begin(), started.end(), "code poll on code-pair-poll"), started.end());
  EXPECT_NE(std::find(started.begin(), started.end(), "update check on update-check"), started.end());
  EXPECT_NE(std::find(started.begin(), started.end(), "tray"), started.end());
}

TEST_F(SetupTest, ResponderPairingLandsInFileAndStateWithoutRestart) {
  ASSERT_TRUE(setup());
  auto before = engine();
  ResponderPairing pairing{"10.0.0.7", std::string(64, 'a'), "windows", "Desk", Resolution{2560, 1440}};
  state().engine.on_responder_paired(pairing);
  const std::string id = paired_peer_machine_id("10.0.0.7");
  auto find = [&](const Settings& s) -> const Machine* {
    for (const Machine& m : s.machines) {
      if (m.id == id) return &m;
    }
    return nullptr;
  };
  const Settings in_state = state().copy_settings();
  const Settings in_file = file_settings();
  ASSERT_NE(find(in_state), nullptr);
  ASSERT_NE(find(in_file), nullptr);
  EXPECT_EQ(find(in_state)->token, pairing.token);
  EXPECT_EQ(find(in_file)->name, "Desk");
  // The same shared engine shows the pairing was taken in without restarting it.
  EXPECT_EQ(engine(), before);
  EXPECT_EQ(log_count("responder pairing persisted: peer from 10.0.0.7"), 1u);
}

TEST_F(SetupTest, ResponderPairingWithUnwritableFileIsLoggedAndKeptInMemory) {
  ASSERT_TRUE(setup());
  // A folder where the file should be: the rename over it fails.
  std::filesystem::remove(settings_path());
  std::filesystem::create_directory(settings_path());
  // A child folder keeps the directory non-empty, so replacing it with the settings file cannot
  // succeed.
  std::filesystem::create_directory(settings_path() / "keep");
  state().engine.on_responder_paired(ResponderPairing{"10.0.0.8", std::string(64, 'b'), {}, {}, {}});
  EXPECT_EQ(log_count("responder pairing save FAILED for 10.0.0.8: "), 1u);
  bool found = false;
  // Only this pairing carries a token of 64 'b' characters, so finding it proves the in-memory
  // copy kept it.
  for (const Machine& m : state().copy_settings().machines) found = found || m.token == std::string(64, 'b');
  EXPECT_TRUE(found);
}

TEST_F(SetupTest, RegisteredStateStaysWhenSetupRunsAgain) {
  ASSERT_TRUE(setup());
  AppState* first = shell->state().get();
  // The first engine is stopped before setup runs again.
  stop_engine_in_slot(state().engine);
  ASSERT_TRUE(setup());
  // The same pointer shows the second setup reused the managed AppState instead of registering a
  // new one.
  EXPECT_EQ(shell->state().get(), first);
}

}  // namespace
}  // namespace bw::test
