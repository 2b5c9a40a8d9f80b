#include "engine/controller_session.h"
#include "engine/engine_shared.h"

namespace bw {

// The workers every engine of this program starts besides the listener: the
// controlling side's session loop (started on every engine start; it finds
// out itself whether there is a peer to serve). The relay responder
// (`relay_responder_loop`, started only with pre-authorisations) goes here
// once it exists; until then pre-authorised account devices reach this
// computer through the listener alone.
EngineWorkers default_engine_workers() {
  EngineWorkers workers;
  workers.controller_session_loop = [](Settings settings, std::shared_ptr<EngineShared> shared) {
    controller_session_loop(std::move(settings), std::move(shared));
  };
  return workers;
}

}  // namespace bw
