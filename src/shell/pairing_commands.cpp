/*
 * Serves the pairing commands on both sides. The answering side reads and answers the running
 * engine's pending inbound request, taking the engine slot's lock first and the request's own
 * mutex second. The asking side finds its target (a beacon peer by id, or a typed address) and
 * reads this computer's pairing identity under the settings lock. It then runs the exchange as a
 * blocking-pool job the command waits on, and finish_pairing stores the peer and builds the reply.
 */
#include "shell/pairing_commands.h"

#include <algorithm>

#include "account/account_text.h"
#include "account/pairing_request.h"
#include "foundation/json.h"
#include "shell/app_state.h"
#include "transport/os_kind.h"

namespace bw {

namespace {

// The pending request of the running engine, under the slot's lock.
std::shared_ptr<PendingPairRequest> pending_request_locked(EngineHost& host) {
  // Callers already hold the engine slot's lock; with no engine running there is no request.
  if (!host.engine) return nullptr;
  std::lock_guard lock(host.engine->shared->pending_pair_mutex);
  // The shared pointer is copied under the request mutex, so the returned request stays alive
  // after that lock is released.
  return host.engine->shared->pending_pair;
}

// The job's outcome stored and turned into the reply.
CommandReply finish_pairing(CommandEnv& env, const JobResult<Result<PairRequestOutcome>>& job,
                            const std::string& host, const std::optional<std::string>& peer_id) {
  // Two failures are told apart: the job itself did not complete (its error text after the task
  // prefix), or it completed with a failed Result (that result's own text, below).
  if (!job) return CommandReply::error(std::string(PAIR_TASK_FAILED_PREFIX) + job.error());
  if (!*job) return CommandReply::error(job->error().text);
  AppState& state = env.state;
  // Stored through the settings file's one path, which takes over the
  // engine's own writes (a healed address) under the same locks as the save.
  auto reply = persist_requested_peer(state.settings().mutex, state.settings().settings, **job, host, peer_id,
                                      [&state] { svc_restart_engine(state.engine); });
  if (!reply) return CommandReply::error(reply.error().text);
  return CommandReply::of_text(*reply);
}

}  // namespace

// Replies "null" when nothing is pending, otherwise an object with name, id and addr.
CommandReply cmd_get_pair_request(CommandEnv& env, const DecodedArgs&) {
  std::lock_guard slot(env.state.engine.engine_mutex);
  std::shared_ptr<PendingPairRequest> pending = pending_request_locked(env.state.engine);
  if (!pending) return CommandReply::of_text("null");
  JsonValue out = JsonValue::object();
  out.add("name", pending->name);
  out.add("id", pending->id);
  out.add("addr", pending->addr);
  return CommandReply::of_text(json_to_text(out));
}

CommandReply cmd_answer_pair_request(CommandEnv& env, const DecodedArgs& args) {
  std::lock_guard slot(env.state.engine.engine_mutex);
  std::shared_ptr<PendingPairRequest> pending = pending_request_locked(env.state.engine);
  // No request pending means nothing to answer: false, not an error.
  if (!pending) return CommandReply::boolean(false);
  // The pages send "<id>|<addr>", the key their card shows; the id or the
  // address alone are taken too.
  if (auto key = args.optional_text("key");
      key && *key != pending->id + "|" + pending->addr && *key != pending->id && *key != pending->addr) {
    return CommandReply::boolean(false);
  }
  pending->set_answer(args.boolean("accept"));
  return CommandReply::boolean(true);
}

// When the beacon gives no peer list the reply is an empty array; each resolution is the pair
// [res_w, res_h].
CommandReply cmd_discover_peers(CommandEnv& env, const DecodedArgs&) {
  JsonValue out = JsonValue::array();
  if (auto peers = env.state.beacon.peers()) {
    for (const DiscoveredPeer& p : *peers) {
      JsonValue item = JsonValue::object();
      item.add("id", p.id);
      item.add("name", p.name);
      item.add("os", std::string(os_kind_text(p.os)));
      item.add("ip", p.ip);
      item.add("port", p.port);
      JsonValue resolution = JsonValue::array();
      resolution.push(p.res_w);
      resolution.push(p.res_h);
      item.add("resolution", std::move(resolution));
      out.push(std::move(item));
    }
  }
  return CommandReply::of_text(json_to_text(out));
}

CommandReply cmd_start_pairing_request(CommandEnv& env, const DecodedArgs& args) {
  const std::string& id = args.text("id");
  auto peers = env.state.beacon.peers();
  if (!peers) return CommandReply::error("discovery is off");
  auto it = std::find_if(peers->begin(), peers->end(), [&id](const DiscoveredPeer& p) { return p.id == id; });
  if (it == peers->end()) return CommandReply::error("device no longer visible");
  // The peer is copied out of the list, so the job's lambda carries its own value rather than a
  // reference into it.
  const DiscoveredPeer peer = *it;
  const PairIdentity identity = local_pair_identity(env.state.settings().mutex, env.state.settings().settings);
  const PairRequestOptions options = env.state.options.pairing;
  auto job = run_blocking<Result<PairRequestOutcome>>(env.app->tasks(), [peer, identity, options] {
    return start_pairing_request_job(peer.ip, peer.port, identity.name, identity.id, options);
  });
  // The discovered id travels with the address; the typed-address variant has none to give.
  return finish_pairing(env, job, peer.ip, peer.id);
}

CommandReply cmd_start_pairing_request_ip(CommandEnv& env, const DecodedArgs& args) {
  // White space around the typed address is trimmed before it is used.
  const std::string ip(trim_unicode_white_space(args.text("ip")));
  const PairIdentity identity = local_pair_identity(env.state.settings().mutex, env.state.settings().settings);
  const PairRequestOptions options = env.state.options.pairing;
  auto job = run_blocking<Result<PairRequestOutcome>>(env.app->tasks(), [ip, identity, options] {
    return start_pairing_request_ip_job(ip, identity.name, identity.id, options);
  });
  return finish_pairing(env, job, ip, std::nullopt);
}

}  // namespace bw
