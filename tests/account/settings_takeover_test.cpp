// Taking over a settings.json that could not be read at start: what this run
// stored meanwhile (pairings, grants, account devices) lands on what the file
// holds as storing it on the readable file would have, and the file's
// pairings are never lost. Each case runs the whole take-over through the
// settings file (load rules included) and checks every field of every
// machine.
#include "account/settings_takeover.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <sstream>

#include "foundation/json.h"
#include "support/temp_dir.h"

namespace bw::test {
namespace {

// The local machine this run started with (the defaults), and the one the
// file holds: elsewhere on the canvas and controlled, so that a machine the
// file does not know is seen to be placed beside it with the opposite role.
Machine started_self() {
  return Machine{.id = "mac", .name = "本机", .os = "macos", .role = "controller", .resolution = {2560, 1600}};
}
Machine stored_self() {
  return Machine{.id = "studio", .name = "工作室", .os = "macos", .role = "controlled",
                 .resolution = {2560, 1440}, .x = 500, .y = 40};
}

std::string field_text(const std::optional<std::string>& v) { return v ? "\"" + *v + "\"" : "none"; }

// Every field of `got` against `want`, each named in a failure.
void expect_same_machine(const Machine& got, const Machine& want, const std::string& where) {
  const auto same = [&](const char* field, const auto& g, const auto& w) {
    EXPECT_EQ(g, w) << where << " " << want.id << "." << field;
  };
  same("name", got.name, want.name);
  same("os", got.os, want.os);
  same("role", got.role, want.role);
  same("resolution.width", got.resolution.width, want.resolution.width);
  same("resolution.height", got.resolution.height, want.resolution.height);
  same("x", got.x, want.x);
  same("y", got.y, want.y);
  same("addr", field_text(got.addr), field_text(want.addr));
  same("token", field_text(got.token), field_text(want.token));
  same("path", field_text(got.path), field_text(want.path));
  same("w", got.w, want.w);
  same("h", got.h, want.h);
  same("on_canvas", got.on_canvas, want.on_canvas);
}

std::string ids_of(const std::vector<Machine>& machines) {
  std::ostringstream out;
  for (const Machine& m : machines) out << m.id << " ";
  return out.str();
}

struct Case {
  const char* name;
  std::vector<Machine> in_memory;  // stored by this run while the file could not be read
  std::vector<Machine> on_disk;    // what the file holds when it comes back
  std::vector<Machine> want;       // after the take-over, in order, after the local machine
};

TEST(SettingsTakeOver, EveryStoredPairingIsKeptAndThisRunsMachinesLandAsOnAReadableFile) {
  const Case cases[] = {
      {"a grant (no token) over a stored pairing: the stored machine stays as it is",
       {{.id = "acct-D", .name = "D", .os = "windows", .role = "controlled", .resolution = {1920, 1080},
         .x = -192, .addr = "192.168.1.5:24801"}},
       {{.id = "acct-D", .name = "D 的电脑", .os = "macos", .role = "controller", .resolution = {2560, 1600},
         .x = 300, .y = 10, .addr = "acct-D", .token = "tok-D", .path = "relay", .w = 256, .h = 160}},
       {{.id = "acct-D", .name = "D 的电脑", .os = "macos", .role = "controller", .resolution = {2560, 1600},
         .x = 300, .y = 10, .addr = "acct-D", .token = "tok-D", .path = "relay", .w = 256, .h = 160}}},
      {"a pairing by IP over a stored account machine at that address: one machine, the new token, the old place",
       {{.id = "peer-192-168-1-5", .name = "Desk", .os = "linux", .role = "controlled", .resolution = {1920, 1200},
         .x = 256, .addr = "192.168.1.5:24801", .token = "tok-new", .on_canvas = false}},
       {{.id = "acct-D", .name = "D", .os = "macos", .role = "controller", .resolution = {2560, 1600}, .x = 300,
         .y = 10, .addr = "192.168.1.5:24801", .token = "tok-dead"}},
       {{.id = "peer-192-168-1-5", .name = "Desk", .os = "linux", .role = "controller", .resolution = {1920, 1200},
         .x = 300, .y = 10, .addr = "192.168.1.5:24801", .token = "tok-new"}}},
      {"a new pairing over a stale one: the new token, the stored name and place",
       {{.id = "peer-10-0-0-7", .name = "10.0.0.7", .os = "windows", .role = "controlled",
         .resolution = {1920, 1080}, .x = -192, .addr = "10.0.0.7:24801", .token = "tok-new", .on_canvas = false}},
       {{.id = "peer-10-0-0-7", .name = "书房", .os = "windows", .role = "controller", .resolution = {1920, 1080},
         .x = 756, .y = 40, .addr = "10.0.0.7:24801", .token = "tok-old", .w = 200, .h = 110}},
       {{.id = "peer-10-0-0-7", .name = "书房", .os = "windows", .role = "controller", .resolution = {1920, 1080},
         .x = 756, .y = 40, .addr = "10.0.0.7:24801", .token = "tok-new", .w = 200, .h = 110}}},
      {"machines only in memory (a pairing, a grant): beside the stored local machine, opposite role",
       {{.id = "peer-10-0-0-9", .name = "Laptop", .os = "macos", .role = "controlled", .resolution = {3024, 1964},
         .x = 256, .addr = "10.0.0.9:24801", .token = "tok-9", .on_canvas = false},
        {.id = "acct-E", .name = "E", .os = "windows", .role = "controlled", .resolution = {1920, 1080},
         .x = -192, .addr = "10.0.0.11:24801"}},
       {},
       {{.id = "peer-10-0-0-9", .name = "Laptop", .os = "macos", .role = "controller", .resolution = {3024, 1964},
         .x = 756, .y = 40, .addr = "10.0.0.9:24801", .token = "tok-9", .on_canvas = false},
        {.id = "acct-E", .name = "E", .os = "windows", .role = "controller", .resolution = {1920, 1080},
         .x = 308, .y = 40, .addr = "10.0.0.11:24801"}}},
      {"relay-path machines: their address is their id, so a LAN pairing at the address an older version "
       "stored there is another machine; a device connected through the relay keeps the stored place",
       {{.id = "peer-192-168-1-9", .name = "Lab", .os = "linux", .role = "controlled", .resolution = {1920, 1080},
         .x = 256, .addr = "192.168.1.9:24801", .token = "tok-lab", .on_canvas = false},
        {.id = "acct-S", .name = "S", .os = "windows", .role = "controlled", .resolution = {1920, 1080}, .x = 256,
         .addr = "acct-S", .token = "tok-S", .path = "relay", .on_canvas = false}},
       {{.id = "acct-R", .name = "R", .os = "windows", .role = "controller", .resolution = {1920, 1080}, .x = 100,
         .y = 300, .addr = "192.168.1.9:24801", .token = "tok-R", .path = "relay"},
        {.id = "acct-S", .name = "S (旧)", .os = "windows", .role = "controller", .resolution = {1366, 768},
         .x = 40, .y = 200, .addr = "10.0.0.12:24801", .w = 137, .h = 77}},
       {{.id = "acct-R", .name = "R", .os = "windows", .role = "controller", .resolution = {1920, 1080}, .x = 100,
         .y = 300, .addr = "acct-R", .token = "tok-R", .path = "relay"},
        {.id = "acct-S", .name = "S", .os = "windows", .role = "controller", .resolution = {1366, 768}, .x = 40,
         .y = 200, .addr = "acct-S", .token = "tok-S", .path = "relay", .w = 137, .h = 77},
        {.id = "peer-192-168-1-9", .name = "Lab", .os = "linux", .role = "controller", .resolution = {1920, 1080},
         .x = 756, .y = 40, .addr = "192.168.1.9:24801", .token = "tok-lab", .on_canvas = false}}},
  };

  for (const Case& c : cases) {
    TempDir dir;
    const auto path = dir / "settings.json";
    std::filesystem::create_directory(path);  // unreadable at start
    Settings record;
    record.install_id = "run-install";
    record.machines = {started_self()};
    note_record_not_read(path, adopt_stored_record);
    std::mutex mutex;
    for (const Machine& m : c.in_memory) {
      // Stored by this run: every save is refused, the machine kept in memory.
      ASSERT_FALSE(commit_settings(mutex, record, [&m](Settings& next) {
        next.machines.push_back(m);
        return true;
      }, OnFailedSave::KeepChange, path)) << c.name;
    }

    Settings stored;
    stored.install_id = "file-install";
    stored.self_id = "studio";
    stored.appearance.theme = "dark";
    stored.machines = {stored_self()};
    stored.machines.insert(stored.machines.end(), c.on_disk.begin(), c.on_disk.end());
    std::filesystem::remove(path);
    ASSERT_TRUE(write_settings(path, stored)) << c.name;
    ASSERT_TRUE(take_over_when_readable(mutex, record, path)) << c.name;

    EXPECT_EQ(record.install_id, "file-install") << c.name;
    EXPECT_EQ(record.self_id, "studio") << c.name;
    EXPECT_EQ(record.appearance.theme, "dark") << c.name;
    std::vector<Machine> want = {stored_self()};
    want.insert(want.end(), c.want.begin(), c.want.end());
    ASSERT_EQ(ids_of(record.machines), ids_of(want)) << c.name;
    for (std::size_t i = 0; i < want.size(); ++i) expect_same_machine(record.machines[i], want[i], c.name);
    // What was taken over is what the file now holds.
    EXPECT_EQ(load_settings(path).settings, record) << c.name;
  }
}

}  // namespace
}  // namespace bw::test
