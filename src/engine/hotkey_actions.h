// The controller's hotkeys and the key rewriting applied to forwarded keys:
// Switch toggles control between this computer and the peer, Lock toggles the
// crossing lock (and brings control home), Goto jumps to a named machine; the
// Command/Windows swap exchanges control and command for a peer that expects
// the other convention.
//
// Functions over the session's PeerLink; the pump's thread only.
#pragma once

#include <cstdint>
#include <optional>

#include "engine/peer_link.h"
#include "engine/pump_message.h"
#include "transport/peer_message.h"

namespace bw {

// A pressed key (code, modifiers) against the bindings: the first binding
// whose key and modifiers both match exactly wins. None when no binding
// matches (the key then goes on as any other key); else the action's output.
// A matched press is consumed: it is never forwarded.
std::optional<PumpOutput> apply_hotkey_action(PeerLink& link, std::uint32_t code, std::uint8_t modifiers);

// Moves control to the peer, entering at the centre of its screen. Nothing
// when control is already there; a note when crossing is disabled or locked.
PumpOutput hotkey_jump(PeerLink& link);

// Brings control back to this computer, the local pointer where it was when
// control left: releases the four modifier keys (and whatever else was
// forwarded and is still held) on the peer, stops swallowing, warps back.
// Nothing when control is local.
PumpOutput release_modifiers(PeerLink& link);

// The Command/Windows swap of one key: control (bit 1) and command (bit 3)
// change places in the modifiers; codes 91 and 92 (the Windows keys) become
// 17 (control), and 162, 163 and 17 (the control keys) become 91.
msg::Key swap_cmd_win_key(msg::Key key);

}  // namespace bw
