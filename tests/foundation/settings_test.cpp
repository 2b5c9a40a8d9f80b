/*
 * Exercises the settings record end to end: its defaults, tolerant reading from JSON, and the
 * fixed text layout it is written in. It also covers loading from disk with its side effects:
 * making an install id, normalising and writing back at once, setting damaged files aside and
 * refusing to replace unreadable ones. Commit tests apply a change to an in-memory record under a
 * caller's mutex and merge the addresses stored on disk before saving. Other tests cover a record
 * that started from defaults and takes the file over once it can be read, and concurrent writers.
 * The SettingsTest fixture pins the display size and points the configuration folder at a
 * temporary one.
 */
#include "foundation/settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include "foundation/engine_log.h"
#include "foundation/file_io.h"
#include "foundation/local_machine.h"
#include "foundation/paths.h"
#include "support/temp_dir.h"

namespace bw {

// Failure messages show a record as the text it would be saved as.
void PrintTo(const Settings& s, std::ostream* os) { *os << json_to_text(settings_to_json(s)); }

namespace {

// Every test's provider returns this size, so defaults and normalisation expect 2560 by 1440
// whatever the real screen is.
constexpr DisplaySize kDisplay{2560, 1440};

// Every test sees the same display; the host name is whatever this host has.
// Log lines go to a configuration folder of the test's own.
class SettingsTest : public ::testing::Test {
 protected:
  // Installed before each test so local_machine_info reports kDisplay; NormalisationCases asserts
  // the width to confirm the provider is active.
  void SetUp() override {
    set_display_size_provider([] { return kDisplay; });
  }
  // Cleared so the provider does not reach later tests in the same process.
  void TearDown() override { set_display_size_provider({}); }

  // Missing log reads as empty, so a search for an expected line simply fails.
  std::string log_text() const { return read_text_file(engine_log_path()).value_or(""); }

