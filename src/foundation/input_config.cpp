/*
 * Turns the settings into the controller's InputConfig. Each hotkey entry becomes a binding with
 * its action resolved, and the crossing and clipboard switches are copied field by field.
 */
#include "foundation/input_config.h"

#include <algorithm>
#include <optional>

namespace bw {

InputConfig build_input_config(const Settings& settings) {
  InputConfig config;
  std::size_t fallback = 0;  // unmatched goto entries seen so far

  for (const HotkeyEntry& entry : settings.hotkeys) {
    // An unusable keys text drops the entry before its id counts for anything.
    const std::optional<HotkeyKeys> keys = parse_hotkey_keys(entry.keys);
    if (!keys) continue;

    HotkeyAction action;
    const std::string_view id = entry.id;
    if (id == "switch-next" || id == "switch-prev") {
      action = hotkey::Switch{};
    } else if (id == "lock") {
      action = hotkey::Lock{};
    } else if (id.starts_with("goto-")) {
      // Five is the length of "goto-"; the rest is the machine id and may be empty.
      std::string target(id.substr(5));
      const bool found = std::any_of(settings.machines.begin(), settings.machines.end(),
                                     [&](const Machine& m) { return m.id == target; });
      if (!found) {
        // The counter advances even when the entry is then dropped, and counts only entries whose
        // keys parsed. With two machines and three unmatched goto entries, the first two take
        // machines 0 and 1 and the third is skipped.
        const std::size_t k = fallback++;
        if (k >= settings.machines.size()) continue;
        target = settings.machines[k].id;
      }
      action = hotkey::Goto{std::move(target)};
    } else {
      continue;
    }
    config.bindings.push_back(HotkeyBinding{std::move(action), keys->key, keys->modifiers});
  }

  // The corner margin comes from the constant, not from the settings.
  config.corner_margin = CORNER_MARGIN;
  config.block_corners = settings.crossing.block_corners;
  config.dwell_ms = settings.crossing.dwell_ms;
  config.enabled = settings.crossing.enabled;
  config.sync_text = settings.clipboard.sync_text;
  config.sync_files = settings.clipboard.sync_files;
  config.sync_image = settings.clipboard.sync_image;
  config.swap_cmd_win = settings.crossing.swap_cmd_win;
  config.locked = settings.crossing.locked;
  return config;
}

}  // namespace bw
