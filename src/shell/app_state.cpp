#include "shell/app_state.h"

#include "account/paired_peer.h"
#include "foundation/engine_log.h"
#include "foundation/file_io.h"

namespace bw {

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

void absorb_engine_writes(Settings& settings, const std::filesystem::path& path) {
  auto text = read_text_file(path);
  if (!text) return;
  auto parsed = json_parse(*text);
  if (!parsed) return;
  const Settings on_disk = settings_from_json(*parsed);
  for (Machine& machine : settings.machines) {
    for (const Machine& stored : on_disk.machines) {
      if (stored.id != machine.id) continue;
      if (stored.token == machine.token && stored.addr && stored.addr != machine.addr) machine.addr = stored.addr;
      break;
    }
  }
}

Status store_settings(SettingsSlot& slot, Settings next,
                      const std::function<void(const Settings& current, Settings& next)>& prepare) {
  std::lock_guard lock(slot.mutex);
  // The shell's record first catches up with what the engine wrote itself.
  absorb_engine_writes(slot.settings, settings_path());
  if (prepare) prepare(slot.settings, next);
  if (auto saved = persist_settings(next); !saved) return saved;
  slot.settings = std::move(next);
  return {};
}

void keep_connection_fields(const Settings& current, Settings& next) {
  for (Machine& machine : next.machines) {
    for (const Machine& known : current.machines) {
      if (known.id != machine.id) continue;
      machine.addr = known.addr;
      machine.token = known.token;
      machine.path = known.path;
      break;
    }
  }
}

PairedCallback make_on_responder_paired(std::shared_ptr<SettingsSlot> slot) {
  return [slot](ResponderPairing pairing) {
    std::lock_guard lock(slot->mutex);
    absorb_engine_writes(slot->settings, settings_path());
    PairedPeerRecord record;
    record.host = pairing.addr;
    record.token = pairing.token;
    record.name = pairing.name;
    record.os = pairing.os;
    if (pairing.resolution) {
      record.size_known = true;
      record.width = pairing.resolution->width;
      record.height = pairing.resolution->height;
    }
    upsert_paired_peer_machine(slot->settings, record, true);
    if (auto saved = persist_settings(slot->settings); saved) {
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
