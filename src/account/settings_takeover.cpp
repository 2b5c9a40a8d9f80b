#include "account/settings_takeover.h"

#include <optional>
#include <string>

#include "account/account_grants.h"
#include "account/paired_peer.h"

namespace bw {
namespace {

bool holds_id(const Settings& settings, const std::string& id) {
  for (const Machine& m : settings.machines) {
    if (m.id == id) return true;
  }
  return false;
}

// Every way of storing a machine anew gives it the role opposite to the
// local machine's, which is now the stored one.
std::string role_beside(const Settings& stored) {
  const Machine* self = find_self_machine(stored);
  return self == nullptr || self->role == "controller" ? "controlled" : "controller";
}

// A machine the stored record knows nothing of. Every way of storing a new
// machine places it relative to the local machine: it keeps its place
// relative to the local machine this run started with, now the stored one.
void add_new(Settings& stored, Machine machine, const std::optional<Machine>& started_self) {
  const Machine* self = find_self_machine(stored);
  if (self != nullptr && started_self) {
    machine.x += self->x - started_self->x;
    machine.y += self->y - started_self->y;
  }
  machine.role = role_beside(stored);
  stored.machines.push_back(std::move(machine));
}

}  // namespace

void adopt_stored_record(Settings& record, Settings stored) {
  std::optional<Machine> started_self;
  if (const Machine* self = find_self_machine(record)) started_self = *self;
  for (const Machine& m : record.machines) {
    if (m.id == record.self_id || m.id == stored.self_id) continue;
    if (!m.token) {
      // A grant: on a readable file it would not have touched a stored
      // pairing, and the stored way to reach the machine is the one kept.
      if (!holds_id(stored, m.id)) add_new(stored, m, started_self);
      continue;
    }
    // Paired in this run: the pairing wins over what the file holds.
    if (std::optional<PairedPeerRecord> peer = paired_peer_record_of(m)) {
      if (holds_paired_peer(stored, *peer)) {
        upsert_paired_peer_machine(stored, *peer, false);
      } else {
        add_new(stored, m, started_self);
      }
    } else if (holds_id(stored, m.id)) {
      // An account device connected in this run, as connecting stores it.
      Machine connected = m;
      connected.role = role_beside(stored);
      keep_canvas_place(stored, connected);
      upsert_machine(stored, std::move(connected));
    } else {
      add_new(stored, m, started_self);
    }
  }
  record = std::move(stored);
}

}  // namespace bw
