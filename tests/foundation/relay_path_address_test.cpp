// A relay-path machine's address is its id: an address stored there (by an
// earlier version's connect or address healing) is dropped when the settings
// load, and the cleaned record is written back at once.
#include "foundation/relay_path_address.h"

#include <gtest/gtest.h>

#include <fstream>

#include "foundation/file_io.h"
#include "foundation/json.h"
#include "foundation/settings.h"
#include "support/temp_dir.h"

namespace bw::test {
namespace {

Machine machine(std::string id, std::optional<std::string> addr, std::optional<std::string> path) {
  Machine m;
  m.id = std::move(id);
  m.name = "n";
  m.os = "windows";
  m.role = "controlled";
  m.resolution = {1920, 1080};
  m.addr = std::move(addr);
  m.path = std::move(path);
  m.token = "tok-" + m.id;
  return m;
}

TEST(RelayPathAddress, OnlyRelayPathMachinesLoseTheirAddress) {
  struct Case {
    Machine machine;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {machine("acct-a", "10.0.0.9:24801", "relay"), "acct-a"},  // healed or stored at connect
      {machine("acct-b", "[fe80::9]:24801", "relay"), "acct-b"},
      {machine("acct-c", "acct-c", "relay"), "acct-c"},  // already its id
      {machine("acct-d", std::nullopt, "relay"), std::nullopt},
      {machine("acct-e", "10.0.0.9:24801", std::nullopt), "10.0.0.9:24801"},  // the LAN path dials it
      {machine("peer-1", "10.0.0.9:24801", "lan"), "10.0.0.9:24801"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.machine.id);
    Settings s;
    s.machines = {c.machine};
    const bool changed = drop_relay_path_addresses(s);
    EXPECT_EQ(s.machines[0].addr, c.want);
    EXPECT_EQ(changed, c.want != c.machine.addr);
    // Nothing else of the machine moves.
    Machine expected = c.machine;
    expected.addr = c.want;
    EXPECT_EQ(s.machines[0], expected);
  }
}

TEST(RelayPathAddress, LoadingDropsAndSavesAtOnce) {
  TempDir dir;
  ScopedEnv config("BRINDLEWAVE_CONFIG_DIR", (dir.path() / "config").string());
  const auto file = dir.path() / "settings.json";
  Settings s = default_settings();
  s.install_id = "1122334455667788";
  s.machines.push_back(machine("acct-dev", "10.0.0.9:24801", "relay"));
  s.machines.push_back(machine("peer-1", "10.0.0.7:24801", std::nullopt));
  {
    std::ofstream(file, std::ios::binary) << json_to_text(settings_to_json(s));
  }
  const LoadedSettings loaded = load_settings(file);
  ASSERT_EQ(loaded.settings.machines.size(), 3u);
  EXPECT_EQ(loaded.settings.machines[1].addr, "acct-dev");
  EXPECT_EQ(loaded.settings.machines[2].addr, "10.0.0.7:24801");
  // Written back at once, so a reader of the file without loading (a page,
  // another writer's merge) no longer finds the address either.
  const auto text = read_text_file(file);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, json_to_text(settings_to_json(loaded.settings)));
  EXPECT_EQ(text->find("10.0.0.9"), std::string::npos);
}

}  // namespace
}  // namespace bw::test
