/*
 * Reports the macOS input and screen permissions as JSON text and asks the system to prompt only
 * for missing input permissions, logging the state before and after. It also maps a pane name to a
 * system settings address and opens it with `open`. The spawned child is handed to a detached
 * thread that waits on it, and the command waits itself only when no thread can start.
 */
#include "shell/permission_commands.h"

#include <thread>

#include "foundation/engine_log.h"
#include "foundation/json.h"
#include "foundation/system_calls.h"
#include "foundation/subprocess.h"
#include "platform/os_tables.h"

namespace bw {

namespace {

// Turns a flag into the text used in the log lines.
const char* tf(bool b) { return b ? "true" : "false"; }

}  // namespace

std::string permissions_json() {
  const InputPermissions input = preflight_input_permissions();
  // This only checks screen capture access; nothing here prompts for it.
  const bool screen = event_api().CGPreflightScreenCaptureAccess();
  JsonValue out = JsonValue::object();
  out.add("platform", "macos");
  out.add("listen", input.listen);
  out.add("post", input.post);
  out.add("screen", screen);
  return json_to_text(out);
}

void check_permissions_and_prompt() {
  const InputPermissions before = preflight_input_permissions();
  // Both input permissions held: nothing is logged or requested.
  if (before.listen && before.post) return;
  elog_append(std::string("macOS permissions missing at check: listen=") + tf(before.listen) +
              " post=" + tf(before.post) + " \xE2\x80\x94 requesting system prompt");
  const InputPermissions after = request_input_permissions();
  elog_append(std::string("macOS permissions after request: listen=") + tf(after.listen) + " post=" + tf(after.post));
}

std::optional<std::string> permission_pane_url(std::string_view which) {
  std::string_view anchor;
  // Names match exactly and are case sensitive: "listen" gives the address ending in
  // "?Privacy_ListenEvent", while "Listen" gives none.
  if (which == "accessibility") anchor = "Privacy_Accessibility";
  else if (which == "listen") anchor = "Privacy_ListenEvent";
  else if (which == "screen") anchor = "Privacy_ScreenCapture";
  else return std::nullopt;
  return "x-apple.systempreferences:com.apple.preference.security?" + std::string(anchor);
}

CommandReply cmd_get_permissions(CommandEnv&, const DecodedArgs&) { return CommandReply::of_text(permissions_json()); }

CommandReply cmd_request_permissions(CommandEnv&, const DecodedArgs&) {
  check_permissions_and_prompt();
  // The reply shows the state after the request, not before it.
  return CommandReply::of_text(permissions_json());
}

CommandReply cmd_open_permission_settings(CommandEnv&, const DecodedArgs& args) {
  const std::string& which = args.text("which");
  auto url = permission_pane_url(which);
  if (!url) return CommandReply::error("unknown permission pane: " + which);
  SpawnOptions options;
  options.argv = {"open", *url};
  auto child = Subprocess::spawn(options);
  if (!child) return CommandReply::error(child.error().text);
  // Not waited for here; a helper thread reaps it so it leaves no zombie.
  auto owned = std::make_shared<Subprocess>(std::move(*child));
  try {
    // Any exception from wait is swallowed inside the thread, so the detached thread never ends
    // the process.
    std::thread([owned] {
      (void)set_thread_name("open-reaper");
      try {
        (void)owned->wait();
      } catch (...) {
      }
    }).detach();
  } catch (const std::system_error&) {
    // No thread for the reaper: wait here; `open` hands over and ends at once.
    (void)owned->wait();
  }
  // The reply is empty whatever `open` later exits with.
  return CommandReply::nothing();
}

}  // namespace bw
