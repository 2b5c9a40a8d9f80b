// Who may control this computer: the digest check of an inbound session's
// Auth and exclusive control.
//
// A digest is compared, in this order, with SHA-256 of the pair tokens of the
// settings' machines (the local machine and machines without a token
// skipped), with SHA-256 of the tokens of pairings made as the answering side
// since the engine started, and with the pre-authorised digests of the
// account service (only entries of exactly 64 hexadecimal characters count).
// Every comparison looks at all 32 bytes, so the time does not tell how much
// of a digest was right.
//
// Admission holds `controller_mutex` while it reads the generation, draws a
// new one and stores the holder, so two controllers that authenticate at the
// same moment are admitted one after the other. Any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/engine_shared.h"
#include "foundation/settings.h"
#include "foundation/sha256.h"

namespace bw {

// The admitted controller as the session reports it.
struct ControllerIdentity {
  std::optional<std::string> peer_id;  // machine id; absent for an answering-side pairing
  std::string label;                   // shown as the controller's name
  std::string key;                     // identity key stored in `controller`
  bool operator==(const ControllerIdentity&) const = default;
};

// True when `hex` is exactly 64 hexadecimal characters (either case) that
// decode to `digest`; all 32 bytes are compared whatever they hold.
bool preauth_digest_matches(std::string_view hex, const Digest& digest);

// The first match in the order above, or none. Takes `responder_paired_mutex`.
std::optional<ControllerIdentity> find_controller_identity(const Settings& settings, EngineShared& shared,
                                                           const Digest& digest);

// Takes control for `key`: the new session generation, or none when another
// identity holds control through the current generation (the same identity
// is admitted again and supersedes its older session).
std::optional<std::uint64_t> admit_controller(EngineShared& shared, const std::string& key);

// Clears `controller` if it still holds this generation.
void release_controller(EngineShared& shared, std::uint64_t generation);

}  // namespace bw
