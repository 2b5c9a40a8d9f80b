/*
 * Turns captured local input into pump actions and peer messages for one link between this machine
 * and one peer. While control is local, absolute pointer positions are tested against the local
 * screen's edges and, after an optional dwell, enter_peer starts forwarding. While remote,
 * relative motion moves a tracked position on the peer's screen until it pushes against the edge
 * whose target is this machine, when return_control releases what is held and gives control back.
 * Keys and buttons sent to the peer are tracked so that those releases can be generated.
 */
#include "engine/peer_link.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <type_traits>
#include <utility>
#include <variant>

#include "engine/hotkey_actions.h"

namespace bw {

namespace {

// Shift, control, alt, left Windows/command: released last on a return, and
// always released by the hotkey return.
constexpr std::array<std::uint32_t, 4> MODIFIER_KEYS = {16, 17, 18, 91};

bool is_modifier_key(std::uint32_t code) {
  return std::find(MODIFIER_KEYS.begin(), MODIFIER_KEYS.end(), code) != MODIFIER_KEYS.end();
}

// Rejects NaN, infinities and magnitudes beyond INPUT_COORD_LIMIT before any position arithmetic
// sees them.
bool usable(double v) { return std::isfinite(v) && std::fabs(v) <= INPUT_COORD_LIMIT; }
bool usable(double a, double b) { return usable(a) && usable(b); }

double clamp_to(double v, double hi) { return std::clamp(v, 0.0, hi); }

// Position along an edge as 0..1: y = 539 on a 1080-high screen gives 539 / 1079, about 0.4995;
// sizes under 2 give 0 instead of dividing by zero or a negative.
double edge_ratio(double along, double size) {
  if (size < 2) return 0;
  return std::clamp(along / (size - 1), 0.0, 1.0);
}

void track_key(PeerLink& link, const msg::Key& key) {
  // The list holds each code once, so repeated presses leave a single entry and a single key-up is
  // generated for it.
  auto it = std::find(link.held_keys.begin(), link.held_keys.end(), key.code);
  if (key.pressed) {
    if (it == link.held_keys.end()) link.held_keys.push_back(key.code);
  } else if (it != link.held_keys.end()) {
    link.held_keys.erase(it);
  }
}

void track_button(PeerLink& link, const msg::MouseButton& button) {
  const auto bit_index = static_cast<unsigned>(button.button);
  // held_buttons has eight bits; higher button numbers are still forwarded but never released by
  // return_control.
  if (bit_index >= 8) return;
  const auto bit = static_cast<std::uint8_t>(1u << bit_index);
  if (button.pressed) {
    link.held_buttons |= bit;
  } else {
    link.held_buttons &= static_cast<std::uint8_t>(~bit);
  }
}

PumpMessage key_up(std::uint32_t code) { return PeerMessage{msg::Key{code, false, 0}}; }

PumpOutput local_pointer(PeerLink& link, PointerPos pos, std::uint64_t now_ms) {
  link.local_pos = pos;
  const PointerPos size = local_pixels(link);
  const double x = pos.x, y = pos.y;
  // Moving back into the interior cancels a pending dwell, so the next edge arrival starts its
  // timer afresh.
  if (0 < x && x < size.x - 1 && 0 < y && y < size.y - 1) link.pending_edge.reset();
  if (crossing_blocked(link)) return {};

  Edge edge;
  // Left and right are tested first, so a corner such as (0, 0) counts as the left edge.
  if (x <= 0) {
    edge = Edge::LeftEdge;
  } else if (x >= size.x - 1) {
    edge = Edge::RightEdge;
  } else if (y <= 0) {
    edge = Edge::TopEdge;
  } else if (y >= size.y - 1) {
    edge = Edge::BottomEdge;
  } else {
    return {};
  }

  // Example with dwell_ms 300: arrival at 1000 ms records the edge; an event at 1200 ms has rested
  // 200 and does nothing; one at 1310 ms crosses. Crossing needs a later event on the same edge.
  if (link.config.dwell_ms != 0) {
    if (link.pending_edge != edge) {
      link.pending_edge = edge;
      link.pending_since_ms = now_ms;
      return {};
    }
    // A clock reading earlier than the recorded one counts as no rest instead of wrapping the
    // unsigned difference.
    const std::uint64_t rested = now_ms >= link.pending_since_ms ? now_ms - link.pending_since_ms : 0;
    if (rested < link.config.dwell_ms) return {};
    link.pending_edge.reset();
  }

  const bool vertical = edge == Edge::LeftEdge || edge == Edge::RightEdge;
  const double ratio = vertical ? edge_ratio(y, size.y) : edge_ratio(x, size.x);
  const auto target = edge_crossing_target(link.layout, link.local_id, edge, link.config.block_corners, ratio,
                                           link.config.corner_margin);
  // Only an edge leading to this link's peer crosses; edges toward other machines or nowhere are
  // ignored.
  if (!target || target->machine_id != link.peer_id) return {};
  return enter_peer(link, {target->x, target->y}, pos);
}

PumpOutput forward_if_remote(const PeerLink& link, const PeerMessage& message) {
  if (!link.remote) return {};
  return {message};
}

}  // namespace

PointerPos local_pixels(const PeerLink& link) { return machine_placement(link.layout, link.local_id); }
PointerPos peer_pixels(const PeerLink& link) { return machine_placement(link.layout, link.peer_id); }
PointerPos local_centre(const PeerLink& link) {
  const PointerPos size = local_pixels(link);
  return {size.x / 2, size.y / 2};
}

bool crossing_blocked(const PeerLink& link) { return !link.config.enabled || link.config.locked || link.lock; }

// The local cursor is warped to the centre so it has room to move every way while its motion is
// forwarded; return_pos keeps where it left.
PumpOutput enter_peer(PeerLink& link, PointerPos entry, PointerPos return_to) {
  link.remote = true;
  link.note_shown = false;
  link.remote_pos = entry;
  link.return_pos = return_to;
  link.local_pos = local_centre(link);
  return {pump::SetSwallow{true}, PeerMessage{msg::FocusEnter{entry.x, entry.y}},
          pump::WarpCursor{link.local_pos.x, link.local_pos.y}};
}

PeerLink peer_link_new(std::string local_id, std::string peer_id, InputConfig config, EngineLayout layout) {
  PeerLink link;
  link.local_id = std::move(local_id);
  link.peer_id = std::move(peer_id);
  link.config = std::move(config);
  link.layout = std::move(layout);
  link.held_keys.reserve(16);
  return link;
}

PumpOutput handle_captured_event(PeerLink& link, const std::optional<PointerPos>& location,
                                 const PeerMessage& message, std::uint64_t now_ms) {
  const auto* move = std::get_if<msg::MouseMove>(&message);
  // Only a MouseMove that has a location takes this path; everything else goes through the filter.
  if (location && move != nullptr) {
    if (!usable(location->x, location->y)) return {};
    if (!link.remote) return pointer_position_event(link, *location, now_ms);
    // On the peer the event's own motion is forwarded, not its position
    // measured against the centre: events queued before the pump's warp took
    // effect still report positions from before it, and measuring those
    // against the centre would count the same motion again (or, right after
    // entering, turn the distance from the edge into a jump).
    return decide_edge_crossing(link, move->dx, move->dy, true);
  }
  return filter_captured_event(link, message);
}

PumpOutput pointer_position_event(PeerLink& link, PointerPos pos, std::uint64_t now_ms) {
  if (!usable(pos.x, pos.y) || link.remote) return {};
  return local_pointer(link, pos, now_ms);
}

PumpOutput decide_edge_crossing(PeerLink& link, double dx, double dy, bool pin) {
  if (!link.remote || !usable(dx, dy)) return {};
  if (dx == 0 && dy == 0) return {};

  const PointerPos size = peer_pixels(link);
  // Clamped to the peer's screen: on 1920 wide, x 1910 plus dx 20 becomes 1919, the right edge.
  link.remote_pos = {clamp_to(link.remote_pos.x + dx, size.x - 1), clamp_to(link.remote_pos.y + dy, size.y - 1)};
  const double rx = link.remote_pos.x, ry = link.remote_pos.y;

  // At a corner only the left or right edge counts.
  std::optional<Edge> push;
  // A push counts only when the motion heads into the edge; at a corner the left or right test
  // wins.
  if (rx <= 0) {
    if (dx < 0) push = Edge::LeftEdge;
  } else if (rx >= size.x - 1) {
    if (dx > 0) push = Edge::RightEdge;
  } else if (ry <= 0) {
    if (dy < 0) push = Edge::TopEdge;
  } else if (ry >= size.y - 1 && dy > 0) {
    push = Edge::BottomEdge;
  }

  if (!push) {
    // Leaving the edge re-arms the note for the next push.
    link.note_shown = false;
  } else {
    const bool vertical = *push == Edge::LeftEdge || *push == Edge::RightEdge;
    const double ratio = vertical ? edge_ratio(ry, size.y) : edge_ratio(rx, size.x);
    const auto target = edge_crossing_target(link.layout, link.peer_id, *push, link.config.block_corners, ratio,
                                             link.config.corner_margin);
    if (target && target->machine_id == link.local_id) {
      return return_control(link, {target->x, target->y}, false);
    }
    // The first push toward an unconnected machine yields only the note; later pushes are
    // forwarded as ordinary motion.
    if (target && !link.note_shown) {
      link.note_shown = true;
      return {pump::Note{"edge toward '" + target->machine_id + "' unconnected; staying"}};
    }
  }

  PumpOutput out{PeerMessage{msg::MouseMove{dx, dy}}};
  // Re-centring after each forwarded move keeps the hidden local cursor away from local edges.
  if (pin) {
    link.local_pos = local_centre(link);
    out.push_back(pump::WarpCursor{link.local_pos.x, link.local_pos.y});
  }
  return out;
}

// Emits key-ups for non-modifier keys, then button-ups, then modifier key-ups; with all_modifiers
// every modifier in MODIFIER_KEYS is released whether tracked or not.
PumpOutput return_control(PeerLink& link, PointerPos local_target, bool all_modifiers) {
  if (!link.remote) return {};
  PumpOutput out;
  // Keys first and modifiers last, the order in which a shortcut is let go.
  for (std::uint32_t code : link.held_keys) {
    if (!is_modifier_key(code)) out.push_back(key_up(code));
  }
  for (unsigned b = 0; b < 8; ++b) {
    if (link.held_buttons & (1u << b)) {
      out.emplace_back(std::in_place_type<PeerMessage>, msg::MouseButton{static_cast<MouseButtonKind>(b), false});
    }
  }
  if (all_modifiers) {
    for (std::uint32_t code : MODIFIER_KEYS) out.push_back(key_up(code));
  } else {
    for (std::uint32_t code : link.held_keys) {
      if (is_modifier_key(code)) out.push_back(key_up(code));
    }
  }
  // Cleared so the next entry starts with nothing held.
  link.held_keys.clear();
  link.held_buttons = 0;

  link.remote = false;
  link.local_pos = local_target;
  out.emplace_back(std::in_place_type<pump::SetSwallow>, false);
  out.emplace_back(std::in_place_type<pump::WarpCursor>, local_target.x, local_target.y);
  return out;
}

// Hotkeys are checked before the remote test, so they act on key presses in both directions of
// control; key releases never trigger them.
PumpOutput filter_captured_event(PeerLink& link, const PeerMessage& message) {
  return std::visit(
      [&](const auto& m) -> PumpOutput {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, msg::MouseMove>) {
          return decide_edge_crossing(link, m.dx, m.dy, false);
        } else if constexpr (std::is_same_v<M, msg::Key>) {
          if (m.pressed) {
            if (auto hotkey = apply_hotkey_action(link, m.code, m.modifiers)) return std::move(*hotkey);
          }
          if (!link.remote) return {};
          // The swap comes before tracking, so the tracked code and its later key-up match what
          // the peer received.
          const msg::Key sent = link.config.swap_cmd_win ? swap_cmd_win_key(m) : m;
          track_key(link, sent);
          return {PeerMessage{sent}};
        } else if constexpr (std::is_same_v<M, msg::MouseButton>) {
          if (!link.remote) return {};
          track_button(link, m);
          return {message};
        } else if constexpr (std::is_same_v<M, msg::MouseWheel>) {
          if (!usable(m.dx, m.dy)) return {};
          return forward_if_remote(link, message);
        } else if constexpr (std::is_same_v<M, msg::FocusEnter>) {
          if (!usable(m.x, m.y)) return {};
          return forward_if_remote(link, message);
        } else if constexpr (std::is_same_v<M, msg::ScreenCtl>) {
          return forward_if_remote(link, message);
        } else if constexpr (std::is_same_v<M, msg::ClipboardText>) {
          // With text sync off, clipboard text is dropped whether control is local or remote.
          if (!link.config.sync_text) return {};
          return forward_if_remote(link, message);
        } else {
          return {};
        }
      },
      message);
}

}  // namespace bw