  // Declared before config_env_ so the folder exists when its path is taken; members are destroyed
  // in reverse order, so the variable is restored before the folder goes.
  test::TempDir config_;
  test::ScopedEnv config_env_{"BRINDLEWAVE_CONFIG_DIR", (config_.path() / "config").string()};
};

// A parse failure is recorded as a test failure but still returns whatever settings_from_json
// makes of a default-constructed JsonValue, so the case's comparison also runs.
Settings from_text(std::string_view text) {
  auto value = json_parse(text);
  EXPECT_TRUE(value.has_value()) << text;
  return settings_from_json(value.value_or(JsonValue()));
}

// The "<missing>" marker makes a comparison with expected text fail visibly instead of matching an
// empty file.
std::string slurp(const std::filesystem::path& p) { return read_text_file(p).value_or("<missing>"); }

// Binary mode writes the bytes unchanged, including invalid UTF-8; the temporary stream is flushed
// and closed at the end of the statement.
void put(const std::filesystem::path& p, std::string_view text) {
  std::ofstream(p, std::ios::binary) << text;
}

// Used to prove that no temporary file, leftover or extra copy sits beside the settings file.
std::set<std::string> names_in(const std::filesystem::path& dir) {
  std::set<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

// Only the permission bits are kept, so results compare directly with octal values such as 0600.
mode_t mode_of(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

// A controlled Windows machine at 1920 by 1080 with no address, token, path or box size set.
Machine machine(std::string id, std::string name, double x, double y) {
  Machine m;
  m.id = std::move(id);
  m.name = std::move(name);
  m.os = "windows";
  m.role = "controlled";
  m.resolution = {1920, 1080};
  m.x = x;
  m.y = y;
  return m;
}

// A machine element as the file holds it, with `extra` members appended.
std::string machine_text(std::string_view id, std::string_view extra = "") {
  // extra is inserted straight before the closing brace, so it must begin with a comma.
  return std::string(R"({"id":")") + std::string(id) +
         R"(","name":"n","os":"windows","role":"controlled","resolution":[1920,1080],"x":10,"y":20)" +
         std::string(extra) + "}";
}

// What machine_text reads as.
Machine machine_read(std::string id) { return machine(std::move(id), "n", 10, 20); }

// The local machine entry takes its name from this host and its resolution from the fixture's
// display; the other values are fixed.
TEST_F(SettingsTest, DefaultsHoldEveryDocumentedValue) {
  const Settings s = default_settings();
  EXPECT_EQ(s.version, 1u);
  EXPECT_EQ(s.install_id, "");
  EXPECT_EQ(s.self_id, "mac");
  EXPECT_EQ(s.general, (GeneralSettings{true, "tray", true, true, true, false}));
  EXPECT_EQ(s.appearance, (AppearanceSettings{"system", "zh", "1.2", true}));
  EXPECT_EQ(s.crossing, (CrossingSettings{true, 100, true, false, "system", false}));
  EXPECT_EQ(s.clipboard, (ClipboardSettings{true, true, true, 1048576, 10}));
  const std::vector<HotkeyEntry> hotkeys = {
      {"switch-next", "Ctrl+Alt+→"}, {"switch-prev", "Ctrl+Alt+←"}, {"lock", "Ctrl+Alt+L"},
      {"goto-pc", "Ctrl+Alt+1"},     {"goto-mac", "Ctrl+Alt+2"},    {"goto-tp", "Ctrl+Alt+3"},
  };
  EXPECT_EQ(s.hotkeys, hotkeys);

  // Only these members are set; the rest keep Machine's own defaults, which default_settings must
  // leave untouched.
  Machine local;
  local.id = "mac";
  local.name = local_machine_info().name;
  local.os = "macos";
  local.role = "controller";
  local.resolution = {2560, 1440};
  // Exactly one machine: the local controller under self_id "mac".
  EXPECT_EQ(s.machines, std::vector<Machine>{local});
}

// Each case: a settings text and what it must read as, starting from the
// defaults.
TEST_F(SettingsTest, ReadingIsTolerant) {
  struct Case {
    const char* name;
    std::string text;
    std::function<void(Settings&)> expect;
  };
  // Expectation for a text that reads as plain defaults.
  const auto same = [](Settings&) {};
  // Machine entries need a string id, name, os and role, numeric x and y, and a resolution array
  // whose first two elements are numbers. Any other entry, including non-objects and null, is
  // skipped. A list with no usable entry keeps the default machine. A hotkey entry is usable when
  // both id and keys are strings.
  const std::vector<Case> cases = {
      {"empty object", "{}", same},
      {"top-level array", "[]", same},
      {"top-level number", "5", same},
      {"top-level null", "null", same},
      {"all known members",
       R"({"version":2,"install_id":"abc","self_id":"studio",
           "general":{"autostart":false,"close_behavior":"quit","auto_reconnect":false,"auto_update":false,
                      "discovery":false,"discoverable":true},
           "appearance":{"theme":"dark","language":"en","floatbar":"0.8","float_window":false},
           "crossing":{"enabled":false,"dwell_ms":250,"block_corners":false,"swap_cmd_win":true,
                       "wheel":"natural","locked":true},
           "clipboard":{"sync_text":false,"sync_files":false,"sync_image":false,"limit_bytes":5,
                        "history_count":3}})",
       [](Settings& s) {
         s.version = 2;
         s.install_id = "abc";
         s.self_id = "studio";
         // Values go in the order the JSON lists the general members, autostart first and
         // discoverable last.
         s.general = {false, "quit", false, false, false, true};
         s.appearance = {"dark", "en", "0.8", false};
         s.crossing = {false, 250, false, true, "natural", true};
         s.clipboard = {false, false, false, 5, 3};
       }},
      // Members of the wrong kind keep their defaults, one by one.
      {"wrong kinds at top level", R"({"version":"3","install_id":5,"self_id":true})", same},
      {"wrong kinds in general",
       R"({"general":{"autostart":"false","close_behavior":false,"auto_reconnect":0,"auto_update":null,
                      "discovery":[],"discoverable":1}})",
       same},
      {"wrong kinds in appearance",
       R"({"appearance":{"theme":null,"language":1,"floatbar":1.2,"float_window":"no"}})", same},
      {"wrong kinds in crossing",
       R"({"crossing":{"enabled":0,"dwell_ms":"200","block_corners":"yes","swap_cmd_win":1,"wheel":2,
                       "locked":{}}})",
       same},
      {"wrong kinds in clipboard",
       R"({"clipboard":{"sync_text":1,"sync_files":"x","sync_image":null,"limit_bytes":"5",
                        "history_count":true}})",
       same},
      {"sections of the wrong kind",
       R"({"general":[],"appearance":"dark","crossing":5,"clipboard":null,"hotkeys":{},"machines":"x"})", same},
      {"one section wrong, the next still read", R"({"general":true,"crossing":{"dwell_ms":7}})",
       [](Settings& s) { s.crossing.dwell_ms = 7; }},
      // Numbers drop their fraction and saturate.
      {"negative number", R"({"crossing":{"dwell_ms":-5}})", [](Settings& s) { s.crossing.dwell_ms = 0; }},
      {"huge number", R"({"crossing":{"dwell_ms":1e12}})",
       [](Settings& s) { s.crossing.dwell_ms = 4294967295u; }},
      {"fraction dropped", R"({"crossing":{"dwell_ms":99.9}})", [](Settings& s) { s.crossing.dwell_ms = 99; }},
      {"u32 max exactly", R"({"version":4294967295})", [](Settings& s) { s.version = 4294967295u; }},
      {"one above u32 max", R"({"version":4294967296})", [](Settings& s) { s.version = 4294967295u; }},
      {"infinite from the parser", R"({"clipboard":{"limit_bytes":1e400,"history_count":-1e400}})",
       [](Settings& s) {
         // 1e400 overflows to infinity in the parser; positive infinity clamps to 4294967295 and
         // negative infinity to 0.
         s.clipboard.limit_bytes = 4294967295u;
         s.clipboard.history_count = 0;
       }},
      {"tiny and negative zero", R"({"clipboard":{"limit_bytes":0.5,"history_count":-0.0}})",
       [](Settings& s) {
         // 0.5 drops its fraction to 0, and -0.0 reads as 0.
         s.clipboard.limit_bytes = 0;
         s.clipboard.history_count = 0;
       }},
      {"unknown members ignored",
       R"({"colour":"red","general":{"extra":1,"discoverable":true},"crossing":{"speed":3},"zzz":[1,2]})",
       [](Settings& s) { s.general.discoverable = true; }},
      {"first of duplicate keys wins", R"({"self_id":"a","self_id":"b"})", [](Settings& s) { s.self_id = "a"; }},
      // Hotkey lists: usable entries replace the defaults, only if there is one.
      {"empty hotkey list", R"({"hotkeys":[]})", same},
      {"no usable hotkey", R"({"hotkeys":[1,"x",{"id":"lock"},{"keys":"Ctrl+L"},{"id":1,"keys":"Ctrl+L"}]})", same},
      {"one usable one not", R"({"hotkeys":[{"id":"lock","keys":"Ctrl+L"},{"id":"lock","keys":7}]})",
       [](Settings& s) { s.hotkeys = {{"lock", "Ctrl+L"}}; }},
      {"hotkey entries are not checked further",
       R"({"hotkeys":[{"id":"nonsense","keys":"","extra":true},{"keys":"A+B","id":"goto-x"}]})",
       [](Settings& s) { s.hotkeys = {{"nonsense", ""}, {"goto-x", "A+B"}}; }},
      // Machines.
      {"empty machine list", R"({"machines":[]})", same},
      {"machine read with every member",
       R"({"machines":[{"id":"pc","name":"Desk","os":"windows","role":"controlled","resolution":[1920,1080,7],
                        "x":-192.5,"y":3,"addr":"10.0.0.2:24801","token":"t","path":"relay","w":192,"h":108,
                        "on_canvas":false,"colour":"red"}]})",
       [](Settings& s) {
         // The third resolution element and the unknown colour member are ignored; x keeps its
         // fraction as a double.
         Machine m = machine("pc", "Desk", -192.5, 3);
         m.addr = "10.0.0.2:24801";
         m.token = "t";
         m.path = "relay";
         m.w = 192;
         m.h = 108;
         m.on_canvas = false;
         s.machines = {m};
       }},
      {"required members missing or mistyped skip the machine",
       "{\"machines\":[" + machine_text("ok") + "," +
           R"({"name":"n","os":"windows","role":"controlled","resolution":[1,1],"x":0,"y":0},)"
           R"({"id":"a","os":"windows","role":"controlled","resolution":[1,1],"x":0,"y":0},)"
           R"({"id":"b","name":"n","role":"controlled","resolution":[1,1],"x":0,"y":0},)"
           R"({"id":"c","name":"n","os":"windows","resolution":[1,1],"x":0,"y":0},)"
           R"({"id":"d","name":"n","os":"windows","role":"controlled","x":0,"y":0},)"
           R"({"id":"e","name":"n","os":"windows","role":"controlled","resolution":[1],"x":0,"y":0},)"
           R"({"id":"f","name":"n","os":"windows","role":"controlled","resolution":1920,"x":0,"y":0},)"
           R"({"id":"g","name":"n","os":"windows","role":"controlled","resolution":["1",1],"x":0,"y":0},)"
           R"({"id":"h","name":"n","os":"windows","role":"controlled","resolution":[1,1],"y":0},)"
           R"({"id":"i","name":"n","os":"windows","role":"controlled","resolution":[1,1],"x":"0","y":0},)"
           R"({"id":7,"name":"n","os":"windows","role":"controlled","resolution":[1,1],"x":0,"y":0},)"
           R"("not an object",null]})",
       [](Settings& s) { s.machines = {machine_read("ok")}; }},
      {"no usable machine keeps the default list", R"({"machines":[{"id":"x"}]})", same},
      {"optional members of another kind count as absent",
       "{\"machines\":[" + machine_text("m", R"(,"addr":5,"token":null,"path":[],"w":"100","h":true)") + "]}",
       [](Settings& s) { s.machines = {machine_read("m")}; }},
      {"on_canvas false only from the Bool false",
       "{\"machines\":[" + machine_text("a", R"(,"on_canvas":"false")") + "," +
           machine_text("b", R"(,"on_canvas":0)") + "," + machine_text("c", R"(,"on_canvas":true)") + "," +
           machine_text("d", R"(,"on_canvas":false)") + "]}",
       [](Settings& s) {
         // Only a JSON false clears on_canvas; the string "false" and the number 0 leave it at its
         // default of true, like an explicit true.
         Machine d = machine_read("d");
         d.on_canvas = false;
         s.machines = {machine_read("a"), machine_read("b"), machine_read("c"), d};
       }},
      {"lone width is read", "{\"machines\":[" + machine_text("m", R"(,"w":100,"h":0)") + "]}",
       [](Settings& s) {
         // A width is read even with a zero height; writing drops it again, as with tp in
         // full_settings.
         Machine m = machine_read("m");
         m.w = 100;
         s.machines = {m};
       }},
      {"resolution saturates", R"({"machines":[{"id":"m","name":"n","os":"windows","role":"controlled",)"
                               R"("resolution":[-5,1e12],"x":10,"y":20}]})",
       [](Settings& s) {
         // Resolution elements clamp like other numbers: -5 becomes 0 and 1e12 becomes 4294967295.
         Machine m = machine_read("m");
         m.resolution = {0, 4294967295u};
         s.machines = {m};
       }},
  };
  // Each case starts from the defaults and applies only its own edits.
  for (const Case& c : cases) {
    Settings want = default_settings();
    c.expect(want);
    // PrintTo shows both records as JSON, and the case name tells which case failed.
    EXPECT_EQ(from_text(c.text), want) << c.name;
  }
}

