/*
 * Checks build_input_config, which turns Settings into an InputConfig. Hotkey entries become
 * bindings in their listed order: each id maps to an action and each key text is parsed, and
 * entries with unknown ids or unusable keys are dropped. A "goto-" entry targets the machine with
 * that id or, when there is none, the next unused machine position. Crossing and clipboard
 * switches are copied, and the corner margin is fixed at 0.02.
 */
#include "foundation/input_config.h"

#include <gtest/gtest.h>

namespace bw {
namespace {

// Only the id varies between the machines built here; the name copies it, and OS, role and
// resolution are the same for all.
Machine machine(std::string id) {
  Machine m;
  m.id = std::move(id);
  m.name = m.id;
  m.os = "macos";
  m.role = "controlled";
  m.resolution = {1920, 1080};
  return m;
}

HotkeyBinding bind(HotkeyAction action, std::uint32_t key, std::uint8_t mods) {
  return HotkeyBinding{std::move(action), key, mods};
}

// Every goto binding in these tests uses Ctrl+Alt (mask 6) and a digit key, such as 49 for "1".
HotkeyBinding go(std::string id, std::uint32_t key) { return bind(hotkey::Goto{std::move(id)}, key, 6); }

TEST(BuildInputConfig, DefaultHotkeysWithTheLocalMachineAndOnePeer) {
  Settings s;
  s.machines = {machine("mac"), machine("pc-7")};
  const InputConfig config = build_input_config(s);
  const std::vector<HotkeyBinding> want = {
      bind(hotkey::Switch{}, 39, 6),
      bind(hotkey::Switch{}, 37, 6),
      bind(hotkey::Lock{}, 76, 6),
      go("mac", 49),   // goto-pc: no such machine, first fall-back position
      go("mac", 50),   // goto-mac: found
      go("pc-7", 51),  // goto-tp: second fall-back position
  };
  EXPECT_EQ(config.bindings, want);
}

TEST(BuildInputConfig, GotoFallBackPositions) {
  struct Case {
    const char* name;
    std::vector<HotkeyEntry> hotkeys;
    std::vector<std::string> machines;
    std::vector<HotkeyBinding> want;
  };
  // Fourth case, traced: goto-x and goto-y take positions a and b. goto-z finds no third machine
  // and is dropped. goto-a matches "a" by id, so key "4" (52) still binds to a.
  const Case cases[] = {
      {"exact id wins over position",
       {{"goto-b", "Ctrl+Alt+1"}, {"goto-a", "Ctrl+Alt+2"}},
       {"a", "b"},
       {go("b", 49), go("a", 50)}},
      {"unmatched ones take positions in order",
       {{"goto-x", "Ctrl+Alt+1"}, {"goto-y", "Ctrl+Alt+2"}},
       {"a", "b"},
       {go("a", 49), go("b", 50)}},
      {"matched ones use up no position",
       {{"goto-b", "Ctrl+Alt+1"}, {"goto-x", "Ctrl+Alt+2"}},
       {"a", "b"},
       {go("b", 49), go("a", 50)}},
      {"third unmatched with two machines is dropped",
       {{"goto-x", "Ctrl+Alt+1"}, {"goto-y", "Ctrl+Alt+2"}, {"goto-z", "Ctrl+Alt+3"}, {"goto-a", "Ctrl+Alt+4"}},
       {"a", "b"},
       {go("a", 49), go("b", 50), go("a", 52)}},
      {"unusable keys use up no position",
       {{"goto-x", "Ctrl+Alt+?"}, {"goto-y", "Ctrl+Alt+2"}},
       {"a", "b"},
       {go("a", 50)}},
      {"no machines at all", {{"goto-x", "Ctrl+Alt+1"}}, {}, {}},
      {"empty goto id falls back too", {{"goto-", "Ctrl+Alt+1"}}, {"a"}, {go("a", 49)}},
      {"dropped entries between gotos",
       {{"goto-x", "Ctrl+Alt+1"}, {"Switch-Next", "Ctrl+Alt+5"}, {"goto", "Ctrl+Alt+6"}, {"goto-y", "Ctrl+Alt+2"}},
       {"a", "b"},
       {go("a", 49), go("b", 50)}},
  };
  // Clearing first leaves only the listed machines to take part in id matching and position
  // fallback.
  for (const Case& c : cases) {
    Settings s;
    s.hotkeys = c.hotkeys;
    s.machines.clear();
    for (const std::string& id : c.machines) s.machines.push_back(machine(id));
    EXPECT_EQ(build_input_config(s).bindings, c.want) << c.name;
  }
}

TEST(BuildInputConfig, ActionsByIdAndDuplicatesKeptInOrder) {
  Settings s;
  s.machines = {machine("mac")};
  // switch-prev and switch-next both become the Switch action. "unknown", "switch" and the lock
  // with the unparsable Option+L are dropped. Two bindings with the same key 76 and mask 6 are
  // both kept, in order.
  s.hotkeys = {
      {"switch-prev", "Cmd+Shift+F12"}, {"lock", "ctrl+alt+l"},   {"unknown", "Ctrl+Alt+U"},
      {"switch-next", "Ctrl+Alt+L"},    {"lock", "Option+L"},     {"switch", "Ctrl+Alt+S"},
  };
  const std::vector<HotkeyBinding> want = {
      bind(hotkey::Switch{}, 123, 9),
      bind(hotkey::Lock{}, 76, 6),
      bind(hotkey::Switch{}, 76, 6),
  };
  EXPECT_EQ(build_input_config(s).bindings, want);
}

TEST(BuildInputConfig, CopiesTheSwitchesAndFixesTheCornerMargin) {
  Settings s;
  // The crossing fields map in order onto enabled, dwell_ms, block_corners, swap_cmd_win and
  // locked, as checked below, with the string field unchecked. dwell_ms keeps the 32-bit maximum
  // unchanged.
  s.crossing = {false, 4294967295u, false, true, "natural", true};
  // The first three clipboard flags become sync_text, sync_files and sync_image.
  s.clipboard = {false, true, false, 1, 1};
  const InputConfig c = build_input_config(s);
  EXPECT_EQ(c.corner_margin, 0.02);
  EXPECT_FALSE(c.enabled);
  EXPECT_EQ(c.dwell_ms, 4294967295u);
  EXPECT_FALSE(c.block_corners);
  EXPECT_TRUE(c.swap_cmd_win);
  EXPECT_TRUE(c.locked);
  EXPECT_FALSE(c.sync_text);
  EXPECT_TRUE(c.sync_files);
  EXPECT_FALSE(c.sync_image);

  // Default Settings give crossing on with a 100 ms dwell, corner blocking on, no Cmd/Win swap,
  // unlocked, and all three clipboard kinds synced.
  Settings d;
  const InputConfig dc = build_input_config(d);
  EXPECT_TRUE(dc.enabled);
  EXPECT_EQ(dc.dwell_ms, 100u);
  EXPECT_TRUE(dc.block_corners);
  EXPECT_FALSE(dc.swap_cmd_win);
  EXPECT_FALSE(dc.locked);
  EXPECT_TRUE(dc.sync_text && dc.sync_files && dc.sync_image);
}

}  // namespace
}  // namespace bw
