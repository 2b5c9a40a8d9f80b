/*
 * Builds the shell's shared state and provides the settings writes that every part of the shell
 * uses. Both writes go through commit_settings with the settings slot's mutex and differ only in
 * what survives a failed save. The responder-pairing callback turns an engine pairing into a
 * paired-peer record and writes it through change_settings.
 */
#include "shell/app_state.h"

#include "account/paired_peer.h"
#include "foundation/engine_log.h"

namespace bw {

// beacon can read the member options here because options is declared before engine and beacon, so
// it is initialised first. Settings are moved into the engine's shared slot, which the pairing
// callback also holds.
AppState::AppState(Settings settings, ShellOptions opts) : options(std::move(opts)), beacon(options.beacon) {
  engine.settings->settings = std::move(settings);
  engine.port = options.engine_port;
  engine.options = options.engine;
  engine.workers = options.engine_workers;
  engine.on_responder_paired = make_on_responder_paired(engine.settings);
}

Settings AppState::copy_settings() {
  std::lock_guard lock(engine.settings->mutex);
  return engine.settings->settings;
}

Status store_settings(SettingsSlot& slot, Settings next,
                      const std::function<void(const Settings& current, Settings& next)>& prepare) {
  // Inside commit_settings, current has already taken over what is on disk. prepare can therefore
  // merge it into next before next replaces it, and the lambda always returns true so that the
  // save proceeds.
  return commit_settings(slot.mutex, slot.settings, [&](Settings& current) {
    if (prepare) prepare(current, next);
    current = std::move(next);
    return true;
  }, OnFailedSave::KeepRecord);
}

Status change_settings(SettingsSlot& slot, const std::function<void(Settings&)>& change) {
  return commit_settings(slot.mutex, slot.settings, [&](Settings& next) {
    change(next);
    return true;
  }, OnFailedSave::KeepChange);
}

PairedCallback make_on_responder_paired(std::shared_ptr<SettingsSlot> slot) {
  // The callback keeps its own copy of the shared_ptr, so the settings slot lives as long as the
  // engine keeps the callback.
  return [slot](ResponderPairing pairing) {
    PairedPeerRecord record;
    record.host = pairing.addr;
    record.token = pairing.token;
    record.name = pairing.name;
    record.os = pairing.os;
    // Width and height are filled in only when the pairing reports a resolution; otherwise
    // size_known keeps the record's default.
    if (pairing.resolution) {
      record.size_known = true;
      record.width = pairing.resolution->width;
      record.height = pairing.resolution->height;
    }
    auto saved = change_settings(*slot, [&record](Settings& next) { upsert_paired_peer_machine(next, record, true); });
    if (saved) {
      elog_append("responder pairing persisted: peer from " + pairing.addr);
    } else {
      elog_append("responder pairing save FAILED for " + pairing.addr + ": " + saved.error().text);
    }
  };
}

void restart_beacon(AppState& state) {
  svc_restart_beacon(state.beacon, [&state] { return state.copy_settings(); });
}

}  // namespace bw
