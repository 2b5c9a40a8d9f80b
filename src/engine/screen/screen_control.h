// The controller pump's share of screen viewing, run at every pass of its
// loop: telling the peer to start or stop its screen stream as SCREEN_VIEWING
// changes, and forwarding the screen page's queued input while viewing.
//
// Input is forwarded only to the session it was made for: the pump opens its
// session with screen_session_begin, which numbers it (the frame session its
// reader stores frames under, named in the page's frame reply) and empties
// the input queue; a pass forwards only entries made on a frame of that
// session; screen_session_end empties the queue again.
//
// ScreenPumpState belongs to one pump (one session) and its thread alone. The
// pump hands in how to send: the stream switch goes through its crossing
// filter or straight out, input through its writer; neither callback is
// called with a cell's lock held.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "engine/engine_layout.h"
#include "foundation/error.h"
#include "transport/peer_message.h"

namespace bw {

struct ScreenPumpState {
  bool viewing_sent = false;                  // what the peer was last told
  std::optional<PointerPos> remote_input_pos;  // see remote_input_to_message
  std::uint64_t session = 0;                  // the frame session; 0 before it begins
};

// Opens a new frame session for this pump (open_frame_session: the latest
// frame is emptied) and empties REMOTE_INPUT_QUEUE: whatever was queued
// belongs to no picture of this session. Returns the session's number, also
// kept in `state`, which the pump hands to its reader.
std::uint64_t screen_session_begin(ScreenPumpState& state);

// The session ends: its frames are closed (close_frame_session) and
// REMOTE_INPUT_QUEUE is emptied.
void screen_session_end(ScreenPumpState& state);

// One pass: when SCREEN_VIEWING differs from `viewing_sent`, sends ScreenCtl
// 1 or 0 through `send_ctl` (on stopping, also forgets the pointer position
// and empties REMOTE_INPUT_QUEUE). Then drains the queue and discards every
// entry made for another session than `state.session`; while viewing, each
// remaining entry becomes messages for a peer of `peer_size` pixels, each
// sent through `send_input` in order; otherwise they are discarded too (and
// the pointer position forgotten when there were any). The first send error
// is returned at once.
Status screen_pump_pass(ScreenPumpState& state, PointerPos peer_size,
                        const std::function<Status(const PeerMessage&)>& send_ctl,
                        const std::function<Status(const PeerMessage&)>& send_input);

}  // namespace bw
