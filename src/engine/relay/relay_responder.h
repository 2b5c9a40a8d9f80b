// The relay responder: while this computer holds pre-authorisations, its
// engine keeps a standing relay connection for the device listed last, so
// that device can reach this engine from another network. Each meeting
// gets the crypto handshake, then a pump between the relay and this
// engine's own port, where the ordinary listener authenticates the session
// like any other. A relay connection serves one meeting, bridged or failed:
// the next meeting is on a fresh connection, so nothing left of a failed
// one (a replayed stream's records) can pose as the next one's frame. The peer's candidates are never connected to (see
// relay_bridge.h): nothing would use such a connection.
//
// Threads: the responder thread (which also runs each session's opening
// direction), the pump's sealing thread, the relay io thread, and one stop
// watcher per bridged session that ends with its session. The responder
// takes `relay_peer_mutex` alone and briefly.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/engine_shared.h"
#include "engine/relay/relay_splice.h"

namespace bw {

// The thread body: attempts until `stop` is set, backing off after each
// attempt (ResponderBackoff). Every step of setting up an attempt (sign-in,
// relay authorisation, relay connection) watches `stop`, so an engine stop
// ends the setup within a step of the back-off (100 ms), and the local
// engine port is never dialled once `stop` is set: a stopped engine's
// responder does not linger at the relay beside its successor's. `port` is
// the engine's configured port; with 0 the responder uses the one its
// listener was given (EngineShared::listening_port).
void relay_responder_loop(std::shared_ptr<EngineShared> shared, std::uint16_t port);

// The responder's count of failed attempts and the back-off it gives. Only
// an attempt that ended before any session ran through it counts; one that
// bridged a session sets the count back to 0 (a relay connection serves one
// meeting, so every bridged session ends its attempt, and the reconnect
// after it must not slow down session by session). A session counts as
// bridged once a record of the peer opened in it: a forged handshake frame
// alone (no key behind it) is a failure. The wait is the table's
// entry for the count, capped at the last entry: with the product's table
// 6, 12, 24 and then 30 s after failures, 3 s after a bridged session.
class ResponderBackoff {
 public:
  explicit ResponderBackoff(std::vector<std::chrono::milliseconds> table) : table_(std::move(table)) {}
  // The wait after an attempt ended; `bridged` when a session ran through it.
  std::chrono::milliseconds after_attempt(bool bridged);
  std::uint32_t failures() const { return failures_; }

 private:
  std::vector<std::chrono::milliseconds> table_;
  std::uint32_t failures_ = 0;
};

// Raises `session_stop` once the engine's `stop` is set, looking every
// `interval`; ends as soon as the session's flag is raised by anyone, so a
// watcher never outlives its session by more than one interval.
void relay_stop_watcher(std::shared_ptr<EngineShared> shared, StopFlag session_stop, std::chrono::milliseconds interval);

// The 32 bytes of a 64-character hexadecimal digest (either case); none
// otherwise.
std::optional<Digest> decode_preauth_digest(std::string_view hex);

// The account device the responder bridges now, if any.
std::optional<std::string> relay_peer(EngineShared& shared);

}  // namespace bw
