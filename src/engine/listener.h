// The engine's listener: accepts TCP connections on the engine port and gives
// each its own detached session thread (engine/inbound_session.h).
//
// Runs on its own thread, spawned by the supervisor with the whole
// EngineConfig. It binds 0.0.0.0:<port> with SO_REUSEADDR, retrying a busy
// port for a short while (a restarted engine's predecessor may not have let
// go of it yet). A stop takes effect at the next accepted connection; the
// stop makes one to wake it. A failed accept or a connection whose socket
// options cannot be set costs only that connection: no host on the network
// can end the listener.
#pragma once

#include "engine/engine_shared.h"
#include "foundation/error.h"
#include "transport/socket.h"

namespace bw {

// The listener thread's body. Success when it ends because of `stop`; an
// error when it cannot bind (or its socket stops being a listener).
Status engine_listener_loop(const EngineConfig& config);

// Prepares one accepted socket (no-delay on, 5 s send timeout) and starts its
// detached session thread. When the socket cannot be prepared it is closed,
// the failure is logged, and false is returned; the listener goes on.
bool hand_over_connection(const EngineConfig& config, Socket socket);

}  // namespace bw
