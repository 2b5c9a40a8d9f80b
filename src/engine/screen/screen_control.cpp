#include "engine/screen/screen_control.h"

#include "engine/screen/latest_screen_frame.h"
#include "engine/screen/remote_input.h"

namespace bw {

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
  const auto entries = drain_remote_input_queue();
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