// Non-default values throughout, with a quoted and a non-ASCII name, negative and fractional
// positions and a relay-path machine; kFullText is its exact written form.
Settings full_settings() {
  Settings s;
  s.version = 3;
  s.install_id = "0123456789abcdef";
  s.self_id = "studio";
  s.general = {false, "quit", false, false, false, true};
  s.appearance = {"dark", "en", "0.8", false};
  s.crossing = {false, 250, false, true, "natural", true};
  s.clipboard = {false, false, false, 4194304, 0};
  s.hotkeys = {{"lock", "Cmd+Shift+L"}, {"goto-studio", "Ctrl+Alt+→"}};

  Machine studio;
  studio.id = "studio";
  studio.name = "工作室 Mac";
  studio.os = "macos";
  studio.role = "controller";
  studio.resolution = {2560, 1440};

  Machine pc = machine("pc-1", "Desk \"PC\"", -192, 12.5);
  pc.addr = "pc-1";  // reached through the relay: its own id
  pc.token = "tok-secret";
  pc.path = "relay";
  pc.w = 192;
  pc.h = 108;
  pc.on_canvas = false;

  // tp reads back without its width, so tests that compare a loaded record with this one clear
  // tp.w first.
  Machine tp = machine("tp", "tp", 256, -0.25);
  tp.os = "linux";
  tp.resolution = {1366, 768};
  tp.w = 100;  // without a height: not written

  s.machines = {studio, pc, tp};
  return s;
}

// Two-space indentation, one array element per line, members in a fixed order and no trailing
// newline. Whole-valued doubles are written without a fraction. on_canvas appears for each machine
// here, addr, token and path only when set, and w and h only as a pair.
constexpr std::string_view kFullText = R"json({
  "version": 3,
  "install_id": "0123456789abcdef",
  "self_id": "studio",
  "general": {
    "autostart": false,
    "close_behavior": "quit",
    "auto_reconnect": false,
    "auto_update": false,
    "discovery": false,
    "discoverable": true
  },
  "appearance": {
    "theme": "dark",
    "language": "en",
    "floatbar": "0.8",
    "float_window": false
  },
  "crossing": {
    "enabled": false,
    "dwell_ms": 250,
    "block_corners": false,
    "swap_cmd_win": true,
    "wheel": "natural",
    "locked": true
  },
  "clipboard": {
    "sync_text": false,
    "sync_files": false,
    "sync_image": false,
    "limit_bytes": 4194304,
    "history_count": 0
  },
  "hotkeys": [
    {
      "id": "lock",
      "keys": "Cmd+Shift+L"
    },
    {
      "id": "goto-studio",
      "keys": "Ctrl+Alt+→"
    }
  ],
  "machines": [
    {
      "id": "studio",
      "name": "工作室 Mac",
      "os": "macos",
      "role": "controller",
      "resolution": [
        2560,
        1440
      ],
      "x": 0,
      "y": 0,
      "on_canvas": true
    },
    {
      "id": "pc-1",
      "name": "Desk \"PC\"",
      "os": "windows",
      "role": "controlled",
      "resolution": [
        1920,
        1080
      ],
      "x": -192,
      "y": 12.5,
      "addr": "pc-1",
      "token": "tok-secret",
      "path": "relay",
      "w": 192,
      "h": 108,
      "on_canvas": false
    },
    {
      "id": "tp",
      "name": "tp",
      "os": "linux",
      "role": "controlled",
      "resolution": [
        1366,
        768
      ],
      "x": 256,
      "y": -0.25,
      "on_canvas": true
    }
  ]
})json";

TEST_F(SettingsTest, WritesTheFixedLayoutAndKeyOrder) {
  // The member order comes from the writer, not from the order the record was built in.
  EXPECT_EQ(json_to_text(settings_to_json(full_settings())), kFullText);
}

TEST_F(SettingsTest, SavedFileHoldsExactlyTheWrittenText) {
  test::TempDir dir;
  // Save must leave the exact text and no temporary file beside it.
  ASSERT_TRUE(write_settings(dir / "settings.json", full_settings()));
  EXPECT_EQ(slurp(dir / "settings.json"), kFullText);
  EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"settings.json"});
}

TEST_F(SettingsTest, LoadSaveLoadKeepsTheText) {
  test::TempDir dir;
  put(dir / "settings.json", kFullText);
  // The file has an install id and needs no normalisation, so loading has nothing to write back.
  const LoadedSettings first = load_settings(dir / "settings.json");
  EXPECT_FALSE(first.present_but_unreadable);
  EXPECT_EQ(slurp(dir / "settings.json"), kFullText) << "nothing to normalise: loading must not rewrite";

  // Loaded record writes back as the same text, and loading that copy gives an equal record.
  ASSERT_TRUE(write_settings(dir / "again.json", first.settings));
  EXPECT_EQ(slurp(dir / "again.json"), kFullText);
  EXPECT_EQ(load_settings(dir / "again.json").settings, first.settings);
}

