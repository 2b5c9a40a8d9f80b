#include "shell/engine_commands.h"

#include "foundation/engine_status.h"
#include "foundation/json.h"
#include "foundation/settings.h"
#include "shell/app_state.h"
#include "shell/login_item_sync.h"
#include "shell/page_settings_merge.h"
#include "shell/permission_commands.h"
#include "shell/screen_input.h"
#include "transport/beacon.h"

namespace bw {

// The user-facing text of a settings.json that cannot be read, with why.
std::string settings_unreadable_text(const Error& why) { return "设置文件读不出来：" + why.text; }

CommandReply cmd_get_settings(CommandEnv& env, const DecodedArgs&) {
  SettingsSlot& slot = env.state.settings();
  // While the record holds the defaults of a start that could not read the
  // file, each read tries the file again: readable, it is taken over here
  // (and the engine, the beacon and the login item follow it); still
  // unreadable, the pages are told so rather than shown the defaults as the
  // user's settings.
  if (Status taken = take_over_when_readable(slot.mutex, slot.settings); !taken) {
    return CommandReply::error(settings_unreadable_text(taken.error()));
  }
  std::lock_guard lock(slot.mutex);
  return CommandReply::of_text(json_to_text(settings_to_json(slot.settings)));
}

namespace {

// The record as far as a running engine reads it; everything else cleared.
Settings engine_view(Settings s) {
  const bool auto_reconnect = s.general.auto_reconnect;
  s.version = 0;
  s.general = GeneralSettings{};
  s.general.auto_reconnect = auto_reconnect;
  s.appearance = AppearanceSettings{};
  s.crossing.wheel.clear();
  s.clipboard.limit_bytes = 0;
  s.clipboard.history_count = 0;
  return s;
}

}  // namespace

bool engine_settings_changed(const Settings& before, const Settings& after) {
  return engine_view(before) != engine_view(after);
}

bool beacon_settings_changed(const Settings& before, const Settings& after, std::uint16_t engine_port) {
  const std::optional<BeaconPlan> a = beacon_plan(before, engine_port);
  const std::optional<BeaconPlan> b = beacon_plan(after, engine_port);
  if (a.has_value() != b.has_value()) return true;
  return a && (a->line != b->line || a->own_id != b->own_id || a->discoverable != b->discoverable);
}

CommandReply cmd_save_settings(CommandEnv& env, const DecodedArgs& args) {
  auto parsed = json_parse(args.text("settings"));
  if (!parsed) return CommandReply::error(parsed.error());
  Settings page = settings_from_json(*parsed);
  // The copy the page was given, against which its changes are found. A save
  // without one counts as made from the record as it stands now (which, when
  // this save is the one that takes over a settings.json unreadable at start,
  // is still the defaults the page was shown).
  Settings base;
  if (std::optional<std::string> base_text = args.optional_text("base")) {
    auto base_parsed = json_parse(*base_text);
    if (!base_parsed) return CommandReply::error(base_parsed.error());
    base = settings_from_json(*base_parsed);
  } else {
    base = env.state.copy_settings();
  }
  // The merge, normalisation, save and replacement all happen under the one
  // settings lock, on the record as it stands then (which has taken over what
  // other writers stored), so their changes are kept and only the user's are
  // applied. A record that takes over settings.json with this save restarts
  // the engine and the beacon through the hook setup left for that.
  Settings before;
  Settings after;
  auto stored = store_settings(env.state.settings(), std::move(page), [&](const Settings& current, Settings& n) {
    before = current;
    Settings merged = current;
    apply_page_changes(base, n, merged);
    normalize_machines(merged);
    n = std::move(merged);
    after = n;
  });
  if (!stored) return CommandReply::error(stored.error().text);
  // A restart drops a live session: only for a change the engine reads. A
  // beacon that should run but does not (its port was taken) gets another
  // try with every save.
  if (engine_settings_changed(before, after)) svc_restart_engine(env.state.engine);
  const std::uint16_t beacon_port = env.state.options.beacon.engine_port;
  if (beacon_settings_changed(before, after, beacon_port) ||
      (beacon_plan(after, beacon_port) && !env.state.beacon.running())) {
    restart_beacon(env.state);
  }
  sync_autostart(after.general.autostart, env.state.options.bundle_id);
  // What was stored: the page's changes merged into what other writers
  // stored (or into the file this save took over). The page makes it its
  // copy and the base of its next save.
  return CommandReply::of_text(json_to_text(settings_to_json(after)));
}

CommandReply cmd_get_status(CommandEnv& env, const DecodedArgs&) {
  EngineStatus status;
  {
    std::lock_guard slot(env.state.engine.engine_mutex);
    status = env.state.engine.engine ? engine_status_snapshot(env.state.engine.engine->shared->status)
                                     : engine_status_new("stopped");
  }
  return CommandReply::of_text(engine_status_json(status));
}

CommandReply cmd_start_engine(CommandEnv& env, const DecodedArgs&) {
  check_permissions_and_prompt();
  EngineHost& host = env.state.engine;
  {
    std::lock_guard slot(host.engine_mutex);
    if (host.engine && host.engine->supervisor_running() && !host.engine->shared->stopping()) {
      return CommandReply::nothing();
    }
  }
  stop_engine_in_slot(host);
  svc_start_engine(host);
  return CommandReply::nothing();
}

CommandReply cmd_stop_engine(CommandEnv& env, const DecodedArgs&) {
  stop_engine_in_slot(env.state.engine);
  return CommandReply::nothing();
}

CommandReply cmd_get_local_ip(CommandEnv& env, const DecodedArgs&) {
  JsonValue out = JsonValue::object();
  out.add("ip", probe_local_ip(env.state.options.local_ip).value_or(""));
  return CommandReply::of_text(json_to_text(out));
}

CommandReply cmd_screen_frame(CommandEnv& env, const DecodedArgs&) {
  // The reply was made when the frame arrived, off the main thread; here the
  // cell's lock is held only to take a reference to it, and the reference is
  // what goes on to the page.
  std::shared_ptr<const std::string> reply = env.state.options.screen->latest_frame_reply();
  if (!reply) return CommandReply::of_text("null");
  return CommandReply::of_shared_text(std::move(reply));
}

}  // namespace bw
