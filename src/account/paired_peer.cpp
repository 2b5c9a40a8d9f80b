/*
 * Keeps one settings machine per paired LAN peer. upsert_paired_peer_machine splits the machine
 * list into older entries of the peer (is_older_entry) and the rest. It builds one new machine
 * from the record, filling gaps from the first older entry, and appends it. holds_paired_peer runs
 * the same match without changing anything. paired_peer_record_of turns a stored machine back into
 * a record. The self_id machine is excluded from matching.
 */
#include "account/paired_peer.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace bw {
namespace {

// The host part of a stored address: the text before its last ':', or the
// whole text when it has none.
std::string_view address_host(std::string_view addr) {
  const auto colon = addr.rfind(':');
  return colon == std::string_view::npos ? addr : addr.substr(0, colon);
}

bool is_older_entry(const Machine& m, const PairedPeerRecord& record, std::string_view new_id) {
  // Any one of the four matches is enough: the derived id, the beacon id, the address host or the
  // token.
  if (m.id == new_id) return true;
  if (record.peer_id && m.id == *record.peer_id) return true;
  if (m.addr && address_host(*m.addr) == record.host) return true;
  return m.token && *m.token == record.token;
}

std::string opposite_role(std::string_view local_role) {
  return local_role == "controller" ? "controlled" : "controller";
}

}  // namespace

std::string paired_peer_machine_id(std::string_view host) {
  std::string id = "peer-";
  id.append(host);
  std::replace(id.begin() + 5, id.end(), '.', '-');
  return id;
}

std::string upsert_paired_peer_machine(Settings& settings, const PairedPeerRecord& record, bool answering_side) {
  const std::string id = paired_peer_machine_id(record.host);

  double local_x = 0;
  double local_y = 0;
  double local_width = 0;
  std::string local_role = "controller";
  // Without a self machine the local place is 0,0 with width 0 and role controller, so a
  // first-time peer becomes controlled.
  if (const Machine* self = find_self_machine(settings)) {
    local_x = self->x;
    local_y = self->y;
    local_width = self->resolution.width;
    local_role = self->role;
  }

  std::vector<Machine> older;
  std::vector<Machine> others;
  for (Machine& m : settings.machines) {
    if (m.id != settings.self_id && is_older_entry(m, record, id)) older.push_back(std::move(m));
    else others.push_back(std::move(m));
  }
  // `older` is not changed after this, so the pointer stays valid until the function returns.
  const Machine* first_older = older.empty() ? nullptr : &older.front();

  Machine peer;
  peer.id = id;

  // A name equal to the host counts as no name, so an older entry's real name wins over a bare
  // address.
  if (record.name && !record.name->empty() && *record.name != record.host) {
    peer.name = *record.name;
  } else {
    peer.name = record.host;
    for (const Machine& m : older) {
      if (!m.name.empty() && m.name != record.host) {
        peer.name = m.name;
        break;
      }
    }
  }

  if (record.os) peer.os = *record.os;
  else if (first_older != nullptr) peer.os = first_older->os;
  else peer.os = "windows";

  // A 0x0 size counts as unknown even when size_known is set.
  const bool size_given = record.size_known && (record.width != 0 || record.height != 0);
  if (first_older != nullptr) {
    peer.resolution = size_given ? Resolution{record.width, record.height} : first_older->resolution;
    peer.x = first_older->x;
    peer.y = first_older->y;
    peer.w = first_older->w;
    peer.h = first_older->h;
    peer.on_canvas = first_older->on_canvas;
    peer.role = first_older->role;
  } else {
    peer.resolution = size_given ? Resolution{record.width, record.height} : PAIRED_PEER_DEFAULT_RESOLUTION;
    peer.role = opposite_role(local_role);
    peer.y = local_y;
    peer.w = 0;
    peer.h = 0;
    peer.on_canvas = false;
    if (!answering_side) {
      // Example: local x 0 and width 1920 give x 192 on the asking side. On the answering side a
      // 1920-wide peer gets x -192.
      peer.x = local_x + local_width / 10;
    } else {
      // A peer of unknown size is taken to be 1920 wide.
      const double peer_width = size_given ? record.width : PAIRED_PEER_DEFAULT_RESOLUTION.width;
      peer.x = local_x - peer_width / 10;
    }
  }

  // The stored address always names the engine port and the token is always the new one, whatever
  // the older entry held.
  peer.addr = record.host + ":" + std::to_string(PAIRED_PEER_ENGINE_PORT);
  peer.token = record.token;
  peer.path.reset();

  others.push_back(std::move(peer));
  settings.machines = std::move(others);
  return id;
}

bool holds_paired_peer(const Settings& settings, const PairedPeerRecord& record) {
  const std::string id = paired_peer_machine_id(record.host);
  return std::any_of(settings.machines.begin(), settings.machines.end(), [&](const Machine& m) {
    return m.id != settings.self_id && is_older_entry(m, record, id);
  });
}

std::optional<PairedPeerRecord> paired_peer_record_of(const Machine& machine) {
  if (!machine.token || !machine.addr) return std::nullopt;
  const std::string_view host = address_host(*machine.addr);
  // Only machines whose id derives from their own address host count, so a machine holding a token
  // under another id gives none.
  if (host.empty() || machine.id != paired_peer_machine_id(host)) return std::nullopt;
  PairedPeerRecord record;
  record.host = std::string(host);
  record.token = *machine.token;
  record.name = machine.name;
  record.os = machine.os;
  record.size_known = true;
  record.width = machine.resolution.width;
  record.height = machine.resolution.height;
  return record;
}

}  // namespace bw