// Unknown members are dropped and odd numbers settle on the first save, after which load and save
// repeat the same text.
TEST_F(SettingsTest, UnknownKeysAndOddNumbersSettleAfterOneSave) {
  test::TempDir dir;
  const std::string odd = R"({"install_id":"x","self_id":"s","unknown":{"deep":[1]},
    "crossing":{"dwell_ms":99.9,"speed":2},"clipboard":{"limit_bytes":-1},
    "machines":[{"id":"s","name":"host","os":"macos","role":"controller","resolution":[1.5,2e10,3],
                 "x":1e-7,"y":-1e400,"w":5,"h":0,"extra":null}]})";
  put(dir / "a.json", odd);
  // Traced: dwell_ms 99.9 becomes 99, limit_bytes -1 becomes 0, resolution [1.5,2e10,3] becomes
  // {1, 4294967295}, y -1e400 stays negative infinity, and w 5 with h 0 is not written.
  ASSERT_TRUE(write_settings(dir / "b.json", load_settings(dir / "a.json").settings));
  const std::string once = slurp(dir / "b.json");
  EXPECT_EQ(once.find("unknown"), std::string::npos);
  EXPECT_EQ(once.find("speed"), std::string::npos);
  EXPECT_EQ(once.find("extra"), std::string::npos);
  EXPECT_NE(once.find("\"dwell_ms\": 99,"), std::string::npos) << once;
  EXPECT_NE(once.find("\"limit_bytes\": 0,"), std::string::npos) << once;
  const Settings reread = load_settings(dir / "b.json").settings;
  ASSERT_EQ(reread.machines.size(), 1u) << "an infinite position must not lose the machine";
  EXPECT_EQ(reread.machines[0].resolution, (Resolution{1, 4294967295u}));
  // Infinite position must be written in a form that reads back as infinite; its exact spelling is
  // not checked.
  EXPECT_TRUE(std::isinf(reread.machines[0].y));

  // Second round trip must match the first byte for byte.
  ASSERT_TRUE(write_settings(dir / "c.json", load_settings(dir / "b.json").settings));
  EXPECT_EQ(slurp(dir / "c.json"), once);
}

// The folder is missing too; loading creates neither it nor a file.
TEST_F(SettingsTest, LoadingWithoutAFileGivesDefaultsAndWritesNothing) {
  test::TempDir dir;
  const LoadedSettings loaded = load_settings(dir / "conf" / "settings.json");
  EXPECT_FALSE(loaded.present_but_unreadable);
  Settings want = default_settings();
  // The install id is random, so it is copied before comparing.
  want.install_id = loaded.settings.install_id;
  EXPECT_EQ(loaded.settings, want);
  EXPECT_TRUE(names_in(dir.path()).empty());
}

// No file is written, so each load makes its own id.
TEST_F(SettingsTest, MakesA16HexDigitInstallIdPerLoad) {
  test::TempDir dir;
  const std::string a = load_settings(dir / "settings.json").settings.install_id;
  const std::string b = load_settings(dir / "settings.json").settings.install_id;
  for (const std::string& id : {a, b}) {
    ASSERT_EQ(id.size(), 16u) << id;
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
  }
  // Ids differ between loads, showing nothing is cached or reused.
  EXPECT_NE(a, b);
}

// Seconds since the epoch, used to bracket the timestamp in the set-aside file's name.
std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A file that is there but does not parse is renamed, unchanged, to
// "settings.json.damaged-<unix seconds>" and logged; loading starts from the
// defaults and a save then writes a fresh file beside the kept copy, so the
// pair tokens it may still hold are never overwritten.
TEST_F(SettingsTest, DamagedFileIsSetAsideUnchangedAndLogged) {
  struct Case {
    const char* name;
    std::string content;
  };
  // Each is a file that exists but does not parse: cut-off JSON, no bytes, text after the value,
  // and bytes that are not UTF-8.
  const Case cases[] = {
      {"not JSON", "{\"machines\": [ {\"token\": \"keep-me\""},
      {"empty", ""},
      {"trailing garbage", "{} x"},
      {"invalid UTF-8", "{\"self_id\": \"\xff\xfe\"}"},
  };
  for (const Case& c : cases) {
    test::TempDir dir;
    const auto path = dir / "settings.json";
    put(path, c.content);
    ::chmod(path.c_str(), 0640);
    const std::int64_t before = unix_now();
    const LoadedSettings loaded = load_settings(path);
    const std::int64_t after = unix_now();
    // A damaged file is not reported as unreadable; that flag is only for a path that cannot be
    // read.
    EXPECT_FALSE(loaded.present_but_unreadable) << c.name;
    Settings want = default_settings();
    want.install_id = loaded.settings.install_id;
    EXPECT_EQ(loaded.settings, want) << c.name;
    EXPECT_EQ(loaded.settings.install_id.size(), 16u) << c.name;

    const std::set<std::string> names = names_in(dir.path());
    // Only the set-aside copy remains: loading does not write a fresh file.
    ASSERT_EQ(names.size(), 1u) << c.name;
    const std::string aside = *names.begin();
    ASSERT_TRUE(aside.starts_with("settings.json.damaged-")) << c.name << ": " << aside;
    // The digits after the prefix must fall between the clock readings taken around the load.
    const std::int64_t secs = std::stoll(aside.substr(std::string("settings.json.damaged-").size()));
    EXPECT_GE(secs, before) << c.name;
    EXPECT_LE(secs, after) << c.name;
    EXPECT_EQ(slurp(dir / aside), c.content) << c.name;
    EXPECT_EQ(mode_of(dir / aside), 0640u) << c.name;
    EXPECT_NE(log_text().find("set aside as " + aside), std::string::npos) << c.name << ": " << log_text();

    // Save writes a new file and leaves the copy, with its possible pair tokens, untouched.
    ASSERT_TRUE(write_settings(path, loaded.settings)) << c.name;
    EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"settings.json", aside})) << c.name;
    EXPECT_EQ(slurp(dir / aside), c.content) << c.name;
  }
}

// A save that finds a damaged file sets it aside too; two in the same second
// keep both copies.
TEST_F(SettingsTest, EveryDamagedFileKeepsACopyOfItsOwn) {
  test::TempDir dir;
  const auto path = dir / "settings.json";
  // Each save finds damaged text at the path and moves it aside before writing.
  put(path, "first {");
  ASSERT_TRUE(write_settings(path, full_settings()));
  put(path, "second {");
  ASSERT_TRUE(write_settings(path, full_settings()));
  EXPECT_EQ(slurp(path), kFullText);
  std::set<std::string> kept;
  for (const std::string& name : names_in(dir.path())) {
    if (name != "settings.json") kept.insert(slurp(dir / name));
  }
  // Copies are compared by content, since their names are not fixed when two fall in one second.
  EXPECT_EQ(kept, (std::set<std::string>{"first {", "second {"}));
}

