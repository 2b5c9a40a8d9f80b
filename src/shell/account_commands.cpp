/*
 * Implements the shell's account commands: sign-in state, device listing and unbinding, and
 * pairing either with a listed device or by a code. Each command runs its network work through
 * run_blocking on the app's task runner and turns the outcome into a CommandReply. Job results
 * have two layers: the outer one fails when the task itself fails and gets a prefix, while the
 * inner Result carries a text meant for the user. Before a pairing connects, already_paired_now
 * checks the saved machines, skipping the one the running engine marks stale, so a device this
 * computer already holds answers "already" instead of connecting again. The engine lock and the
 * settings lock are taken one after the other, never together.
 */
#include "shell/account_commands.h"

#include "account/account_address.h"
#include "account/account_grants.h"
#include "account/code_pairing.h"
#include "account/device_list.h"
#include "account/pair_code.h"
#include "account/sign_in.h"
#include "account/small_reply.h"
#include "engine/engine_lifecycle.h"
#include "foundation/paths.h"
#include "shell/app_state.h"

namespace bw {

namespace {

// The reply of a job that returns its text or a user text.
CommandReply job_reply(std::string_view prefix, const JobResult<Result<std::string>>& job) {
  // A failed task gets the prefix in front of its message; the job's own error text goes out
  // unchanged.
  if (!job) return CommandReply::error(std::string(prefix) + job.error());
  if (!*job) return CommandReply::error((*job).error().text);
  return CommandReply::of_text(**job);
}

// The reply of a job that never returns a user text.
CommandReply text_job_reply(std::string_view prefix, const JobResult<std::string>& job) {
  if (!job) return CommandReply::error(std::string(prefix) + job.error());
  return CommandReply::of_text(*job);
}

// served_account_status takes and drops the engine lock before the settings lock is taken here, so
// the two are never nested.
bool already_paired_now(AppState& state, std::string_view device_id, std::string_view lan_ip) {
  // The engine slot and the settings are never held together.
  const std::optional<EngineStatus> served = served_account_status(state.engine);
  std::lock_guard lock(state.settings().mutex);
  const Settings& settings = state.settings().settings;
  return already_paired(settings, device_id, lan_ip, stale_account_machine(settings, served));
}

std::string already_reply() { return small_reply_json({{"status", JsonValue("already")}}); }

// The last step of devices_connect and start_code_pairing.
CommandReply connect_after_grant_reply(CommandEnv& env, std::string_view command, const AccountDeviceTarget& target,
                                       const std::string& token) {
  // connect_after_grant is an optional hook in the options; when it is empty the command answers
  // not_available instead of failing.
  const ConnectAfterGrant& connect = env.state.options.connect_after_grant;
  if (!connect) return not_available(command);
  auto connected = connect(env.app, env.state, target, token);
  if (!connected) return CommandReply::error(connected.error().text);
  return CommandReply::of_text(*connected);
}

}  // namespace

std::optional<std::string> stored_address_host(std::string_view addr) {
  std::string_view host;
  if (addr.starts_with('[')) {
    const std::size_t close = addr.find("]:");
    if (close == std::string_view::npos) return std::nullopt;
    host = addr.substr(1, close - 1);
  } else {
    const std::size_t colon = addr.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = addr.substr(0, colon);
  }
  return account_host_address(host);
}

// A machine matches either by the id derived from device_id or by the host it dials. Machines
// without a token, and the stale one, are skipped, so neither of them counts as paired.
bool already_paired(const Settings& settings, std::string_view device_id, std::string_view lan_ip,
                    const std::optional<std::string>& stale) {
  const std::string machine_id = account_machine_id(device_id);
  // The page's lanIp is the account service's text: only an address we
  // would dial can name a computer, compared in its canonical form.
  const std::optional<std::string> host = account_host_address(lan_ip);
  for (const Machine& m : settings.machines) {
    if (!m.token || m.id == stale) continue;
    if (m.id == machine_id) return true;
    // A relay-path machine dials no address: whatever address it holds
    // names no computer.
    if (!host || !m.addr || m.path == "relay") continue;
    // Both sides come from account_host_address, so a stored address matches only when it parses
    // to the same canonical host as lanIp. For example, "[::1]:80" matches a lanIp of "::1".
    if (stored_address_host(*m.addr) == host) return true;
  }
  return false;
}

// Answers only when an engine is running and its peer id starts with "acct-". The snapshot is
// copied under the engine lock, and the peer test runs after the lock is released.
std::optional<EngineStatus> served_account_status(EngineHost& host) {
  EngineStatus status;
  {
    std::lock_guard slot(host.engine_mutex);
    if (!host.engine) return std::nullopt;
    status = engine_status_snapshot(host.engine->shared->status);
  }
  if (!status.peer_id || !status.peer_id->starts_with("acct-")) return std::nullopt;
  return status;
}

// The served peer counts as stale when the engine reports repair, or when it is not connected and
// the settings hold it on the relay path. For example, phase "connecting" with a relay machine of
// the same id returns that id, while "connected" without repair returns nullopt.
std::optional<std::string> stale_account_machine(const Settings& settings, const std::optional<EngineStatus>& served) {
  if (!served) return std::nullopt;
  if (served->repair) return served->peer_id;
  if (served->phase == "connected") return std::nullopt;
  for (const Machine& m : settings.machines) {
    if (m.id == served->peer_id && m.path == "relay") return m.id;
  }
  return std::nullopt;
}

CommandReply cmd_auth_status(CommandEnv& env, const DecodedArgs&) {
  const AccountLocation where = env.state.options.account;
  return text_job_reply(AUTH_TASK_FAILED_PREFIX,
                        run_blocking<std::string>(env.app->tasks(), [where] { return auth_status_job(where); }));
}

CommandReply cmd_auth_login(CommandEnv& env, const DecodedArgs& args) {
  const AccountLocation where = env.state.options.account;
  return job_reply(AUTH_TASK_FAILED_PREFIX,
                   run_blocking<Result<std::string>>(
                       env.app->tasks(), [where, email = args.text("email"), password = args.text("password")] {
                         return auth_login_job(email, password, where);
                       }));
}

CommandReply cmd_auth_register(CommandEnv& env, const DecodedArgs& args) {
  const AccountLocation where = env.state.options.account;
  return job_reply(AUTH_TASK_FAILED_PREFIX,
                   run_blocking<Result<std::string>>(
                       env.app->tasks(), [where, email = args.text("email"), password = args.text("password")] {
                         return auth_register_job(email, password, where);
                       }));
}

CommandReply cmd_auth_logout(CommandEnv& env, const DecodedArgs&) {
  const AccountLocation where = env.state.options.account;
  AppState& state = env.state;
  // Signing out ends the account's pre-authorisations; a running engine is
  // restarted so that it no longer admits those devices.
  return text_job_reply(AUTH_TASK_FAILED_PREFIX, run_blocking<std::string>(env.app->tasks(), [where, &state] {
                          // The job is handed a callback that restarts the engine; auth_logout_job
                          // decides whether and when to call it.
                          return auth_logout_job([&state] { svc_restart_engine(state.engine); }, where);
                        }));
}

CommandReply cmd_devices_list(CommandEnv& env, const DecodedArgs&) {
  const AccountLocation where = env.state.options.account;
  return job_reply(DEVICE_TASK_FAILED_PREFIX,
                   run_blocking<Result<std::string>>(env.app->tasks(), [where] { return devices_list_job(where); }));
}

CommandReply cmd_devices_unbind(CommandEnv& env, const DecodedArgs& args) {
  const AccountLocation where = env.state.options.account;
  return job_reply(DEVICE_TASK_FAILED_PREFIX,
                   run_blocking<Result<std::string>>(env.app->tasks(), [where, id = args.text("deviceId")] {
                     return devices_unbind_job(id, where);
                   }));
}

CommandReply cmd_devices_connect(CommandEnv& env, const DecodedArgs& args) {
  const AccountDeviceTarget target{args.text("deviceId"), args.text("name"), args.text("os"), args.text("lanIp")};
  // Checked before any grant is asked for, so a device that is already paired costs no request to
  // the service.
  if (already_paired_now(env.state, target.device_id, target.lan_ip)) return CommandReply::of_text(already_reply());
  const ConnectGrantJob grant_job = env.state.options.connect_grant_job;
  if (!grant_job) return not_available("devices_connect");
  // On success the grant job's text is the token that connect_after_grant_reply hands to the
  // connect hook.
  auto grant = run_blocking<Result<std::string>>(env.app->tasks(),
                                                  [grant_job, id = target.device_id] { return grant_job(id); });
  if (!grant) return CommandReply::error(std::string(DEVICE_TASK_FAILED_PREFIX) + grant.error());
  if (!*grant) return CommandReply::error((*grant).error().text);
  return connect_after_grant_reply(env, "devices_connect", target, **grant);
}

CommandReply cmd_get_my_pair_code(CommandEnv& env, const DecodedArgs&) {
  const AccountLocation where = env.state.options.account;
  return text_job_reply(CODE_TASK_FAILED_PREFIX, run_blocking<std::string>(env.app->tasks(), [where] {
                          return get_my_pair_code_job(where);
                        }));
}

CommandReply cmd_start_code_pairing(CommandEnv& env, const DecodedArgs& args) {
  CodePairingOptions options = env.state.options.code_pairing;
  // The account location always replaces whatever location the code_pairing options carried.
  options.location = env.state.options.account;
  auto job = run_blocking<Result<CodePairingOutcome>>(
      env.app->tasks(), [options, code = args.text("code")] { return start_code_pairing_job(code, options); });
  if (!job) return CommandReply::error(std::string(CODE_TASK_FAILED_PREFIX) + job.error());
  if (!*job) return CommandReply::error((*job).error().text);
  const CodePairingOutcome& outcome = **job;
  // Tested only now, after the other side accepted: the token it handed
  // out is dropped unused when this computer already has the device.
  if (already_paired_now(env.state, outcome.device_id, outcome.lan_ip)) return CommandReply::of_text(already_reply());
  return connect_after_grant_reply(env, "start_code_pairing",
                                   AccountDeviceTarget{outcome.device_id, outcome.name, outcome.os, outcome.lan_ip},
                                   outcome.token);
}

CommandReply cmd_get_code_pair_request(CommandEnv& env, const DecodedArgs&) {
  std::optional<IncomingCodePairRequest> request;
  {
    std::lock_guard lock(env.state.code_pair_mutex);
    request = env.state.code_pair;
  }
  // No pending request is answered with {"id": null} rather than an error, so a poller can tell
  // "nothing waiting" from a failure.
  if (!request) return CommandReply::of_text(small_reply_json({{"id", JsonValue(nullptr)}}));
  return CommandReply::of_text(small_reply_json(
      {{"id", JsonValue(request->id)}, {"name", JsonValue(request->from_name)}, {"email", JsonValue(request->from_email)}}));
}

CommandReply cmd_answer_code_pair_request(CommandEnv& env, const DecodedArgs& args) {
  AppState& state = env.state;
  std::optional<IncomingCodePairRequest> request;
  {
    // Taken out before the answer goes out: the poll puts it back if the
    // service still lists it after a failed answer.
    std::lock_guard lock(state.code_pair_mutex);
    // swap leaves state.code_pair empty. A second answer arriving meanwhile therefore finds
    // nothing and gets NO_PENDING_CODE_REQUEST.
    request.swap(state.code_pair);
  }
  if (!request) return CommandReply::error(std::string(NO_PENDING_CODE_REQUEST));
  const AccountLocation where = state.options.account;
  auto job = run_blocking<Result<std::optional<std::string>>>(
      env.app->tasks(), [where, id = request->id, accept = args.boolean("accept")] {
        return answer_code_pair_request_job(id, accept, where);
      });
  if (!job) return CommandReply::error(std::string(CODE_TASK_FAILED_PREFIX) + job.error());
  if (!*job) return CommandReply::error((*job).error().text);
  // Only a present digest is stored; an empty one skips storing, and the reply is still "ok".
  if (const std::optional<std::string>& digest = **job) {
    // Stored through the settings file's one path (apply_grants), which
    // takes over the engine's own writes under the same locks as the save.
    auto stored = store_code_pair_grant(where.dir(), state.settings().mutex, state.settings().settings, *request,
                                        *digest, [&state] { svc_restart_engine(state.engine); });
    // If storing fails, the answer has already reached the service, but the command reports the
    // store's error text.
    if (!stored) return CommandReply::error(stored.error().text);
  }
  return CommandReply::of_text(small_reply_json({{"status", JsonValue("ok")}}));
}

}  // namespace bw
