// The account side of the pages: signing in, registering, signing out and
// the sign-in state; the account's device list, removing a device and
// connecting to one; and pairing by a six-digit code, both the side that
// types the code and the side that shows it and answers.
//
// Every command runs as a task; each one but get_code_pair_request runs its
// account job on the blocking pool and awaits it. A job that could not
// complete fails the command with the command's prefix and the runtime's
// description; a job's own error text is the command's error unchanged.
//
// Connecting to an account device (the grant request and the connection
// after it) is handed in through ShellOptions::connect_grant_job and
// ShellOptions::connect_after_grant; while they are empty the commands that
// need them answer "not available" at that step.
//
// Threads: task workers; no lock of AppState is held while a job runs.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "engine/engine_lifecycle.h"
#include "foundation/settings.h"
#include "shell/command_table.h"

namespace bw {

inline constexpr std::string_view AUTH_TASK_FAILED_PREFIX = "登录任务异常结束：";
inline constexpr std::string_view DEVICE_TASK_FAILED_PREFIX = "设备任务异常结束：";
inline constexpr std::string_view CODE_TASK_FAILED_PREFIX = "验证码任务异常结束：";

inline constexpr std::string_view NO_PENDING_CODE_REQUEST = "没有待答复的验证码连接请求";

// The host of a stored machine address ("<ip>:<port>" or "[<ipv6>]:<port>")
// in account_host_address's canonical form; none for an address without a
// port (a relay-path machine's id) or a host that function refuses.
std::optional<std::string> stored_address_host(std::string_view addr);

// True when a machine with a pair token is the account device (id
// "acct-<device_id>") or sits at `lan_ip`: `lan_ip` is an address
// account_host_address accepts and equals the machine's stored_address_host.
// A machine reached through the relay (path "relay") counts only through its
// id.
// `stale` names a machine that does not count (stale_account_machine): an
// account device that lost the pre-authorisation for its stored token (it
// signed out, which ends them, and signed in again), so that connecting to it
// again fetches a new token instead of answering "already".
bool already_paired(const Settings& settings, std::string_view device_id, std::string_view lan_ip,
                    const std::optional<std::string>& stale = std::nullopt);

// The status of the engine in the slot while it serves an account machine
// ("acct-<id>"); none otherwise.
std::optional<EngineStatus> served_account_status(EngineHost& host);

// The account machine that does not count for "already" (already_paired's
// `stale`), given `served`: the one whose token its target refused (the
// status asks for a repair), or one reached through the relay (path "relay")
// that the engine is not connected to. A target that signed out and in again
// has lost its pre-authorisations and runs no relay responder, so it can
// refuse nothing there: the controller only waits for it in vain, and
// connecting again (a new token, which the target's heartbeat brings) is the
// way back. Connected, the machine counts.
std::optional<std::string> stale_account_machine(const Settings& settings, const std::optional<EngineStatus>& served);

CommandReply cmd_auth_status(CommandEnv& env, const DecodedArgs& args);
CommandReply cmd_auth_login(CommandEnv& env, const DecodedArgs& args);
CommandReply cmd_auth_register(CommandEnv& env, const DecodedArgs& args);
CommandReply cmd_auth_logout(CommandEnv& env, const DecodedArgs& args);
CommandReply cmd_devices_list(CommandEnv& env, const DecodedArgs& args);
CommandReply cmd_devices_unbind(CommandEnv& env, const DecodedArgs& args);
CommandReply cmd_devices_connect(CommandEnv& env, const DecodedArgs& args);
CommandReply cmd_get_my_pair_code(CommandEnv& env, const DecodedArgs& args);
CommandReply cmd_start_code_pairing(CommandEnv& env, const DecodedArgs& args);
CommandReply cmd_get_code_pair_request(CommandEnv& env, const DecodedArgs& args);
CommandReply cmd_answer_code_pair_request(CommandEnv& env, const DecodedArgs& args);

}  // namespace bw
