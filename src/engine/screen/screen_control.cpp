#include "engine/screen/screen_control.h"

#include "engine/screen/latest_screen_frame.h"
#include "engine/screen/remote_input.h"

namespace bw {

std::uint64_t screen_session_begin(ScreenPumpState& state) {
  state.session = open_frame_session();
  open_remote_input_session(state.session);
  return state.session;
}

void screen_session_end(ScreenPumpState& state) {
  close_frame_session(state.session);
  close_remote_input_session(state.session);
}

Status screen_pump_pass(ScreenPumpState& state, PointerPos peer_size,
                        const std::function<Status(const PeerMessage&)>& send_ctl,
                        const std::function<Status(const PeerMessage&)>& send_input) {
  const bool viewing = SCREEN_VIEWING.load();
  if (viewing && !state.viewing_sent) {
    if (auto sent = send_ctl(msg::ScreenCtl{1}); !sent) return sent;
    state.viewing_sent = true;
  }
  // Only this session's input; another session's stays for its own pump.
  const auto entries = drain_remote_input_queue(state.session);
  if (state.viewing_sent) {
    // Also the pass that finds viewing switched off forwards what was queued
    // before it looked: the page sends the releases of what is held first
    // and only then switches viewing off, and a pass seldom falls between.
    for (const RemoteInputEntry& entry : entries) {
      for (const PeerMessage& message :
           remote_input_to_message(state.remote_input_pos, entry, peer_size.x, peer_size.y)) {
        if (auto sent = send_input(message); !sent) return sent;
      }
    }
  } else if (!entries.empty()) {
    state.remote_input_pos.reset();
  }
  if (!viewing && state.viewing_sent) {
    if (auto sent = send_ctl(msg::ScreenCtl{0}); !sent) return sent;
    state.remote_input_pos.reset();
    clear_remote_input_queue(state.session);
    state.viewing_sent = false;
  }
  return {};
}

}  // namespace bw
