// Pairing by request, both sides, and the discovered computers: the pending
// inbound request and its answer (answering side, inline), the LAN peers
// (inline) and the two requests (asking side, tasks whose exchange runs on
// the blocking pool).
//
// answer_pair_request may carry the key of the request the page showed
// (argument "key": "<id>|<addr>" as the pages send it, or the id or the
// address alone); an answer whose key no longer names the
// pending request is refused (false), so a request that replaced another
// between display and click is never approved by mistake.
#pragma once

#include "shell/command_table.h"

namespace bw {

// What a task command says when its blocking job could not complete.
inline constexpr std::string_view PAIR_TASK_FAILED_PREFIX = "配对任务异常结束：";

CommandReply cmd_get_pair_request(CommandEnv& env, const DecodedArgs& args);
CommandReply cmd_answer_pair_request(CommandEnv& env, const DecodedArgs& args);
CommandReply cmd_discover_peers(CommandEnv& env, const DecodedArgs& args);
CommandReply cmd_start_pairing_request(CommandEnv& env, const DecodedArgs& args);
CommandReply cmd_start_pairing_request_ip(CommandEnv& env, const DecodedArgs& args);

}  // namespace bw