// A file that cannot be read at all is never replaced: loading reports it
// and starts from the defaults, and every save refuses with a log line until
// it can be read again.
TEST_F(SettingsTest, UnreadableFileIsNeverReplaced) {
  // Two paths that exist but cannot be read as a file: a folder, and a symlink that points at
  // itself.
  const std::function<void(const std::filesystem::path&)> makers[] = {
      [](const std::filesystem::path& p) { std::filesystem::create_directory(p); },
      [](const std::filesystem::path& p) { std::filesystem::create_symlink(p.filename(), p); },  // a loop
  };
  for (const auto& make : makers) {
    test::TempDir dir;
    const auto path = dir / "settings.json";
    make(path);
    // Taken without following the link, so the check after the save shows the path itself was not
    // replaced.
    const auto type = std::filesystem::symlink_status(path).type();
    const LoadedSettings loaded = load_settings(path);
    EXPECT_TRUE(loaded.present_but_unreadable) << path;
    Settings want = default_settings();
    want.install_id = loaded.settings.install_id;
    EXPECT_EQ(loaded.settings, want);

    // The refusal carries a non-empty message, leaves the path's type unchanged and creates
    // nothing beside it.
    const auto saved = write_settings(path, full_settings());
    ASSERT_FALSE(saved);
    EXPECT_FALSE(saved.error().text.empty());
    EXPECT_EQ(std::filesystem::symlink_status(path).type(), type);
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"settings.json"});
    EXPECT_NE(log_text().find("settings save refused"), std::string::npos) << log_text();
  }
}

// A record held in memory (the shell's) takes over the addresses stored on
// disk before its change is saved; a change that stores nothing writes
// nothing; a refused save keeps the change only when asked to.
TEST_F(SettingsTest, CommitMergesTheStoredAddressesIntoTheRecord) {
  test::TempDir dir;
  const auto path = dir / "settings.json";
  Settings record = full_settings();
  // Cleared so the record equals what loading the file returns.
  record.machines[2].w = 0;
  Machine peer = machine("peer-1", "Desk", 0, 0);
  peer.addr = "10.0.0.5:24801";
  peer.token = "tok";
  record.machines.push_back(peer);
  // File gets a different address for peer-1 than the record, as if another writer had changed it
  // after the record was made.
  Settings healed = record;
  healed.machines.back().addr = "10.0.0.9:24801";
  ASSERT_TRUE(write_settings(path, healed));
  std::mutex mutex;

  const auto add = [](std::string id) {
    return [id](Settings& next) {
      Machine m = machine(id, "New", 1, 1);
      m.token = "t-" + id;
      upsert_machine(next, m);
      return true;
    };
  };
  // Commit applies the change, takes over peer-1's stored address and writes; record and file then
  // both equal the file's state plus the new machine.
  ASSERT_TRUE(commit_settings(mutex, record, add("a"), OnFailedSave::KeepRecord, path));
  Settings want = healed;
  // Same change applied again to build the expected record.
  add("a")(want);
  EXPECT_EQ(record, want);
  EXPECT_EQ(load_settings(path).settings, want);

  // Nothing to store: the file stays as it is.
  const std::string text = slurp(path);
  // A change returning false has nothing to store, so the file is not rewritten.
  ASSERT_TRUE(commit_settings(mutex, record, [](Settings&) { return false; }, OnFailedSave::KeepRecord, path));
  EXPECT_EQ(slurp(path), text);

  // A machine re-paired with a new token keeps its own new address.
  Settings repaired = want;
  repaired.machines.back().token = "t-a2";
  repaired.machines.back().addr = "10.0.0.7:24801";
  Settings stale = want;
  stale.machines.back().addr = "10.0.0.8:24801";
  // Traced: repaired has token t-a2 and address .7, the stored copy token t-a and address .8; the
  // result keeps .7.
  absorb_stored_addresses(repaired, stale);
  EXPECT_EQ(repaired.machines.back().addr, "10.0.0.7:24801");

  // The file can no longer be read: the save is refused.
  std::filesystem::remove(path);
  // A folder at the path makes the file unreadable, so saves are refused from here on.
  std::filesystem::create_directory(path);
  const Settings before = record;
  // KeepRecord leaves the record exactly as before the refused change.
  EXPECT_FALSE(commit_settings(mutex, record, add("b"), OnFailedSave::KeepRecord, path));
  EXPECT_EQ(record, before);
  // KeepChange keeps machine c in memory although nothing is written.
  EXPECT_FALSE(commit_settings(mutex, record, add("c"), OnFailedSave::KeepChange, path));
  Settings kept = before;
  add("c")(kept);
  EXPECT_EQ(record, kept);
  EXPECT_TRUE(std::filesystem::is_directory(path));
}

// A record that started from the defaults because the file could not be
// read. While it cannot be, saves are refused and a reader is told why,
// without a log line per read. Once it can be, the first commit or the first
// reader takes it over: the owner's rule merges the record into what the
// file holds as loading gives it (the record's install id when the file has
// none, a relay-path machine's address its id), the rules of a load run on
// the result too, the result is written, and the one who noted the record is
// told, once. A commit that itself stores nothing still writes the result,
// or what this run stored meanwhile would live in memory only.
TEST_F(SettingsTest, ARecordNotReadFromTheFileTakesItOverOnceReadable) {
  enum class By { Commit, CommitStoringNothing, Reader };
  // Three ways to take over: a commit that stores a change, a commit whose change stores nothing,
  // and a reader.
  for (const By by : {By::Commit, By::CommitStoringNothing, By::Reader}) {
    const bool by_reader = by == By::Reader;
    SCOPED_TRACE(by == By::Commit ? "taken over by a commit"
                 : by_reader      ? "taken over by a reader"
                                  : "taken over by a commit that stores nothing");
    test::TempDir dir;
    const auto path = dir / "settings.json";
    // A folder at the path makes loading report the file as present but unreadable.
    std::filesystem::create_directory(path);
    LoadedSettings loaded = load_settings(path);
    ASSERT_TRUE(loaded.present_but_unreadable);
    int taken_over = 0;
    std::vector<Settings> adopted_from;
    // The owner's rule here: every machine the record gained is appended.
    note_record_not_read(
        path,
        [&](Settings& record, Settings stored) {
          // Keeps what the stored side looked like when handed to the rule, to check it was
          // processed as loading would.
          adopted_from.push_back(stored);
          for (const Machine& m : record.machines) {
            // Each record machine other than the self machine is appended to the stored list, so
            // the stored self entry is the one kept.
            if (m.id != record.self_id) stored.machines.push_back(m);
          }
          record = std::move(stored);
        },
        [&taken_over] { ++taken_over; });
    Settings record = loaded.settings;
    std::mutex mutex;

    // Stored while the file cannot be read: kept in memory only. A machine
    // reached through the relay that carries a LAN address.
    Machine late = machine("late", "Laptop", 5, 5);
    late.token = "t-late";
    late.path = "relay";
    late.addr = "10.0.0.5:24801";
    // Refused because the path is still a folder; KeepChange keeps late in the record anyway.
    ASSERT_FALSE(commit_settings(mutex, record, [&late](Settings& next) {
      upsert_machine(next, late);
      return true;
    }, OnFailedSave::KeepChange, path));
    const Settings unread = record;
    const std::string log_before = log_text();
    // Trying while still unreadable returns the reason, logs nothing, leaves the record as it was
    // and does not call the rule.
    const Status told = take_over_when_readable(mutex, record, path);
    ASSERT_FALSE(told);
    EXPECT_NE(told.error().text.find("os error"), std::string::npos) << told.error().text;
    EXPECT_EQ(log_text(), log_before);
    EXPECT_EQ(record, unread);
    EXPECT_TRUE(adopted_from.empty());

    // The file comes back without an install id, its relay-path machine
    // holding a LAN address (an earlier version stored one).
    Settings stored = full_settings();
    // No install id in the file, so the taken-over result must carry the record's.
    stored.install_id.clear();
    stored.machines[1].addr = "192.168.1.21:24801";
    stored.machines[2].w = 0;  // as it reads back
    std::filesystem::remove(path);
    ASSERT_TRUE(write_settings(path, stored));
    if (by_reader) {
      // A reader and a commit must each trigger the take-over, and only once.
      ASSERT_TRUE(take_over_when_readable(mutex, record, path));
    } else {
      const bool stores = by == By::Commit;
      ASSERT_TRUE(commit_settings(mutex, record, [stores](Settings& next) {
        next.appearance.theme = "light";
        // Returning false discards the edit to next, so only the Commit case expects the light
        // theme in the result.
        return stores;
      }, OnFailedSave::KeepRecord, path));
    }
    EXPECT_EQ(taken_over, 1);
    Settings as_loaded = stored;
    as_loaded.install_id = unread.install_id;
    // Load rules ran on the stored side: pc-1 goes through the relay, so its LAN address becomes
    // its id.
    as_loaded.machines[1].addr = "pc-1";
    ASSERT_EQ(adopted_from.size(), 1u);
    EXPECT_EQ(adopted_from[0], as_loaded);
    Settings want = as_loaded;
    // late is on the relay path too, so its stored address becomes its id rather than the LAN
    // address it was committed with.
    late.addr = "late";
    want.machines.push_back(late);
    if (by == By::Commit) want.appearance.theme = "light";
    EXPECT_EQ(record, want);
    // The merged result was written, not only kept in memory.
    EXPECT_EQ(load_settings(path).settings, want);
    EXPECT_NE(log_text().find("can be read again"), std::string::npos) << log_text();

    // Only once: a reader finds nothing to take over and writes nothing, and
    // the next commit merges as usual.
    const std::string text = slurp(path);
    // Once taken over, a reader has nothing left to do and the file keeps its exact text.
    ASSERT_TRUE(take_over_when_readable(mutex, record, path));
    EXPECT_EQ(slurp(path), text);
    Settings later = want;
    // Another writer changes pc-1's address on disk; the next commit merges it in without calling
    // the rule again.
    later.machines[1].addr = "10.0.0.42:24801";
    ASSERT_TRUE(write_settings(path, later));
    ASSERT_TRUE(commit_settings(mutex, record, [](Settings& next) {
      next.appearance.theme = "system";
      return true;
    }, OnFailedSave::KeepRecord, path));
    later.appearance.theme = "system";
    EXPECT_EQ(record, later);
    EXPECT_EQ(taken_over, 1);
    EXPECT_EQ(adopted_from.size(), 1u);
  }
}

