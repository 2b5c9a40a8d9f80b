// The relay responder: while this computer holds pre-authorisations, its
// engine keeps a standing relay connection for the device listed last, so
// that device can reach this engine from another network. Each meeting
// gets one informational connection attempt toward the peer's first
// candidate, then the crypto handshake, then a pump between the relay and
// this engine's own port, where the ordinary listener authenticates the
// session like any other.
//
// Threads: the responder thread (which also runs each session's opening
// direction), the pump's sealing thread, the relay io thread, and one stop
// watcher per bridged session that ends with its session. The responder
// takes `relay_peer_mutex` alone and briefly.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "engine/engine_shared.h"
#include "engine/relay_splice.h"

namespace bw {

// The thread body: attempts until `stop` is set, backing off after each
// failed attempt (the waits of options.relay.responder_backoff, indexed by
// the failure count after it was raised, capped at the last entry).
void relay_responder_loop(std::shared_ptr<EngineShared> shared, std::uint16_t port);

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
