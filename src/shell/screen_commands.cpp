#include "shell/screen_commands.h"

#include "foundation/engine_log.h"
#include "shell/app_state.h"
#include "shell/screen_input.h"

namespace bw {

CommandReply cmd_screen_input(CommandEnv& env, const DecodedArgs& args) {
  // A record that does not parse, or one the full queue drops, is not
  // reported. Without a session the record was made on no frame: it is
  // queued as such and reaches no computer.
  if (auto record = parse_screen_input(args.text("spec"))) {
    env.state.options.screen->queue_remote_input(*record, args.whole_number("session").value_or(0));
  }
  return CommandReply::nothing();
}

CommandReply cmd_screen_set_viewing(CommandEnv& env, const DecodedArgs& args) {
  const bool on = args.boolean("on");
  env.state.options.screen->set_viewing(on);
  elog_append(std::string("screen viewing toggled: ") + (on ? "true" : "false"));
  return CommandReply::nothing();
}

}  // namespace bw
