/*
 * Runs the answering side of pairing by consent. The session claims the engine's single pending
 * slot or answers Busy, then polls the request's answer until accept, refuse, the deadline or an
 * engine stop. It empties the slot before replying. On acceptance it sends its own name, runs the
 * pairing hello on the same connection, and replaces any remembered pairing at the same address
 * with the new one before handing it to `on_paired`.
 */
#include "engine/consent_pairing.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>

#include "account/pair_request_wait.h"
#include "engine/inbound_session.h"
#include "foundation/engine_log.h"
#include "foundation/text.h"
#include "foundation/entropy.h"
#include "transport/os_kind.h"
#include "transport/pair_hello.h"

namespace bw {
namespace {

// Send and shutdown failures are ignored, because the connection is finished either way.
void send_verdict_and_close(Connection& conn, PairVerdict verdict) {
  (void)send_message(conn.socket(), msg::PairDecision{static_cast<std::uint8_t>(verdict), ""});
  (void)conn.socket().shutdown_both();
}

}  // namespace

void clear_pending_pair_request(EngineShared& shared, const std::shared_ptr<PendingPairRequest>& request) {
  std::lock_guard lock(shared.pending_pair_mutex);
  // The pointer comparison leaves alone a slot that already holds a newer request.
  if (shared.pending_pair == request) shared.pending_pair.reset();
}

void forget_responder_pairing(std::vector<ResponderPairing>& list, const ResponderPairing& record) {
  // Only the address is compared, so pairing again from the same IP drops the old token and name.
  std::erase_if(list, [&record](const ResponderPairing& p) { return p.addr == record.addr; });
}

msg::PairInfo own_pair_info(const Settings& settings) {
  const Machine* self = find_self_machine(settings);
  if (self == nullptr) return msg::PairInfo{};
  return msg::PairInfo{self->resolution.width, self->resolution.height, os_wire_byte(parse_os_token(self->os))};
}

void pairing_by_consent(const msg::PairRequest& request, Connection& conn, const Settings& settings,
                        EngineShared& shared, const PairedCallback& on_paired) {
  const std::string addr = peer_addr_text(conn.socket());
  const std::string who = log_text_cut(request.name) + " (" + addr + ")";
  auto pending = std::make_shared<PendingPairRequest>(request.name, request.id, addr);
  {
    // The Busy check and the claim happen under one lock, so two sessions can never both take the
    // slot.
    std::unique_lock lock(shared.pending_pair_mutex);
    if (shared.pending_pair) {
      lock.unlock();
      elog_append("pairing request from " + who + " answered BUSY: another request is already pending");
      send_verdict_and_close(conn, PairVerdict::Busy);
      return;
    }
    shared.pending_pair = pending;
  }
  elog_append("pairing request from " + who + ": waiting for the local user's answer");

  const auto wait = shared.options.pair_request_wait.value_or(pair_request_wait());
  const auto deadline = std::chrono::steady_clock::now() + wait;
  PairVerdict verdict = PairVerdict::NoAnswer;
  for (;;) {
    // On engine stop no verdict is sent; the slot is freed and the caller closes the connection.
    if (shared.stopping()) {
      clear_pending_pair_request(shared, pending);
      return;
    }
    const PairAnswer answer = pending->answer();
    if (answer == PairAnswer::Accept) {
      verdict = PairVerdict::Accepted;
      break;
    }
    if (answer == PairAnswer::Refuse) {
      verdict = PairVerdict::Refused;
      break;
    }
    // The deadline is checked after the answer is read, so an answer that arrives just before it
    // still counts.
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(shared.options.pair_poll_interval);
  }
  // The slot is freed before any reply is sent, so a failed send cannot leave a stale request for
  // the pages.
  clear_pending_pair_request(shared, pending);

  if (verdict != PairVerdict::Accepted) {
    elog_append("pairing request from " + who + " resolved without pairing: verdict " +
                std::to_string(static_cast<int>(verdict)));
    send_verdict_and_close(conn, verdict);
    return;
  }

  const Machine* self = find_self_machine(settings);
  const std::string own_name = self != nullptr ? self->name : std::string();
  // If this send fails, nothing is recorded and no hello is attempted.
  if (!send_message(conn.socket(), msg::PairDecision{static_cast<std::uint8_t>(PairVerdict::Accepted), own_name})) {
    return;
  }
  auto outcome = pair_hello_exchange(conn, entropy_u64(), own_pair_info(settings),
                                     std::chrono::steady_clock::now() + shared.options.pair_hello_timeout);
  if (!outcome) {
    elog_append("pairing request from " + who + ": hello exchange after consent failed: " + outcome.error().text);
    return;
  }

  ResponderPairing record;
  record.addr = peer_ip_text(conn.socket());
  record.token = outcome->pair_token;
  if (auto os = os_from_wire_byte(outcome->peer.os)) record.os = std::string(os_kind_text(*os));
  record.name = request.name;
  // A resolution of 0×0 means the peer gave none, so the record keeps no resolution.
  if (outcome->peer.res_w != 0 || outcome->peer.res_h != 0) {
    record.resolution = Resolution{outcome->peer.res_w, outcome->peer.res_h};
  }
  {
    std::lock_guard lock(shared.responder_paired_mutex);
    // Removing entries first, under the same lock, keeps at most one entry per address.
    forget_responder_pairing(shared.responder_paired, record);
    shared.responder_paired.push_back(record);
  }
  elog_append("pairing request accepted: " + log_text_cut(request.name) + " (" + record.addr + ") paired by consent");
  if (on_paired) on_paired(std::move(record));
}

}  // namespace bw
