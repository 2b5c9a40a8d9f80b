// Every writer of settings.json against the others: what the engine stored on
// its own (a healed address) survives each shell and account writer, an
// unusable file is set aside or left alone rather than overwritten, and a
// save restarts the engine and the beacon only when something they read
// changed.
#include <gtest/gtest.h>

#include <thread>

#include "account/account_grants.h"
#include "account/code_pairing.h"
#include "account/pairing_request.h"
#include "engine/address_healing.h"
#include "shell_fixture.h"
#include "transport/beacon.h"

namespace bw::test {
namespace {

constexpr const char* kPeerId = "peer-192-0-2-5";
constexpr const char* kOldAddr = "192.0.2.5:24801";
constexpr const char* kHealedAddr = "192.0.2.9:24801";

const Machine* find(const Settings& s, std::string_view id) {
  for (const Machine& m : s.machines) {
    if (m.id == id) return &m;
  }
  return nullptr;
}

class SettingsWritersTest : public ShellFixture {
 protected:
  // A paired peer off the canvas, so no engine of these tests dials it.
  static Settings base_settings() {
    Settings s = default_settings();
    s.install_id = "install-1";
    Machine peer;
    peer.id = kPeerId;
    peer.name = "Desk";
    peer.os = "windows";
    peer.role = "controlled";
    peer.addr = kOldAddr;
    peer.token = std::string(64, 'c');
    peer.on_canvas = false;
    s.machines.push_back(peer);
    return s;
  }

  void start() {
    write_settings_file(base_settings());
    ASSERT_TRUE(setup());
  }

  CommandReply save(const Settings& page) {
    auto reply = shell->reply("save_settings", args_of({{"settings", json_to_text(settings_to_json(page))}}));
    remember_engine();
    return reply;
  }

