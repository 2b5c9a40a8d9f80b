#include "shell/engine_commands.h"

#include "foundation/engine_status.h"
#include "foundation/json.h"
#include "foundation/settings.h"
#include "shell/app_state.h"
#include "shell/login_item_sync.h"
#include "shell/permission_commands.h"
#include "shell/screen_input.h"

namespace bw {

CommandReply cmd_get_settings(CommandEnv& env, const DecodedArgs&) {
  std::lock_guard lock(env.state.settings().mutex);
  return CommandReply::of_text(json_to_text(settings_to_json(env.state.settings().settings)));
}

CommandReply cmd_save_settings(CommandEnv& env, const DecodedArgs& args) {
  auto parsed = json_parse(args.text("settings"));
  if (!parsed) return CommandReply::error(parsed.error());
  Settings next = settings_from_json(*parsed);
  // The keep-paired merge, normalisation, save and replacement all happen
  // under the one settings lock, so a pairing or grant stored by another
  // thread meanwhile is merged, never overwritten.
  auto stored = store_settings(env.state.settings(), std::move(next), [](const Settings& current, Settings& n) {
    keep_paired_machines(current.machines, n);
    keep_connection_fields(current, n);
    normalize_machines(n);
  });
  if (!stored) return CommandReply::error(stored.error().text);
  svc_restart_engine(env.state.engine);
  restart_beacon(env.state);
  bool autostart = false;
  {
    std::lock_guard lock(env.state.settings().mutex);
    autostart = env.state.settings().settings.general.autostart;
  }
  sync_autostart(autostart, env.state.options.bundle_id);
  return CommandReply::nothing();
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
  // cell's lock is held only to take a reference to it.
  std::shared_ptr<const std::string> reply = env.state.options.screen->latest_frame_reply();
  if (!reply) return CommandReply::of_text("null");
  return CommandReply::of_text(*reply);
}

}  // namespace bw
