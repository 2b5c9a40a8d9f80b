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
#include "platform/login_item.h"
#include "shell_fixture.h"
#include "transport/beacon.h"
#include "transport/session_auth.h"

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

  // The settings as a page is given them (get_settings), and a save of the
  // page's edited copy carrying that text as its base, as the pages save.
  std::string page_text() {
    const CommandReply reply = shell->reply("get_settings");
    EXPECT_EQ(reply.kind, CommandReply::Kind::Text);
    return std::string(reply.text_view());
  }
  static Settings page_of(const std::string& text) {
    auto parsed = json_parse(text);
    EXPECT_TRUE(parsed.has_value());
    return parsed ? settings_from_json(*parsed) : Settings{};
  }
  CommandReply save_from(const std::string& base, const Settings& page) {
    auto reply = shell->reply("save_settings", args_of({{"settings", json_to_text(settings_to_json(page))},
                                                         {"base", base}}));
    remember_engine();
    return reply;
  }

  // Stands a folder where settings.json belongs, so setup cannot read it and
  // starts from the defaults; comes_back() then puts a valid file there.
  void start_unreadable() {
    ASSERT_TRUE(create_private_dir_all(settings_path()));
    ASSERT_TRUE(setup());
  }
  void comes_back(const Settings& stored) {
    std::filesystem::remove(settings_path());
    write_settings_file(stored);
  }

  // Whether the running engine admits a controller that proves `token`: its
  // verdict, once one comes. A restarted engine may still be binding (on a
  // port of its own), and the stopped one's backlog is dropped: those
  // failures are waited out.
  Status engine_admits(const std::string& token) {
    Status verdict = fail(ErrorKind::Other, "the engine never answered");
    wait_until([&] {
      const std::uint16_t port = bound_engine_port();
      if (port == 0) return false;
      auto conn = connect_peer("127.0.0.1:" + std::to_string(port), 1s);
      if (!conn) return false;
      verdict = authenticate_to_peer(*conn, token);
      return verdict.has_value() || is_auth_rejection(verdict.error());
    });
    if (bound_engine_port() == 0) {
      if (auto listening = wait_engine_listening(state().engine, 0ms); !listening) {
        return fail(ErrorKind::Other, listening.error());
      }
    }
    return verdict;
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
         const CommandReply reply = save(dark);
         EXPECT_EQ(reply, stored_reply());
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
    const CommandReply reply = save(page);
    ASSERT_EQ(reply, stored_reply()) << c.name;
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
  const CommandReply reply = save(page);
  ASSERT_EQ(reply, stored_reply());

  const Settings stored = file_settings();
  EXPECT_EQ(stored.appearance.theme, "dark");
  const Machine* peer = find(stored, kPeerId);
  ASSERT_NE(peer, nullptr) << read_text_file(settings_path()).value_or("");
  EXPECT_EQ(peer->token, std::string(64, 'c'));
  EXPECT_EQ(state().copy_settings(), stored);
  EXPECT_NE(engine(), engine_before);
  EXPECT_EQ(log_count("engine stop requested"), 1u);
}

// Every leaf of a record as "path = value" (machines by id), so that two
// records are compared field by field and a difference names its field.
std::map<std::string, std::string> fields_of(const Settings& s) {
  std::map<std::string, std::string> out;
  std::function<void(const std::string&, const JsonValue&)> walk = [&](const std::string& at, const JsonValue& v) {
    if (const JsonValue::Object* object = v.if_object()) {
      for (const auto& [key, member] : *object) walk(at.empty() ? key : at + "." + key, member);
    } else if (const JsonValue::Array* array = v.if_array(); array != nullptr && at == "machines") {
      for (const JsonValue& m : *array) walk(at + "[" + json_read_string_or(m, "id", "?") + "]", m);
    } else {
      out[at] = json_to_text(v);
    }
  };
  walk("", settings_to_json(s));
  return out;
}

void expect_same_fields(const Settings& got, const Settings& want, const std::string& what) {
  const auto g = fields_of(got);
  const auto w = fields_of(want);
  for (const auto& [field, value] : w) {
    auto it = g.find(field);
    EXPECT_TRUE(it != g.end() && it->second == value)
        << what << ": " << field << " is " << (it == g.end() ? "missing" : it->second) << ", stored " << value;
  }
  for (const auto& [field, value] : g) {
    EXPECT_TRUE(w.contains(field)) << what << ": " << field << " = " << value << " was not stored";
  }
}

