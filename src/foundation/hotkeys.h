// Hotkeys as the controller tests captured keys against them: the action a
// hotkey id stands for, and the key text syntax the hotkeys page writes
// ("Ctrl+Alt+L", "Cmd+Shift+F12", "Ctrl+Alt+→").
//
// Pure functions over plain data; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace bw {

namespace hotkey {
// "switch-next" and "switch-prev": toggle control between this computer and
// the connected peer.
struct Switch {
  bool operator==(const Switch&) const = default;
};
// "lock": toggle the crossing lock.
struct Lock {
  bool operator==(const Lock&) const = default;
};
// "goto-<id>": move control straight to that machine.
struct Goto {
  std::string machine_id;
  bool operator==(const Goto&) const = default;
};
}  // namespace hotkey

using HotkeyAction = std::variant<hotkey::Switch, hotkey::Lock, hotkey::Goto>;

// A key press to match: the key's protocol code (Windows virtual-key number)
// and the modifier bits (1 shift, 2 control, 4 alt, 8 command), compared
// exactly.
struct HotkeyKeys {
  std::uint32_t key = 0;
  std::uint8_t modifiers = 0;
  bool operator==(const HotkeyKeys&) const = default;
};

struct HotkeyBinding {
  HotkeyAction action;
  std::uint32_t key = 0;
  std::uint8_t modifiers = 0;
  bool operator==(const HotkeyBinding&) const = default;
};

// Parses a keys text: parts separated by '+', at least two, every part but
// the last a modifier word, the last the key. None when any part does not
// fit. Words are compared after ASCII lower-casing; the arrows "→" "←" "↑" "↓"
// are taken exactly as written.
std::optional<HotkeyKeys> parse_hotkey_keys(std::string_view text);

}  // namespace bw
