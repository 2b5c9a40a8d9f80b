// The controller pump's share of screen viewing, run at every pass of its
// loop: telling the peer to start or stop its screen stream as SCREEN_VIEWING
// changes, and forwarding the screen page's queued input while viewing.
//
// Input is forwarded only to the session it was made for: the pump opens its
// session with screen_session_begin, which numbers it (the frame session its
// reader stores frames under, named in the page's frame reply) and opens it
// in the input queue; a pass takes only entries made on a frame of that
// session, leaving another session's (a restart runs the old pump beside the
// new one for a while); screen_session_end drops what is left of its own.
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
// frame is emptied) and opens it in REMOTE_INPUT_QUEUE
// (open_remote_input_session). Returns the session's number, also kept in
// `state`, which the pump hands to its reader.
std::uint64_t screen_session_begin(ScreenPumpState& state);

// The session ends: its frames are closed (close_frame_session) and its
// queued input dropped (close_remote_input_session); a newer session's stays.
void screen_session_end(ScreenPumpState& state);

// One pass:
//  1. SCREEN_VIEWING on while the peer was last told off: ScreenCtl 1
//     through `send_ctl`.
//  2. Takes this session's entries out of the queue (another session's stay).
//     While the peer views, each becomes messages for a peer of `peer_size`
//     pixels, sent through `send_input` in order; this includes the pass
//     that finds viewing switched off, so releases the page sent before
//     switching it off still go out. Otherwise they are discarded (and the
//     pointer position forgotten when there were any).
//  3. SCREEN_VIEWING off while the peer was last told on: ScreenCtl 0, the
//     pointer position forgotten, the session's entries cleared.
// The first send error is returned at once.
Status screen_pump_pass(ScreenPumpState& state, PointerPos peer_size,
                        const std::function<Status(const PeerMessage&)>& send_ctl,
                        const std::function<Status(const PeerMessage&)>& send_input);

}  // namespace bw