// A file whose every section differs from the defaults: its own install id,
// this computer under another id, name and place, every general, crossing
// and clipboard option turned, its own hotkeys, a paired machine and a
// machine without a token.
Settings stored_everything() {
  Settings s;
  s.version = 3;
  s.install_id = "feedfacecafebeef";
  s.self_id = "studio";
  s.general = {false, "quit", false, false, false, true};
  s.appearance = {"light", "en", "0.8", false};
  s.crossing = {false, 250, false, true, "natural", true};
  s.clipboard = {false, false, false, 262144, 0};
  s.hotkeys = {{"lock", "Cmd+Shift+L"}, {"goto-studio", "Ctrl+Alt+9"}};
  Machine studio;
  studio.id = "studio";
  studio.name = "工作室";
  studio.os = "macos";
  studio.role = "controlled";
  studio.resolution = {2560, 1440};
  studio.x = -300;
  studio.y = 40;
  Machine paired;
  paired.id = kPeerId;
  paired.name = "Desk";
  paired.os = "windows";
  paired.role = "controller";
  paired.resolution = {1920, 1080};
  paired.addr = kOldAddr;
  paired.token = std::string(64, 'c');
  paired.x = 256;
  paired.w = 192;
  paired.h = 108;
  paired.on_canvas = false;
  Machine found;
  found.id = "acct-dev-2";
  found.name = "Lab";
  found.os = "linux";
  found.role = "controlled";
  found.resolution = {1366, 768};
  found.addr = "192.0.2.44";
  found.path = "relay";
  found.on_canvas = false;
  s.machines = {studio, paired, found};
  return s;
}

// settings.json could not be read at start and comes back holding something
// in every section; a page still holds a copy of the defaults this run
// started from (it read them before get_settings said the file could not be
// read) and saves only a theme. Every field the file held stays, the theme is
// saved, the file's install id wins, and the engine is restarted on it. The
// pages' save carries the copy it was made from; a save without it is taken
// as made from the record as it stood, and must land the same way.
class SettingsComeBackTest : public SettingsWritersTest {
 protected:
  void theme_only_save(bool with_base) {
    start_unreadable();
    const auto engine_before = engine();
    const std::string shown = json_to_text(settings_to_json(state().copy_settings()));
    Settings page = page_of(shown);
    ASSERT_NE(page.install_id, stored_everything().install_id);

    comes_back(stored_everything());
    page.appearance.theme = "dark";
    const CommandReply reply = with_base ? save_from(shown, page) : save(page);
    ASSERT_EQ(reply, stored_reply());

    Settings want = stored_everything();
    want.appearance.theme = "dark";
    // As loading does: a relay-path machine's address is its id.
    want.machines[2].addr = want.machines[2].id;
    expect_same_fields(file_settings(), want, "settings.json");
    expect_same_fields(state().copy_settings(), want, "the shell's record");
    EXPECT_NE(engine(), engine_before) << "the engine still runs on the defaults";
  }

  // settings.json cannot be read at start: setup leaves the login item as it
  // is, and every get_settings says that the file cannot be read and why,
  // rather than handing the defaults to the pages as the user's settings.
  // Once the file can be read, get_settings takes it over: its reply is the
  // file's record, the engine and the beacon are restarted on it, and the
  // login item follows the file.
  void read_until_it_comes_back(bool item_before, bool stored_autostart) {
    const LoginItemFile item =
        login_item_file(dir.path() / "home", BUNDLE_ID, current_executable_path().value().string());
    const std::string earlier = "a login item of an earlier start";
    if (item_before) {
      ASSERT_TRUE(create_dir_all(item.path.parent_path()));
      ASSERT_TRUE(write_text_file(item.path, earlier));
    }
    start_unreadable();
    const auto engine_before = engine();
    const auto beacon_before = beacon_address();
    ASSERT_TRUE(beacon_before.has_value());
    EXPECT_EQ(read_text_file(item.path).value_or("<none>"), item_before ? earlier : "<none>");
    for (int read = 0; read < 2; ++read) {
      const CommandReply reply = shell->reply("get_settings");
      ASSERT_EQ(reply.kind, CommandReply::Kind::Error) << reply.text;
      EXPECT_TRUE(reply.text.starts_with("设置文件读不出来：")) << reply.text;
      EXPECT_NE(reply.text.find("os error"), std::string::npos) << reply.text;
    }
    EXPECT_EQ(log_count("settings save refused"), 0u);
    EXPECT_EQ(engine(), engine_before);

    Settings stored = base_settings();
    stored.general.autostart = stored_autostart;
    stored.crossing.dwell_ms = 250;
    comes_back(stored);
    const CommandReply taken = shell->reply("get_settings");
    remember_engine();
    ASSERT_EQ(taken, stored_reply());
    expect_same_fields(page_of(taken.text), stored, "get_settings");
    EXPECT_EQ(file_settings(), state().copy_settings());
    EXPECT_NE(engine(), engine_before) << "the engine still runs on the defaults";
    EXPECT_NE(beacon_address(), beacon_before) << "the beacon still announces the defaults";
    EXPECT_EQ(read_text_file(item.path).value_or("<none>"), stored_autostart ? item.content : "<none>");
    // Taken over once: the next read is a plain read.
    EXPECT_EQ(shell->reply("get_settings"), stored_reply());
    EXPECT_EQ(log_count("engine stop requested"), 1u);
  }
};

