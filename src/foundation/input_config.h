// The controller's input configuration: the settings in the form the
// controller pump tests each captured event against (hotkey bindings with
// their actions, the crossing and clipboard switches).
//
// Plain data, built once per controller session and copied into it; any
// thread.
#pragma once

#include <cstdint>
#include <vector>

#include "foundation/hotkeys.h"
#include "foundation/settings.h"

namespace bw {

// With block_corners, an edge crossing closer than this fraction of the
// edge's length to either end of the edge is refused.
inline constexpr double CORNER_MARGIN = 0.02;

struct InputConfig {
  std::vector<HotkeyBinding> bindings;
  double corner_margin = CORNER_MARGIN;
  bool block_corners = true;
  std::uint64_t dwell_ms = 100;
  bool enabled = true;
  bool sync_text = true;
  bool sync_files = true;
  bool sync_image = true;
  bool swap_cmd_win = false;
  bool locked = false;
  bool operator==(const InputConfig&) const = default;
};

// Never fails. Hotkey entries are taken in list order; an entry whose keys do
// not parse, whose id names no action, or whose goto target cannot be placed
// is left out silently. A "goto-<id>" whose id is no machine's takes the
// machine at the next unused fall-back position (0, 1, ... counted over such
// unmatched goto entries) and is dropped once the list runs out.
InputConfig build_input_config(const Settings& settings);

}  // namespace bw
