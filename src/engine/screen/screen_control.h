// The controller pump's share of screen viewing, run at every pass of its
// loop: telling the peer to start or stop its screen stream as SCREEN_VIEWING
// changes, and forwarding the screen page's queued input while viewing.
//
// ScreenPumpState belongs to one pump (one session) and its thread alone. The
// pump hands in how to send: the stream switch goes through its crossing
// filter or straight out, input through its writer; neither callback is
// called with a cell's lock held.
#pragma once

#include <functional>
#include <optional>

#include "engine/engine_layout.h"
#include "foundation/error.h"
#include "transport/peer_message.h"

namespace bw {

struct ScreenPumpState {
  bool viewing_sent = false;                  // what the peer was last told
  std::optional<PointerPos> remote_input_pos;  // see remote_input_to_message
};

// One pass: when SCREEN_VIEWING differs from `viewing_sent`, sends ScreenCtl
// 1 or 0 through `send_ctl` (on stopping, also forgets the pointer position
// and empties REMOTE_INPUT_QUEUE). Then drains the queue: while viewing, every
// entry becomes messages for a peer of `peer_size` pixels, each sent through
// `send_input` in order; otherwise the entries are discarded (and the pointer
// position forgotten when there were any). The first send error is returned
// at once.
Status screen_pump_pass(ScreenPumpState& state, PointerPos peer_size,
                        const std::function<Status(const PeerMessage&)>& send_ctl,
                        const std::function<Status(const PeerMessage&)>& send_input);

}  // namespace bw