// A file unreadable at start that comes back damaged holds nothing to take
// over: the first reader sets it aside and writes the record, which has then
// taken the file over.
TEST_F(SettingsTest, ARecordNotReadReplacesAFileThatComesBackDamaged) {
  test::TempDir dir;
  const auto path = dir / "settings.json";
  std::filesystem::create_directory(path);
  LoadedSettings loaded = load_settings(path);
  ASSERT_TRUE(loaded.present_but_unreadable);
  int taken_over = 0;
  // The rule must not run: a damaged file holds nothing to adopt.
  note_record_not_read(path, [](Settings&, Settings) { ADD_FAILURE() << "nothing to adopt"; },
                       [&taken_over] { ++taken_over; });
  Settings record = loaded.settings;
  std::mutex mutex;
  std::filesystem::remove(path);
  put(path, "{ damaged");
  // The reader sets the damaged text aside, writes the record and counts as the one take-over.
  ASSERT_TRUE(take_over_when_readable(mutex, record, path));
  EXPECT_EQ(taken_over, 1);
  // The written file reads back as the defaults-based record, install id included.
  EXPECT_EQ(load_settings(path).settings, loaded.settings);
  EXPECT_EQ(std::count_if(std::filesystem::directory_iterator(dir.path()), {}, [](const auto& e) {
              return e.path().filename().string().starts_with("settings.json.damaged-");
            }),
            1);
}

// A writer without a record changes only a file that parses.
TEST_F(SettingsTest, UpdateStoredChangesOnlyAParsedFile) {
  test::TempDir dir;
  const auto path = dir / "settings.json";
  int calls = 0;
  const auto heal = [&calls](Settings& s) {
    ++calls;
    s.machines[0].addr = "10.0.0.9:24801";
    return true;
  };
  // With no file, nothing is written and false is returned.
  EXPECT_EQ(update_stored_settings(path, heal), false);
  EXPECT_TRUE(names_in(dir.path()).empty());

  put(path, "{ damaged");
  // Damaged text is left alone and the change is never called.
  EXPECT_EQ(update_stored_settings(path, heal), false);
  EXPECT_EQ(slurp(path), "{ damaged");
  EXPECT_EQ(calls, 0);

  // Written just as stored: no install_id is made, nothing is normalised.
  Settings stored = full_settings();
  // Cleared so the expected text matches what parsing the file and writing it again gives.
  stored.machines[2].w = 0;
  stored.install_id.clear();
  ASSERT_TRUE(write_settings(path, stored));
  EXPECT_EQ(update_stored_settings(path, heal), true);
  stored.machines[0].addr = "10.0.0.9:24801";
  EXPECT_EQ(slurp(path), json_to_text(settings_to_json(stored)));
  const std::string text = slurp(path);
  // A change returning false writes nothing.
  EXPECT_EQ(update_stored_settings(path, [](Settings&) { return false; }), false);
  EXPECT_EQ(slurp(path), text);
}

// A record writer (a pairing) and a writer of the stored file (an address
// heal) run at the same time many times: every pairing and the last heal are
// in the file at the end.
TEST_F(SettingsTest, RecordAndStoredWritersKeepEachOthersChanges) {
  test::TempDir dir;
  const auto path = dir / "settings.json";
  constexpr int kRounds = 100;
  Settings record = default_settings();
  record.install_id = "1122334455667788";
  Machine peer = machine("peer-1", "Desk", 0, 0);
  peer.addr = "10.0.0.5:24801";
  peer.token = "tok";
  record.machines.push_back(peer);
  ASSERT_TRUE(write_settings(path, record));
  std::mutex mutex;

  // Each commit runs under the shared mutex and adds a machine of its own.
  std::thread pairing([&] {
    for (int i = 0; i < kRounds; ++i) {
      const auto saved = commit_settings(mutex, record, [i](Settings& next) {
        Machine m = machine("p" + std::to_string(i), "Paired", i, 0);
        m.token = "t" + std::to_string(i);
        upsert_machine(next, m);
        return true;
      }, OnFailedSave::KeepChange, path);
      EXPECT_TRUE(saved);
    }
  });
  // These rewrites go straight to the file, without the record's mutex, setting peer-1's address
  // to the round's value.
  std::thread heal([&] {
    for (int i = 0; i < kRounds; ++i) {
      const auto healed = update_stored_settings(path, [i](Settings& stored) {
        for (Machine& m : stored.machines) {
          if (m.id == "peer-1") m.addr = "10.0.1." + std::to_string(i) + ":24801";
        }
        return true;
      });
      EXPECT_EQ(healed, true);
    }
  });
  pairing.join();
  heal.join();

  // Every pairing survived and peer-1 holds the last heal, so neither writer replaced the file
  // with content missing the other's changes.
  const Settings on_disk = load_settings(path).settings;
  for (int i = 0; i < kRounds; ++i) {
    const std::string id = "p" + std::to_string(i);
    EXPECT_TRUE(std::any_of(on_disk.machines.begin(), on_disk.machines.end(),
                            [&](const Machine& m) { return m.id == id; }))
        << id << " was dropped";
  }
  const auto stored_peer = std::find_if(on_disk.machines.begin(), on_disk.machines.end(),
                                        [](const Machine& m) { return m.id == "peer-1"; });
  ASSERT_NE(stored_peer, on_disk.machines.end());
  EXPECT_EQ(stored_peer->addr, "10.0.1." + std::to_string(kRounds - 1) + ":24801");
}

