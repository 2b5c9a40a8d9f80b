// Pairing by consent, the answering side: a computer that sends PairRequest
// as the first frame of an inbound connection asks this computer's user to
// pair. The request waits in the engine's single pending-request slot, where
// the pages find and answer it; the session tells the asking computer the
// verdict (PairDecision) and, on acceptance, runs the pairing hello on the
// same connection. The pairing is then remembered by the running engine at
// once (so the new peer can authenticate before any settings reload) and
// handed to the shell's `on_paired`, which stores it in the settings.
//
// Runs on the inbound session thread. The pages take `pending_pair_mutex`
// and then the request's own lock, each briefly; the session takes them one
// at a time and never holds one while it sleeps. The engine status is never
// changed here.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "engine/engine_shared.h"
#include "foundation/settings.h"
#include "transport/connection.h"
#include "transport/peer_message.h"

namespace bw {

// The verdict byte of PairDecision as this side sends it.
enum class PairVerdict : std::uint8_t {
  Accepted = 0,  // the pairing hello follows on the same connection
  Refused = 1,   // refused by the local user
  NoAnswer = 2,  // no answer within the wait
  Busy = 3,      // another request is already waiting
};

// The pairing branch of an inbound session whose first frame was `request`.
// Ends when the request is resolved; the caller then closes the connection.
void pairing_by_consent(const msg::PairRequest& request, Connection& conn, const Settings& settings,
                        EngineShared& shared, const PairedCallback& on_paired);

// Empties the pending-request slot only if it still holds this very request.
void clear_pending_pair_request(EngineShared& shared, const std::shared_ptr<PendingPairRequest>& request);

// Removes every entry whose address equals the new record's (the caller
// holds `responder_paired_mutex`).
void forget_responder_pairing(std::vector<ResponderPairing>& list, const ResponderPairing& record);

// This computer's PairInfo: the local machine's resolution and OS byte (0 for
// an unknown OS text); all zero without a local machine.
msg::PairInfo own_pair_info(const Settings& settings);

}  // namespace bw