  std::optional<std::string> beacon_address() {
    auto address = state().beacon.listen_address();
    return address ? std::optional<std::string>(address->to_string()) : std::nullopt;
  }
};

// The engine healed the peer's address in the file while the shell's record
// still holds the old one; each writer then stores a change of its own. Both
// the healed address and the writer's change must be in the file and in the
// shell's record afterwards.
TEST_F(SettingsWritersTest, AHealedAddressSurvivesEveryWriter) {
  start();
  struct Writer {
    const char* name;
    std::function<void(AppState&, const Settings& page)> write;
    std::function<bool(const Settings&)> wrote;
  };
  const std::string digest(64, 'd');
  const Writer writers[] = {
      {"settings saved from a page copy read before the heal",
       [this](AppState&, const Settings& page) {
         Settings dark = page;
         dark.appearance.theme = "dark";
         EXPECT_EQ(save(dark), CommandReply::nothing());
       },
       [](const Settings& s) { return s.appearance.theme == "dark"; }},
      {"pairing answered by this computer",
       [](AppState& state, const Settings&) {
         state.engine.on_responder_paired(ResponderPairing{"192.0.2.20", std::string(64, 'e'), {}, {}, {}});
       },
       [](const Settings& s) { return find(s, "peer-192-0-2-20") != nullptr; }},
      {"pairing requested by this computer",
       [](AppState& state, const Settings&) {
         const PairRequestOutcome outcome{std::string(64, 'f'), "192.0.2.30:24801", "Laptop", msg::PairInfo{0, 0, 2}};
         auto stored = persist_requested_peer(state.settings().mutex, state.settings().settings, outcome,
                                              "192.0.2.30", std::nullopt, nullptr);
         EXPECT_TRUE(stored.has_value());
       },
       [](const Settings& s) { return find(s, "peer-192-0-2-30") != nullptr; }},
      {"grant from the heartbeat",
       [](AppState& state, const Settings&) {
         apply_grants(state.settings().mutex, state.settings().settings, "dev-x", "X", "linux", "192.0.2.40");
       },
       [](const Settings& s) { return find(s, "acct-dev-x") != nullptr; }},
      {"accepted code pairing",
       [&digest](AppState& state, const Settings&) {
         const IncomingCodePairRequest request{"req-1", "Y", "y@example.com", "dev-y", "macos"};
         EXPECT_TRUE(store_code_pair_grant(config_dir(), state.settings().mutex, state.settings().settings, request,
                                           digest, nullptr));
       },
       [](const Settings& s) { return find(s, "acct-dev-y") != nullptr; }},
      {"account device connected (the store hook of connect_after_grant)",
       [](AppState& state, const Settings&) {
         EXPECT_TRUE(change_settings(state.settings(), [](Settings& s) {
           Machine m;
           m.id = "acct-dev-z";
           m.name = "Z";
           m.os = "linux";
           m.role = "controlled";
           m.token = std::string(64, 'z');
           m.path = "relay";
           m.on_canvas = false;
           upsert_machine(s, m);
         }));
       },
       [](const Settings& s) { return find(s, "acct-dev-z") != nullptr; }},
  };
  for (const Writer& w : writers) {
    {
      std::lock_guard lock(state().settings().mutex);
      state().settings().settings = base_settings();
    }
    const Settings page = state().copy_settings();
    Settings healed = base_settings();
    for (Machine& m : healed.machines) {
      if (m.id == kPeerId) m.addr = kHealedAddr;
    }
    write_settings_file(healed);

    w.write(state(), page);

    const Settings on_disk = file_settings();
    const Settings in_memory = state().copy_settings();
    for (const Settings* s : {&on_disk, &in_memory}) {
      const char* where = s == &on_disk ? "file" : "record";
      ASSERT_NE(find(*s, kPeerId), nullptr) << w.name << " (" << where << ")";
      EXPECT_EQ(find(*s, kPeerId)->addr, kHealedAddr) << w.name << " (" << where << ")";
      EXPECT_TRUE(w.wrote(*s)) << w.name << " (" << where << ")";
    }
  }
}

// The engine heals the peer's address while pairings are stored, again and
// again at the same moment: every pairing and the last healed address end up
// in the file, and the shell's record holds every pairing.
TEST_F(SettingsWritersTest, PairingsAndHealsAtTheSameTimeAreAllKept) {
  start();
  constexpr int kRounds = 100;
  const std::string token(64, 'c');
  std::thread pairings([&] {
    for (int i = 0; i < kRounds; ++i) {
      const std::string n = std::to_string(1000 + i);
      state().engine.on_responder_paired(ResponderPairing{"10.0.1." + std::to_string(i), std::string(60, 'a') + n, {}, {}, {}});
    }
  });
  std::thread heals([&] {
    for (int i = 0; i < kRounds; ++i) {
      EXPECT_EQ(store_healed_address(settings_path(), kPeerId, token, "10.0.2." + std::to_string(i) + ":24801"),
                true);
    }
  });
  pairings.join();
  heals.join();

  const Settings on_disk = file_settings();
  const Settings in_memory = state().copy_settings();
  for (int i = 0; i < kRounds; ++i) {
    const std::string id = "peer-10-0-1-" + std::to_string(i);
    EXPECT_NE(find(on_disk, id), nullptr) << id << " was dropped from the file";
    EXPECT_NE(find(in_memory, id), nullptr) << id << " was dropped from the record";
  }
  ASSERT_NE(find(on_disk, kPeerId), nullptr);
  EXPECT_EQ(find(on_disk, kPeerId)->addr, "10.0.2." + std::to_string(kRounds - 1) + ":24801");
}

// A save from the pages stops the engine (and a live session with it) only
// when something the engine reads changed, and the beacon only when what it
// announces or whether it runs changed. Each case edits the current record.
TEST_F(SettingsWritersTest, ASaveRestartsOnlyWhatReadsTheChange) {
  start();
  struct Case {
    const char* name;
    std::function<void(Settings&)> edit;
    bool engine;
    bool beacon;
  };
  const auto peer = [](Settings& s) -> Machine& {
    for (Machine& m : s.machines) {
      if (m.id == kPeerId) return m;
    }
    throw std::logic_error("no peer");
  };
  const Case cases[] = {
      {"nothing changed (a block dragged back to where it was)", [](Settings&) {}, false, false},
      {"theme", [](Settings& s) { s.appearance.theme = "dark"; }, false, false},
      {"language", [](Settings& s) { s.appearance.language = "en"; }, false, false},
      {"floating window and close button",
       [](Settings& s) {
         s.appearance.float_window = false;
         s.appearance.floatbar = "0.8";
         s.general.close_behavior = "quit";
       },
       false, false},
      {"update check and login item",
       [](Settings& s) {
         s.general.auto_update = false;
         s.general.autostart = false;
       },
       false, false},
      {"clipboard history", [](Settings& s) { s.clipboard.history_count = 3; }, false, false},
      {"a block moved", [&](Settings& s) { peer(s).x += 50; }, true, false},
      {"a block resized", [&](Settings& s) {
         peer(s).w = 320;
         peer(s).h = 180;
       }, true, false},
      {"dwell time", [](Settings& s) { s.crossing.dwell_ms = 300; }, true, false},
      {"clipboard text sync", [](Settings& s) { s.clipboard.sync_text = false; }, true, false},
      {"a hotkey", [](Settings& s) { s.hotkeys[2].keys = "Ctrl+Alt+K"; }, true, false},
      {"auto reconnect", [](Settings& s) { s.general.auto_reconnect = false; }, true, false},
      {"discoverable", [](Settings& s) { s.general.discoverable = true; }, false, true},
      {"discovery off", [](Settings& s) { s.general.discovery = false; }, false, true},
      {"theme while discovery is off", [](Settings& s) { s.appearance.theme = "light"; }, false, false},
      {"discovery on", [](Settings& s) { s.general.discovery = true; }, false, true},
      {"this computer renamed", [](Settings& s) { find_self_machine(s)->name = "Renamed"; }, true, true},
  };
  for (const Case& c : cases) {
    Settings page = state().copy_settings();
    c.edit(page);
    const auto engine_before = engine();
    const auto beacon_before = beacon_address();
    const std::size_t stops = log_count("engine stop requested");
    ASSERT_EQ(save(page), CommandReply::nothing()) << c.name;
    EXPECT_EQ(state().copy_settings(), page) << c.name;
    EXPECT_EQ(engine() != engine_before, c.engine) << c.name;
    EXPECT_EQ(log_count("engine stop requested") != stops, c.engine) << c.name;
    EXPECT_EQ(beacon_address() != beacon_before, c.beacon) << c.name;
  }
}

// A file that does not parse is set aside at start, unchanged, and the
// application starts from the defaults and writes them.
TEST_F(SettingsWritersTest, ADamagedFileIsSetAsideAtStart) {
  ASSERT_TRUE(create_private_dir_all(config_dir()));
  const std::string damaged = R"({"machines":[{"id":"peer-1","token":"keep-me")";
  ASSERT_TRUE(write_text_file(settings_path(), damaged));
  ASSERT_TRUE(setup());
  std::vector<std::filesystem::path> aside;
  for (const auto& e : std::filesystem::directory_iterator(config_dir())) {
    if (e.path().filename().string().starts_with("settings.json.damaged-")) aside.push_back(e.path());
  }
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(read_text_file(aside[0]).value_or(""), damaged);
  EXPECT_NE(log_text().find("set aside as " + aside[0].filename().string()), std::string::npos) << log_text();
  EXPECT_EQ(file_settings(), state().copy_settings());
  EXPECT_NE(engine(), nullptr);
}

// A file that cannot be read is left alone: setup does not write it, and a
// save from the pages is refused with the system's text and a log line.
TEST_F(SettingsWritersTest, AnUnreadableFileIsNeverReplaced) {
  ASSERT_TRUE(create_private_dir_all(config_dir()));
  std::filesystem::create_symlink("settings.json", settings_path());  // reading it loops
  ASSERT_TRUE(setup());
  EXPECT_TRUE(std::filesystem::is_symlink(settings_path()));
  const Settings before = state().copy_settings();
  Settings page = before;
  page.appearance.theme = "dark";
  const CommandReply reply = save(page);
  EXPECT_EQ(reply.kind, CommandReply::Kind::Error);
  EXPECT_NE(reply.text.find("os error"), std::string::npos) << reply.text;
  EXPECT_EQ(state().copy_settings(), before);
  EXPECT_TRUE(std::filesystem::is_symlink(settings_path()));
  EXPECT_NE(log_text().find("settings save refused"), std::string::npos) << log_text();
}

// A folder stood where settings.json belongs at start; it is then replaced by
// a valid file that holds a paired machine. A theme-only save from the pages
// (their copy is the defaults the shell started with) keeps the pairing and
// saves the theme; the engine, started from the defaults, is restarted with
// the pairing. The file holds no install id (an older file), so the record
// keeps its own and no id change alone restarts the engine.
TEST_F(SettingsWritersTest, AFileUnreadableAtStartIsBuiltOnOnceReadable) {
  ASSERT_TRUE(create_private_dir_all(settings_path()));
  ASSERT_TRUE(setup());
  const auto engine_before = engine();
  Settings page = state().copy_settings();
  ASSERT_EQ(find(page, kPeerId), nullptr);

  std::filesystem::remove(settings_path());
  Settings stored_before = base_settings();
  stored_before.install_id.clear();
  write_settings_file(stored_before);
  page.appearance.theme = "dark";
  ASSERT_EQ(save(page), CommandReply::nothing());

  const Settings stored = file_settings();
  EXPECT_EQ(stored.appearance.theme, "dark");
  const Machine* peer = find(stored, kPeerId);
  ASSERT_NE(peer, nullptr) << read_text_file(settings_path()).value_or("");
  EXPECT_EQ(peer->token, std::string(64, 'c'));
  EXPECT_EQ(state().copy_settings(), stored);
  EXPECT_NE(engine(), engine_before);
  EXPECT_EQ(log_count("engine stop requested"), 1u);
}

}  // namespace
}  // namespace bw::test
