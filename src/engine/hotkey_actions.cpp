/*
 * Matches a key press against the configured hotkey bindings and carries out the bound action on
 * the PeerLink, returning the resulting pump output. Each action ends in hotkey_jump, which enters
 * the peer, in release_modifiers, which returns control, or in a note. swap_cmd_win_key rewrites a
 * forwarded key.
 */
#include "engine/hotkey_actions.h"

#include <type_traits>
#include <variant>

namespace bw {

std::optional<PumpOutput> apply_hotkey_action(PeerLink& link, std::uint32_t code, std::uint8_t modifiers) {
  const HotkeyBinding* match = nullptr;
  // This is a linear scan. A binding matches only when the modifiers are equal, so a press with an
  // extra modifier does not match.
  for (const HotkeyBinding& binding : link.config.bindings) {
    if (binding.key == code && binding.modifiers == modifiers) {
      match = &binding;
      break;
    }
  }
  if (!match) return std::nullopt;

  return std::visit(
      [&](const auto& action) -> PumpOutput {
        using A = std::decay_t<decltype(action)>;
        if constexpr (std::is_same_v<A, hotkey::Switch>) {
          // Switch picks its direction from link.remote alone.
          return link.remote ? release_modifiers(link) : hotkey_jump(link);
        } else if constexpr (std::is_same_v<A, hotkey::Lock>) {
          // The lock flips first. Locking while remote also brings control home; unlocking only
          // yields a note.
          link.lock = !link.lock;
          if (!link.lock) return {pump::Note{"control lock released (hotkey)"}};
          PumpOutput out = release_modifiers(link);
          out.push_back(pump::Note{"control locked to this machine (hotkey)"});
          return out;
        } else {
          // The peer id is checked before the local id, and a target matching neither only yields
          // a note.
          if (action.machine_id == link.peer_id) return hotkey_jump(link);
          if (action.machine_id == link.local_id) return release_modifiers(link);
          return {pump::Note{"hotkey target '" + action.machine_id + "' is not the connected peer; staying"}};
        }
      },
      match->action);
}

PumpOutput hotkey_jump(PeerLink& link) {
  if (link.remote) return {};
  if (crossing_blocked(link)) return {pump::Note{"hotkey jump refused: crossing disabled or locked"}};
  const PointerPos peer = peer_pixels(link);
  // Enters at half the peer's pixel size; for example, 1920 by 1080 enters at (960, 540).
  return enter_peer(link, {peer.x / 2, peer.y / 2}, link.local_pos);
}

PumpOutput release_modifiers(PeerLink& link) { return return_control(link, link.return_pos, true); }

msg::Key swap_cmd_win_key(msg::Key key) {
  // Every modifier bit other than control and command is kept unchanged.
  const std::uint8_t keep = key.modifiers & static_cast<std::uint8_t>(~(MOD_CONTROL | MOD_COMMAND));
  std::uint8_t swapped = keep;
  // With control alone set, the result has command alone; with both set, both stay set.
  if (key.modifiers & MOD_CONTROL) swapped |= MOD_COMMAND;
  if (key.modifiers & MOD_COMMAND) swapped |= MOD_CONTROL;
  key.modifiers = swapped;
  switch (key.code) {
    case 91:
    case 92: key.code = 17; break;
    case 162:
    case 163:
    case 17: key.code = 91; break;
    default: break;
  }
  return key;
}

}  // namespace bw
