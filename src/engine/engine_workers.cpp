#include "engine/engine_shared.h"

namespace bw {

// The workers every engine of this program starts besides the listener.
// Here goes, once it exists, the controlling side's session loop
// (`controller_session_loop`, started on every engine start), and the relay
// responder (`relay_responder_loop`, started only with pre-authorisations).
// Until then an engine is the controlled side only, and pre-authorised
// account devices reach it through the listener alone.
EngineWorkers default_engine_workers() { return EngineWorkers{}; }

}  // namespace bw