TEST_F(SettingsTest, FileWithoutInstallIdIsRewrittenAtOnceKeepingItsKeys) {
  test::TempDir dir;
  Settings stored = full_settings();
  stored.install_id.clear();
  stored.machines[2].w = 0;  // the lone width is not saved, so it would not read back
  put(dir / "settings.json", json_to_text(settings_to_json(stored)));

  const LoadedSettings loaded = load_settings(dir / "settings.json");
  EXPECT_FALSE(loaded.present_but_unreadable);
  Settings want = stored;
  want.install_id = loaded.settings.install_id;
  EXPECT_EQ(loaded.settings, want);
  EXPECT_EQ(loaded.settings.install_id.size(), 16u);
  // Seeing the same id again shows the load wrote it to the file.
  EXPECT_EQ(load_settings(dir / "settings.json").settings.install_id, loaded.settings.install_id)
      << "the id made by loading was saved";
  // The file was written with default permissions; 0600 shows loading rewrote it.
  EXPECT_EQ(mode_of(dir / "settings.json"), 0600u);
}

TEST_F(SettingsTest, LoadingWritesNothingWhenNothingChanged) {
  test::TempDir dir;
  // A compact text: any rewrite would change its layout.
  const std::string compact =
      R"({"install_id":"1122334455667788","self_id":"me","machines":[{"id":"me","name":"Studio","os":"macos",)"
      R"("role":"controller","resolution":[1,1],"x":0,"y":0}]})";
  put(dir / "settings.json", compact);
  // The text has an install id and a self machine that needs nothing, so loading must leave it
  // alone.
  load_settings(dir / "settings.json");
  EXPECT_EQ(slurp(dir / "settings.json"), compact);
}

TEST_F(SettingsTest, LoadingNormalisesAndSavesTheMachineList) {
  test::TempDir dir;
  const std::string text = R"({"install_id":"1122334455667788","self_id":"me","machines":[)"
                           R"({"id":"me","name":"Studio","os":"macos","role":"controller","resolution":[1,1],"x":0,"y":0},)"
                           R"({"id":"s1","name":"示例电脑","os":"windows","role":"controlled","resolution":[1,1],"x":1,"y":0}]})";
  put(dir / "settings.json", text);
  // The sample-named machine has neither token nor address, so it is dropped and the shorter list
  // written at once.
  const LoadedSettings loaded = load_settings(dir / "settings.json");
  ASSERT_EQ(loaded.settings.machines.size(), 1u);
  EXPECT_EQ(loaded.settings.machines[0].id, "me");
  EXPECT_EQ(slurp(dir / "settings.json"), json_to_text(settings_to_json(loaded.settings)));
}

TEST_F(SettingsTest, NormalisationCases) {
  const LocalMachineInfo info = local_machine_info();
  // Confirms the fixture's display provider is in effect.
  ASSERT_EQ(info.width, 2560u);

  Machine self = machine("me", "Studio", 0, 0);
  self.os = "macos";
  self.role = "controller";

  // A self entry with the placeholder name gets this host's name, os and display size; its id,
  // role and position stay.
  Machine placeholder = self;
  placeholder.name = "DESKTOP-PC";
  placeholder.os = "windows";
  placeholder.resolution = {800, 600};

  Machine described = placeholder;  // after normalisation
  described.name = info.name;
  described.os = "macos";
  described.resolution = {2560, 1440};

  Machine sample = machine("s1", "示例电脑", 100, 0);
  Machine sample2 = machine("s2", "示例笔记本", 300, 0);
  Machine sample_paired = sample;
  sample_paired.token = "t";
  Machine sample_addressed = sample2;
  sample_addressed.addr = "10.0.0.9:24801";
  Machine peer = machine("pc", "Desk", 256, 0);

  // Appended when no entry has self_id: the host name, macos, controller and the display size, at
  // the default position.
  Machine appended;
  appended.id = "me";
  appended.name = info.name;
  appended.os = "macos";
  appended.role = "controller";
  appended.resolution = {2560, 1440};

  // A self entry with a sample name is kept rather than dropped, and described like a placeholder.
  Machine sample_self = placeholder;
  sample_self.name = "示例笔记本";

  struct Case {
    const char* name;
    std::vector<Machine> before;
    std::vector<Machine> after;
    bool changed;
  };
  const Case cases[] = {
      {"nothing to do", {self, peer}, {self, peer}, false},
      {"unpaired samples dropped", {sample, self, sample2, peer}, {self, peer}, true},
      {"paired or addressed samples kept", {self, sample_paired, sample_addressed},
       {self, sample_paired, sample_addressed}, false},
      {"missing local machine appended", {peer}, {peer, appended}, true},
      {"empty list", {}, {appended}, true},
      {"placeholder local machine described", {placeholder, peer}, {described, peer}, true},
      {"sample-named local machine is kept and described", {sample_self}, {described}, true},
      {"placeholder already matching", {described}, {described}, false},
  };
  for (const Case& c : cases) {
    Settings s;
    s.self_id = "me";
    s.machines = c.before;
    // The result tells whether the list changed, so a load knows whether to write back.
    const bool changed = normalize_machines(s);
    EXPECT_EQ(s.machines, c.after) << c.name;
    EXPECT_EQ(changed, c.changed) << c.name;
  }
}

TEST_F(SettingsTest, PlaceholderKeepsItsSizeWhenTheDisplayIsUnknown) {
  // No size known: the placeholder keeps the 1920 by 1080 it had.
  set_display_size_provider({});
  Settings s;
  s.self_id = "me";
  Machine m = machine("me", "DESKTOP-PC", 0, 0);
  s.machines = {m};
  EXPECT_TRUE(normalize_machines(s));
  EXPECT_EQ(s.machines[0].name, local_machine_info().name);
  EXPECT_EQ(s.machines[0].os, "macos");
  // Name and os are still replaced; only the size is left.
  EXPECT_EQ(s.machines[0].resolution, (Resolution{1920, 1080}));
}

