// The crossing state of one controller session: whether control is on this
// computer or on the connected peer, the dwell at a screen edge, the model of
// the peer's pointer, the crossing lock, and the keys and buttons forwarded to
// the peer and not yet released there.
//
// For every captured event the pump calls handle_captured_event and carries
// out the returned PumpOutput in order (send, warp, swallow, note). Nothing
// here touches a socket, the pointer or a clock: time comes in as the
// session's dwell clock in whole milliseconds. A PeerLink belongs to the
// pump's thread alone.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/engine_layout.h"
#include "engine/pump_message.h"
#include "foundation/input_config.h"
#include "transport/peer_message.h"

namespace bw {

// Captured positions and deltas (pointer, wheel, focus) must be finite and no
// larger than this in magnitude; other events are dropped whole. Far beyond
// any display arrangement, and small enough that a full batch of merged
// motions stays finite.
inline constexpr double INPUT_COORD_LIMIT = 1e7;

struct PeerLink {
  std::string local_id;
  std::string peer_id;
  InputConfig config;
  std::uint64_t pending_since_ms = 0;  // dwell clock when the pointer began to rest at pending_edge
  std::optional<Edge> pending_edge;
  EngineLayout layout;
  // While local: the last pointer position seen. While on the peer: the
  // centre of the local screen, where the local pointer is kept.
  PointerPos local_pos;
  PointerPos remote_pos;  // the peer's pointer, in the peer's pixels
  PointerPos return_pos;  // the local pointer when control left this computer
  bool remote = false;    // control is on the peer
  bool note_shown = false;     // the unconnected-edge note was given for this push
  bool lock = false;           // the Lock hotkey's crossing lock

  // Forwarded to the peer and not yet released there, so that handing
  // control back can release them: key codes (as sent) in press order, and
  // MouseButtonKind values as bits.
  std::vector<std::uint32_t> held_keys;
  std::uint8_t held_buttons = 0;
};

PeerLink peer_link_new(std::string local_id, std::string peer_id, InputConfig config, EngineLayout layout);

// One captured event: a MouseMove with a location goes through the pointer
// rules (dwell and entry while local; while on the peer its own delta is
// forwarded and the local pointer pinned to the centre), every other event
// through filter_captured_event. Events whose numbers are out of range
// produce nothing.
PumpOutput handle_captured_event(PeerLink& link, const std::optional<PointerPos>& location,
                                 const PeerMessage& message, std::uint64_t now_ms);

// The local pointer is at `pos` (local screen pixels) while control is local;
// nothing while it is on the peer.
PumpOutput pointer_position_event(PeerLink& link, PointerPos pos, std::uint64_t now_ms);

// Every captured event other than a pointer position: hotkeys, and what is
// forwarded while control is on the peer (keys swapped when configured).
PumpOutput filter_captured_event(PeerLink& link, const PeerMessage& message);

// A pointer motion while control is on the peer: moves the peer's pointer
// model, returns control when it is pushed through an edge toward this
// computer, otherwise forwards the motion. With `pin`, the local pointer is
// warped back to the centre of the local screen.
PumpOutput decide_edge_crossing(PeerLink& link, double dx, double dy, bool pin);

// Crossing is disabled in the settings, locked in the settings, or locked by
// the Lock hotkey: neither the pointer nor a hotkey may move control away.
bool crossing_blocked(const PeerLink& link);

// Moves control to the peer: the peer's pointer enters at `entry` (peer
// pixels), `return_to` is kept for the way back, the local pointer is kept at
// the centre of the local screen. Outputs SetSwallow true, FocusEnter at the
// entry and a warp to the local centre.
PumpOutput enter_peer(PeerLink& link, PointerPos entry, PointerPos return_to);

// Hands control back to this computer with the local pointer at `local_target`:
// releases on the peer what was forwarded and is still held (non-modifier
// keys, then mouse buttons, then modifiers; with `all_modifiers` the four
// modifier keys 16, 17, 18 and 91 whether held or not), then SetSwallow false
// and a warp to `local_target`. Nothing when control is local.
PumpOutput return_control(PeerLink& link, PointerPos local_target, bool all_modifiers);

// The local and the peer's pixel size (each at least 1) and the local centre.
PointerPos local_pixels(const PeerLink& link);
PointerPos peer_pixels(const PeerLink& link);
PointerPos local_centre(const PeerLink& link);

}  // namespace bw
