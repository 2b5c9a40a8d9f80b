#include "engine/controller_session.h"
#include "engine/engine_shared.h"
#include "engine/relay/relay_responder.h"

namespace bw {

// The workers every engine of this program starts besides the listener: the
// controlling side's session loop (started on every engine start; it finds
// out itself whether there is a peer to serve) and the relay responder
// (started by the supervisor only when the engine holds pre-authorisations).
EngineWorkers default_engine_workers() {
  EngineWorkers workers;
  workers.controller_session_loop = [](Settings settings, std::shared_ptr<EngineShared> shared) {
    controller_session_loop(std::move(settings), std::move(shared));
  };
  workers.relay_responder_loop = [](std::shared_ptr<EngineShared> shared, std::uint16_t port) {
    relay_responder_loop(std::move(shared), port);
  };
  return workers;
}

}  // namespace bw
