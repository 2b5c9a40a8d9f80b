/*
 * Routes each page call to its table entry. Inline commands run and reply on the caller's thread,
 * while task commands are moved into a spawned task. Either way run_command decodes the arguments,
 * finds the AppState and turns every exception into an error reply, logging only the command name
 * and never its arguments.
 */
#include "shell/command_dispatcher.h"

#include <exception>

#include "foundation/engine_log.h"
#include "shell/app_state.h"
#include "shell/command_table.h"

namespace bw {

namespace {

// Decodes and runs one call; every outcome becomes the reply.
CommandReply run_command(const CommandSpec& spec, const AppHandle& app, const CommandArgs& args) {
  // Arguments are decoded before the state is looked up, so a malformed call gets its argument
  // error even while the application is still starting.
  auto decoded = decode_command_args(spec, args);
  if (!decoded) return CommandReply::error(decoded.error());
  std::shared_ptr<AppState> state = app->state();
  // The state is missing until setup has stored it on the handle; calls made before then get this
  // error instead of running.
  if (!state) return CommandReply::error("the application is still starting");
  CommandEnv env{app, *state};
  try {
    return spec.body(env, *decoded);
  } catch (const std::exception& e) {
    elog_append("command " + std::string(spec.name) + " failed: " + e.what());
    return CommandReply::error(std::string("command failed: ") + e.what());
  } catch (...) {
    elog_append("command " + std::string(spec.name) + " failed with an unknown exception");
    return CommandReply::error("command failed");
  }
}

}  // namespace

bool command_dispatcher(const AppHandle& app, CommandCall call) {
  const CommandSpec* spec = find_command(call.name);
  if (spec == nullptr) return false;
  if (spec->runs == CommandRuns::Inline) {
    call.reply(run_command(*spec, app, call.args));
    return true;
  }
  // The call is moved into a shared_ptr so the task lambda can hold it by copy. If spawning fails,
  // the call is still reachable here and gets answered once with the shutdown error.
  auto shared_call = std::make_shared<CommandCall>(std::move(call));
  const bool started = app->tasks().spawn([spec, app, shared_call] {
    shared_call->reply(run_command(*spec, app, shared_call->args));
  });
  if (!started) shared_call->reply(CommandReply::error("the task runtime is shutting down"));
  return true;
}

}  // namespace bw
