/*
 * Checks an inbound controller's Auth digest against known tokens and grants exclusive control by
 * session generation. admit_controller advances shared.session_gen, so older sessions of the same
 * identity can see they are superseded. release_controller clears the hold only for its own
 * generation.
 */
#include "engine/inbound_auth.h"

#include <mutex>

#include "foundation/text.h"

namespace bw {

bool preauth_digest_matches(std::string_view hex, const Digest& digest) {
  if (hex.size() != 64) return false;
  const auto bytes = hex_decode(hex);
  if (!bytes || bytes->size() != digest.size()) return false;
  unsigned diff = 0;
  // ORing the XOR of every byte avoids an early exit.
  for (std::size_t i = 0; i < digest.size(); ++i) diff |= static_cast<unsigned>((*bytes)[i] ^ digest[i]);
  return diff == 0;
}

std::optional<ControllerIdentity> find_controller_identity(const Settings& settings, EngineShared& shared,
                                                           const Digest& digest) {
  for (const Machine& m : settings.machines) {
    if (m.id == settings.self_id || !m.token) continue;
    if (sha256_matches(*m.token, digest)) return ControllerIdentity{m.id, m.name, m.id};
  }
  {
    std::lock_guard lock(shared.responder_paired_mutex);
    for (const ResponderPairing& p : shared.responder_paired) {
      // The key is prefixed "ip-" and no peer id is given.
      if (sha256_matches(p.token, digest)) return ControllerIdentity{std::nullopt, p.addr, "ip-" + p.addr};
    }
  }
  for (const PreauthEntry& e : shared.preauth) {
    if (preauth_digest_matches(e.digest, digest)) {
      const std::string id = "acct-" + e.device_id;
      return ControllerIdentity{id, e.name, id};
    }
  }
  return std::nullopt;
}

std::optional<std::uint64_t> admit_controller(EngineShared& shared, const std::string& key) {
  std::lock_guard lock(shared.controller_mutex);
  const std::uint64_t current = shared.session_gen.load();
  // Only a hold by a different key at the current generation refuses. A hold from an older
  // generation is stale and gets overwritten.
  if (shared.controller && shared.controller->generation == current && shared.controller->key != key) {
    return std::nullopt;
  }
  // fetch_add returns the old value, so a generation of 4 becomes 5 and 5 is returned.
  const std::uint64_t generation = shared.session_gen.fetch_add(1) + 1;
  shared.controller = ControllerHold{key, generation};
  return generation;
}

void release_controller(EngineShared& shared, std::uint64_t generation) {
  std::lock_guard lock(shared.controller_mutex);
  // A superseded session's release leaves the newer holder in place.
  if (shared.controller && shared.controller->generation == generation) shared.controller.reset();
}

}  // namespace bw
