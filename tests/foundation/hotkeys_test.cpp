/*
 * Table test for parse_hotkey_keys, which turns text such as "Ctrl+Alt+L" into a key code and a
 * modifier mask, or refuses it with nullopt. The expected masks fix the bits as Shift 1, Ctrl or
 * Control 2, Alt 4, and Cmd, Command, Win, Super or Meta 8. The expected key codes are 65 to 90
 * for letters in either case, 48 to 57 for digits, and 112 to 135 for F1 to F24.
 */
#include "foundation/hotkeys.h"

#include <gtest/gtest.h>

namespace bw {
namespace {

TEST(ParseHotkeyKeys, TextsToKeysAndRefusals) {
  struct Case {
    const char* text;
    std::optional<HotkeyKeys> want;
  };
  // For example, keys(76, 6) means key 76 with Control (2) plus Alt (4).
  const auto keys = [](std::uint32_t key, std::uint8_t mods) { return std::optional<HotkeyKeys>({key, mods}); };
  const std::optional<HotkeyKeys> refused;
  // Repeating a modifier sets its bit again without changing the mask. Modifiers must come before
  // exactly one key, joined by '+' with no spaces and no empty parts.
  const Case cases[] = {
      // Modifier words, any ASCII case; combined and repeated.
      {"Ctrl+Alt+L", keys(76, 6)},
      {"ctrl+alt+l", keys(76, 6)},
      {"CTRL+ALT+L", keys(76, 6)},
      {"Control+L", keys(76, 2)},
      {"Shift+A", keys(65, 1)},
      {"Cmd+Shift+F12", keys(123, 9)},
      {"Command+1", keys(49, 8)},
      {"Win+Z", keys(90, 8)},
      {"Super+Meta+Space", keys(32, 8)},
      {"Ctrl+Ctrl+Ctrl+9", keys(57, 2)},
      {"Shift+Ctrl+Alt+Cmd+0", keys(48, 15)},
      // Arrows, exactly as written.
      {"Ctrl+Alt+→", keys(39, 6)},
      {"Ctrl+Alt+←", keys(37, 6)},
      {"Ctrl+Alt+↑", keys(38, 6)},
      {"Ctrl+Alt+↓", keys(40, 6)},
      {"Ctrl+Alt+⇢", refused},
      {"Ctrl+Alt+→→", refused},
      // Key words.
      {"Ctrl+Esc", keys(27, 2)},
      {"Ctrl+Escape", keys(27, 2)},
      {"Ctrl+Tab", keys(9, 2)},
      {"Ctrl+Del", keys(46, 2)},
      {"Ctrl+DELETE", keys(46, 2)},
      {"Ctrl+End", keys(35, 2)},
      {"Ctrl+Home", keys(36, 2)},
      {"Ctrl+Alt+Enter", keys(13, 6)},
      {"Ctrl+Alt+Return", keys(13, 6)},
      {"Ctrl+PageUp", keys(33, 2)},
      {"Ctrl+PageDown", keys(34, 2)},
      {"Ctrl+Backspace", keys(8, 2)},
      {"Ctrl+Page Down", refused},
      {"Ctrl+Insert", refused},
      // Function keys F1..F24, leading zeros allowed.
      {"Alt+F1", keys(112, 4)},
      {"Alt+f24", keys(135, 4)},
      {"Alt+F09", keys(120, 4)},
      {"Alt+F0000000000000000000007", keys(118, 4)},
      {"Win+F0", refused},
      {"Win+F25", refused},
      {"Win+F100", refused},
      {"Win+F-1", refused},
      {"Win+F+1", refused},
      {"Win+F1a", refused},
      {"Win+F", keys(70, 8)},  // a lone letter F
      // Letters and digits.
      {"Alt+a", keys(65, 4)},
      {"Alt+z", keys(90, 4)},
      {"Alt+Z", keys(90, 4)},
      {"Alt+0", keys(48, 4)},
      {"Alt+é", refused},
      {"Alt+AB", refused},
      // Structure.
      {"L", refused},
      {"", refused},
      {"+", refused},
      {"Ctrl++L", refused},
      {"Ctrl+Alt+", refused},
      {"+L", refused},
      {"Ctrl + L", refused},
      {"Option+L", refused},
      {"Opt+L", refused},
      {"Ctrl+/", refused},
      {"Ctrl+,", refused},
      {"L+Ctrl", refused},
      {"Ctrl+Alt", refused},
  };
  // Each whole optional is compared, so a refusal must be nullopt and an accepted text must match
  // both the key and the mask.
  for (const Case& c : cases) EXPECT_EQ(parse_hotkey_keys(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace bw
