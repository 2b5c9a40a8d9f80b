#include "engine/screen/screen_control.h"

#include "engine/screen/latest_screen_frame.h"
#include "engine/screen/remote_input.h"

namespace bw {

std::uint64_t screen_session_begin(ScreenPumpState& state) {
  state.session = open_frame_session();
  clear_remote_input_queue();
  return state.session;
}

void screen_session_end(ScreenPumpState& state) {
  close_frame_session(state.session);
  clear_remote_input_queue();
}

Status screen_pump_pass(ScreenPumpState& state, PointerPos peer_size,
                        const std::function<Status(const PeerMessage&)>& send_ctl,
                        const std::function<Status(const PeerMessage&)>& send_input) {
  const bool viewing = SCREEN_VIEWING.load();
  if (viewing != state.viewing_sent) {
    if (auto sent = send_ctl(msg::ScreenCtl{static_cast<std::uint8_t>(viewing ? 1 : 0)}); !sent) return sent;
    if (!viewing) {
      state.remote_input_pos.reset();
      clear_remote_input_queue();
    }
    state.viewing_sent = viewing;
  }
  auto entries = drain_remote_input_queue();
  // Input made on another session's picture (or on none) reaches nobody.
  std::erase_if(entries, [&](const RemoteInputEntry& entry) {
    return state.session == 0 || entry.session != state.session;
  });
  if (!viewing) {
    if (!entries.empty()) state.remote_input_pos.reset();
    return {};
  }
  for (const RemoteInputEntry& entry : entries) {
    for (const PeerMessage& message : remote_input_to_message(state.remote_input_pos, entry, peer_size.x, peer_size.y)) {
      if (auto sent = send_input(message); !sent) return sent;
    }
  }
  return {};
}

}  // namespace bw
