// Pairing by request, the asking side: this computer connects to another
// computer's engine port, sends PairRequest with its own name and id, waits
// for that computer's user to answer (PairDecision) and, when accepted, runs
// the pairing hello on the same connection to agree on a pair token. The new
// peer is then stored as a machine of the settings and the engine restarted.
//
// request_pairing and the two jobs block for the whole exchange (the answering
// user's wait plus 15 s, then the hello); the shell runs them on its blocking
// pool, several at once if need be, each on its own connection. They touch no
// shared state. Failures are user texts (Chinese) in Error::text.
//
// The settings live behind the caller's lock (the shell's settings lock):
// local_pair_identity takes it to copy two values, persist_requested_peer
// stores through the settings file's one path (commit_settings: the caller's
// lock and the file lock across taking over what the engine wrote, the
// upsert and the save), and restarts the engine through the callback only
// after releasing them. This library does not
// know the engine: the restart is the caller's callback.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/error.h"
#include "foundation/settings.h"
#include "transport/pair_hello.h"
#include "transport/peer_message.h"

namespace bw {

// The engine port a typed address is asked on.
inline constexpr std::uint16_t PAIR_REQUEST_ENGINE_PORT = 24801;

// What this computer says about itself in PairRequest.
struct PairIdentity {
  std::string name;  // the local machine's name; empty without a local machine
  std::string id;    // install_id, or self_id when install_id is empty
  bool operator==(const PairIdentity&) const = default;
};

// A successful request.
struct PairRequestOutcome {
  std::string token;       // the pair token of the hello
  std::string addr;        // the address connected, "<host>:<port>"
  std::string peer_name;   // the name in the peer's PairDecision, else the host
  msg::PairInfo peer_info; // the peer's PairInfo
  bool operator==(const PairRequestOutcome&) const = default;
};

// The waits of one request; defaults are the shipped values, tests pass
// shorter ones.
struct PairRequestOptions {
  std::chrono::milliseconds connect_timeout{6000};
  // How long the answering user has; none reads BRINDLEWAVE_PAIR_REQ_WAIT_MS
  // (pair_request_wait) at each request.
  std::optional<std::chrono::milliseconds> answer_wait;
  // Added to the answering user's wait: the answering side's own wait and
  // the time its verdict takes to arrive.
  std::chrono::milliseconds answer_margin{15000};
  // Read timeout during the hello.
  std::chrono::milliseconds hello_timeout{10000};
};

// The identity of the settings record.
PairIdentity pair_identity_of(const Settings& settings);

// The identity, read under the caller's settings lock.
PairIdentity local_pair_identity(std::mutex& settings_mutex, const Settings& settings);

// This computer's PairInfo for the hello: the main display's size
// (local_machine_info, 0 when unknown) and its OS byte (OsKind + 1, 0 for an
// unknown OS text).
msg::PairInfo local_pair_info();

// True for an IPv4 address in dotted decimal form: four numbers 0..255 of one
// to three digits without leading zeros, at most 15 characters in all.
bool is_dotted_ipv4(std::string_view text);

// The whole exchange with the engine at "<host>:<port>" (host trimmed of
// white space first; it must be a dotted IPv4 address). The connection is
// closed when it returns.
Result<PairRequestOutcome> request_pairing(std::string_view host, std::uint16_t port, std::string_view own_name,
                                           std::string_view own_id, const PairRequestOptions& options = {});

// A successful hello unchanged; a failed one logged and turned into the
// user's text for its kind.
Result<PairHelloOutcome> hello_failure_message(Result<PairHelloOutcome> hello, std::string_view address,
                                               std::string_view host);

// The request to a peer found by the discovery beacon: its address and the
// engine port it announced.
Result<PairRequestOutcome> start_pairing_request_job(std::string_view host, std::uint16_t port,
                                                     std::string_view own_name, std::string_view own_id,
                                                     const PairRequestOptions& options = {});

// The request to a typed address, on port 24801.
Result<PairRequestOutcome> start_pairing_request_ip_job(std::string_view address, std::string_view own_name,
                                                        std::string_view own_id, const PairRequestOptions& options = {});

// Stores the peer of a successful request through commit_settings: the
// machine record (upsert_paired_peer_machine, asking side) and the save;
// then, after the lock, `restart_engine` (which leaves a stopped engine
// stopped). The JSON text {"peer_name": <name>}, or the save's error (the
// settings in memory keep the change; no restart then).
Result<std::string> persist_requested_peer(std::mutex& settings_mutex, Settings& settings,
                                           const PairRequestOutcome& outcome, std::string_view host,
                                           const std::optional<std::string>& peer_id,
                                           const std::function<void()>& restart_engine);

}  // namespace bw
