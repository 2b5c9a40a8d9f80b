/*
 * Turns the grants in a heartbeat reply into stored pre-authorisations and account machines in the
 * settings. heartbeat_grants keeps only well-formed grants, and process_grants handles them in
 * order. For a grant whose digest is not yet stored, it looks up the device, adds the machine
 * through apply_grants and then writes the pre-authorisation. A grant whose step fails goes back
 * to the caller for the next round. add_account_machine places the new machine beside the local
 * one with the opposite role, and keep_canvas_place restores a layout the user already arranged.
 */
#include "account/account_grants.h"

#include <algorithm>

#include "account/preauth.h"
#include "foundation/engine_log.h"
#include "foundation/text.h"

namespace bw {

std::optional<AccountGrant> visit_grant_field(const JsonValue& value) {
  auto from = json_opt_string(value, "from_device_id");
  auto digest = json_opt_string(value, "token_digest");
  // A grant missing either string is dropped whole, never half-filled; heartbeat_grants then skips
  // it without error.
  if (!from || !digest) return std::nullopt;
  return AccountGrant{std::move(*from), std::move(*digest)};
}

std::vector<AccountGrant> heartbeat_grants(const JsonValue& body) {
  std::vector<AccountGrant> out;
  const JsonValue* grants = json_get(body, "grants");
  if (grants == nullptr || !grants->is_array()) return out;
  for (const JsonValue& element : *grants->if_array()) {
    if (auto grant = visit_grant_field(element)) out.push_back(std::move(*grant));
  }
  return out;
}

std::string account_machine_id(std::string_view device_id) { return "acct-" + std::string(device_id); }

void keep_canvas_place(const Settings& settings, Machine& machine) {
  for (const Machine& old : settings.machines) {
    // The first machine with the same id supplies the layout; position, canvas size, resolution
    // and canvas presence are all taken over.
    if (old.id != machine.id) continue;
    machine.x = old.x;
    machine.y = old.y;
    machine.w = old.w;
    machine.h = old.h;
    machine.resolution = old.resolution;
    machine.on_canvas = old.on_canvas;
    return;
  }
}

namespace {

// The account machine added to `settings` (see apply_grants); false when a
// machine of that id already holds a pair token.
bool add_account_machine(Settings& settings, const std::string& id, std::string_view name, std::string_view os,
                         std::string_view lan_ip) {
  for (const Machine& m : settings.machines) {
    // An already paired machine of this id is left untouched, and false is returned before
    // anything in `next` changes.
    if (m.id == id && m.token.has_value()) return false;
  }
  // Without a local machine the new one sits at x = -192, y = 0, and the local role counts as
  // "controller". With the local machine at x = 400, y = 100 it lands at x = 208, y = 100.
  double x = -ACCOUNT_MACHINE_OFFSET_X;
  double y = 0;
  std::string local_role = "controller";
  if (const Machine* self = find_self_machine(settings)) {
    x = self->x - ACCOUNT_MACHINE_OFFSET_X;
    y = self->y;
    local_role = self->role;
  }
  Machine machine;
  machine.id = id;
  machine.name = std::string(name);
  machine.os = std::string(os);
  // Any local role other than "controller" makes the new machine "controller".
  machine.role = local_role == "controller" ? "controlled" : "controller";
  machine.addr = account_lan_endpoint(lan_ip, ACCOUNT_MACHINE_ENGINE_PORT);
  machine.resolution = ACCOUNT_MACHINE_RESOLUTION;
  machine.x = x;
  machine.y = y;
  // These placeholders only last for a new id: keep_canvas_place runs after every field is set, so
  // a re-sent grant keeps the stored layout.
  machine.w = 0;
  machine.h = 0;
  machine.on_canvas = true;
  keep_canvas_place(settings, machine);
  upsert_machine(settings, std::move(machine));
  return true;
}

}  // namespace

Status apply_grants(std::mutex& settings_mutex, Settings& settings, std::string_view device_id, std::string_view name,
                    std::string_view os, std::string_view lan_ip) {
  const std::string id = account_machine_id(device_id);
  // Through the file's one writing path: what the engine stored (a healed
  // address) is taken over before the record is saved again.
  auto saved = commit_settings(
      settings_mutex, settings, [&](Settings& next) { return add_account_machine(next, id, name, os, lan_ip); },
      OnFailedSave::KeepChange);
  if (!saved) elog_append("apply_grants: settings save FAILED for " + log_text_cut(id) + ": " + saved.error().text);
  return saved;
}

GrantRound process_grants(const std::filesystem::path& dir, const std::vector<AccountGrant>& grants,
                          const std::vector<DeviceRecord>& devices, std::mutex& settings_mutex, Settings& settings,
                          const std::function<void()>& restart_engine) {
  GrantRound round;
  for (const AccountGrant& grant : grants) {
    // The store is reloaded for every grant, so a digest saved earlier in this same round (a
    // duplicate in `grants`) is seen and skipped.
    const std::vector<PreauthEntry> stored = load_preauth(dir);
    if (std::any_of(stored.begin(), stored.end(), [&](const PreauthEntry& e) { return e.digest == grant.token_digest; })) {
      continue;
    }
    std::string name(UNKNOWN_DEVICE_NAME);
    std::string os(UNKNOWN_DEVICE_OS);
    std::string lan_ip;
    // The first matching record wins; a device absent from the list keeps the default name and OS
    // and an empty address.
    for (const DeviceRecord& d : devices) {
      if (d.device_id == grant.from_device_id) {
        name = d.name;
        os = d.os;
        lan_ip = d.lan_ip;
        break;
      }
    }
    // The machine first: the pre-authorisation marks the grant as handled,
    // and a grant the service sent is not sent again.
    if (!apply_grants(settings_mutex, settings, grant.from_device_id, name, os, lan_ip)) {
      round.kept.push_back(grant);
      continue;
    }
    auto saved = save_preauth(dir, PreauthEntry{grant.from_device_id, grant.token_digest, name});
    if (!saved) {
      elog_append("preauth save failed: " + saved.error().text);
      round.kept.push_back(grant);
      continue;
    }
    // A false value from save_preauth does not count as a new digest, so it alone never triggers a
    // restart.
    if (*saved) ++round.added;
  }
  // The restart runs once, after the loop and outside apply_grants' locks; an empty callback is
  // skipped.
  if (round.added > 0 && restart_engine) restart_engine();
  return round;
}

}  // namespace bw
