// What the controller pump is asked to do for one captured event: an ordered
// list of PumpMessage. A PeerMessage is sent to the peer; the three local
// kinds never reach the wire (warp the local pointer, switch swallowing of
// local input, log a note).
//
// Plain data; produced and consumed on the pump's thread.
#pragma once

#include <string>
#include <variant>
#include <vector>

#include "transport/peer_message.h"

namespace bw {

namespace pump {
// Move the local pointer to (x, y), local screen pixels.
struct WarpCursor {
  double x = 0, y = 0;
  bool operator==(const WarpCursor&) const = default;
};
// While on, the local system no longer sees captured input (the tap swallows it).
struct SetSwallow {
  bool on = false;
  bool operator==(const SetSwallow&) const = default;
};
// Logged as "[<local_id>] note: <text>".
struct Note {
  std::string text;
  bool operator==(const Note&) const = default;
};
}  // namespace pump

using PumpMessage = std::variant<PeerMessage, pump::WarpCursor, pump::SetSwallow, pump::Note>;

// The output list for one event, dispatched in order.
using PumpOutput = std::vector<PumpMessage>;

}  // namespace bw