TEST_F(SettingsTest, FindUpsertAndKeepPaired) {
  Settings s;
  s.self_id = "me";
  // With no machines there is no self entry.
  EXPECT_EQ(find_self_machine(s), nullptr);
  Machine a = machine("a", "A", 0, 0);
  Machine me = machine("me", "Me", 1, 0);
  Machine me_again = machine("me", "Second", 2, 0);
  s.machines = {a, me, me_again};
  ASSERT_NE(find_self_machine(s), nullptr);
  // Two entries share self_id, and the first one is returned.
  EXPECT_EQ(find_self_machine(s)->name, "Me");

  Machine a2 = machine("a", "A2", 5, 5);
  a2.token = "tok";
  // A known id is replaced in place; a new id is appended at the end.
  upsert_machine(s, a2);
  Machine b = machine("b", "B", 9, 9);
  upsert_machine(s, b);
  EXPECT_EQ(s.machines, (std::vector<Machine>{a2, me, me_again, b}));

  // The page saves an older list: paired machines it lacks come back.
  Machine p1 = machine("p1", "P1", 0, 0);
  p1.token = "t1";
  Machine p2 = machine("p2", "P2", 0, 0);
  p2.token = "t2";
  Machine p2_new = p2;
  p2_new.name = "renamed";
  Machine unpaired = machine("u", "U", 0, 0);
  Machine old_self = machine("me", "Old", 0, 0);
  old_self.token = "self-token";
  Settings next;
  next.self_id = "me";
  next.machines = {me, p2_new};
  // Paired machines missing from next come back once each, in the old order. The self entry and
  // unpaired ones are not restored, and p2 keeps next's renamed version.
  keep_paired_machines({old_self, p1, unpaired, p2, p1}, next);
  EXPECT_EQ(next.machines, (std::vector<Machine>{me, p2_new, p1}));
}

TEST_F(SettingsTest, SavingCreatesAnOwnerOnlyFolderAndFile) {
  test::TempDir dir;
  ::umask(0);  // what the process mask would allow must not matter
  // Missing parent folders are created; the one holding the file must end up 0700.
  const auto path = dir / "deep" / "conf" / "settings.json";
  ASSERT_TRUE(write_settings(path, full_settings()));
  EXPECT_EQ(mode_of(dir / "deep" / "conf"), 0700u);
  EXPECT_EQ(mode_of(path), 0600u);

  // An existing, wider file is replaced by an owner-only one.
  ::chmod(path.c_str(), 0644);
  ASSERT_TRUE(write_settings(path, default_settings()));
  EXPECT_EQ(mode_of(path), 0600u);
  // The replace leaves no temporary file in the folder.
  EXPECT_EQ(names_in(dir / "deep" / "conf"), std::set<std::string>{"settings.json"});
  ::umask(022);
}

TEST_F(SettingsTest, SaveFailuresAreReportedAndLeaveNoTemporaryFile) {
  test::TempDir dir;
  put(dir / "file", "x");
  // A regular file where a parent folder is needed makes the save fail.
  EXPECT_FALSE(write_settings(dir / "file" / "settings.json", default_settings()));

  // A folder where the file belongs.
  std::filesystem::create_directories(dir / "busy" / "settings.json" / "inside");
  // A non-empty folder at the path cannot be replaced, so the save fails with a message and leaves
  // nothing else in the parent.
  const auto st = write_settings(dir / "busy" / "settings.json", default_settings());
  ASSERT_FALSE(st);
  EXPECT_FALSE(st.error().text.empty());
  EXPECT_EQ(names_in(dir / "busy"), std::set<std::string>{"settings.json"});
}

TEST_F(SettingsTest, PersistAndReloadUseTheConfigurationDirectory) {
  test::TempDir dir;
  test::ScopedEnv env("BRINDLEWAVE_CONFIG_DIR", (dir / "Brindlewave").string());
  // The path comes from the environment variable, with settings.json appended.
  EXPECT_EQ(settings_path(), dir / "Brindlewave" / "settings.json");
  ASSERT_TRUE(persist_settings(full_settings()));
  EXPECT_EQ(mode_of(dir / "Brindlewave"), 0700u);
  // reload_settings reads the same path persist_settings wrote.
  const LoadedSettings loaded = reload_settings();
  EXPECT_FALSE(loaded.present_but_unreadable);
  // Compared as text, because tp's lone width does not read back.
  EXPECT_EQ(json_to_text(settings_to_json(loaded.settings)), kFullText);
}

// Several threads save different records to one file at once while another
// keeps reading it: every read and the final file parse to one of the saved
// texts, and no temporary file is left.
TEST_F(SettingsTest, ConcurrentSavesNeverLeaveAPartialOrForeignFile) {
  test::TempDir dir;
  const auto path = dir / "settings.json";
  constexpr int kThreads = 8;
  constexpr int kRounds = 25;

  std::vector<std::string> texts;
  std::vector<Settings> records;
  for (int t = 0; t < kThreads; ++t) {
    Settings s = full_settings();
    s.machines[2].w = 0;  // so that each record reads back equal to itself
    // Distinct self_id and dwell_ms make each writer's text unique.
    s.self_id = "writer-" + std::to_string(t);
    s.crossing.dwell_ms = static_cast<std::uint32_t>(t);
    // Different lengths, so a torn or mixed file cannot look whole.
    for (int i = 0; i <= t * 7; ++i) s.machines.push_back(machine("m" + std::to_string(i), "n", i * 300.0, 0));
    texts.push_back(json_to_text(settings_to_json(s)));
    records.push_back(std::move(s));
  }
  // The only texts a reader may ever see.
  const std::set<std::string> allowed(texts.begin(), texts.end());
  ASSERT_TRUE(write_settings(path, records[0]));

  std::atomic<bool> done{false};
  std::atomic<int> failures{0};
  std::atomic<int> bad_reads{0};
  std::thread reader([&] {
    while (!done.load()) {
      Result<std::string> text = read_text_file(path);
      // A failed read, a text no writer wrote or one that does not parse counts as bad, so each
      // save must replace the whole file in one step.
      if (!text || !allowed.contains(*text) || !json_parse(*text)) ++bad_reads;
    }
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      for (int r = 0; r < kRounds; ++r) {
        if (!write_settings(path, records[t])) ++failures;
      }
    });
  }
  for (std::thread& w : writers) w.join();
  // Set only after all writers finish, so the reader overlaps every save.
  done = true;
  reader.join();

  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(bad_reads.load(), 0);
  const std::string final_text = slurp(path);
  EXPECT_TRUE(allowed.contains(final_text));
  ASSERT_TRUE(json_parse(final_text));
  const Settings final_record = settings_from_json(*json_parse(final_text));
  // The final file also reads back as one of the records as a whole.
  EXPECT_NE(std::find(records.begin(), records.end(), final_record), records.end());
  EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"settings.json"});
}

}  // namespace
}  // namespace bw