TEST_F(SettingsComeBackTest, AThemeOnlySaveFromThePagesKeepsEveryStoredField) { theme_only_save(true); }

TEST_F(SettingsComeBackTest, AThemeOnlySaveWithoutItsBaseKeepsEveryStoredField) { theme_only_save(false); }

TEST_F(SettingsComeBackTest, GetSettingsSaysWhyThenTakesOverAFileThatWantsALoginItem) {
  read_until_it_comes_back(false, true);
}

TEST_F(SettingsComeBackTest, GetSettingsSaysWhyThenTakesOverAFileThatWantsNoLoginItem) {
  read_until_it_comes_back(true, false);
}

// When not a page but a pairing is the first writer after the file came
// back, the engine and the beacon, started on the defaults, are brought onto
// the file's record too: the peer the file holds is admitted (not "auth
// digest matches no paired token"), the new pairing is kept beside it, and
// the beacon announces the file's identity.
TEST_F(SettingsComeBackTest, APairingAsTheFirstWriterBringsTheEngineOntoTheStoredPeers) {
  start_unreadable();
  const auto engine_before = engine();
  const auto beacon_before = beacon_address();
  ASSERT_TRUE(beacon_before.has_value());
  ASSERT_FALSE(engine_admits(std::string(64, 'c')));

  comes_back(base_settings());
  state().engine.on_responder_paired(ResponderPairing{"192.0.2.20", std::string(64, 'e'), {}, {}, {}});

  EXPECT_NE(engine(), engine_before);
  remember_engine();
  EXPECT_TRUE(engine_admits(std::string(64, 'c')));
  EXPECT_NE(beacon_address(), beacon_before);
  const Settings record = state().copy_settings();
  EXPECT_EQ(record.install_id, "install-1");
  EXPECT_NE(find(record, kPeerId), nullptr);
  EXPECT_NE(find(record, "peer-192-0-2-20"), nullptr);
  EXPECT_EQ(file_settings(), record);
  EXPECT_EQ(log_count("engine stop requested"), 1u);
}

// A page saves from a copy it read before another writer changed the
// settings: the save applies the page's change and keeps the writer's.
TEST_F(SettingsWritersTest, ASaveFromAnOlderCopyKeepsWhatOtherWritersStoredMeanwhile) {
  start();
  struct Writer {
    const char* name;
    std::function<void()> write;
    std::function<bool(const Settings&)> kept;
  };
  const Writer writers[] = {
      {"another page's save (the dwell time)",
       [this] {
         const std::string shown = page_text();
         Settings other = page_of(shown);
         other.crossing.dwell_ms = 300;
         const CommandReply reply = save_from(shown, other);
         EXPECT_EQ(reply, stored_reply());
       },
       [](const Settings& s) { return s.crossing.dwell_ms == 300; }},
      {"the canvas moved a block",
       [this] {
         const std::string shown = page_text();
         Settings other = page_of(shown);
         for (Machine& m : other.machines) {
           if (m.id == kPeerId) m.x = 777;
         }
         const CommandReply reply = save_from(shown, other);
         EXPECT_EQ(reply, stored_reply());
       },
       [](const Settings& s) { return find(s, kPeerId) != nullptr && find(s, kPeerId)->x == 777; }},
      {"a grant added a machine without a token",
       [this] { apply_grants(state().settings().mutex, state().settings().settings, "dev-x", "X", "linux", "192.0.2.40"); },
       [](const Settings& s) { return find(s, "acct-dev-x") != nullptr; }},
      {"a pairing answered by this computer",
       [this] { state().engine.on_responder_paired(ResponderPairing{"192.0.2.20", std::string(64, 'e'), {}, {}, {}}); },
       [](const Settings& s) { return find(s, "peer-192-0-2-20") != nullptr; }},
  };
  for (const Writer& w : writers) {
    {
      std::lock_guard lock(state().settings().mutex);
      state().settings().settings = base_settings();
    }
    write_settings_file(base_settings());
    const std::string shown = page_text();
    Settings page = page_of(shown);

    w.write();
    page.appearance.theme = "dark";
    const CommandReply reply = save_from(shown, page);
    ASSERT_EQ(reply, stored_reply()) << w.name;

    const Settings on_disk = file_settings();
    const Settings in_memory = state().copy_settings();
    EXPECT_EQ(on_disk, in_memory) << w.name;
    EXPECT_TRUE(w.kept(in_memory)) << w.name << ": the writer's change was lost";
    EXPECT_EQ(in_memory.appearance.theme, "dark") << w.name << ": the page's change was not applied";
  }
}

}  // namespace
}  // namespace bw::test
