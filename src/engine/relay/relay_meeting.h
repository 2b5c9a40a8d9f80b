// Meeting the peer at the relay: the candidates each side offers for a
// direct connection, and the wait for the relay's "paired".
//
// A CandidatesSignal is the signal payload
// {"endpoints":[<text>,...],"kind":"candidates"}: first the address the relay
// saw this computer come from (sent even when empty), then this computer's
// LAN address with the engine port, when it has one.
//
// send_candidates may be called from any thread; wait_for_relay_peer
// receives from the connection, so one thread at a time. collect_candidates
// and relay_endpoint_address are pure and read what the peer or the relay
// sent (outside input).
//
// The endpoints are the peer's word, carried by the relay: the relay (or
// anyone who can inject a signal) chooses them. Nothing derived from the
// pair token is ever sent to one, and one is never looked up by name.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/json.h"
#include "transport/local_ip.h"
#include "transport/relay/relay_connection.h"
#include "transport/socket.h"

namespace bw {

struct CandidatesSignal {
  std::vector<std::string> endpoints;
  JsonValue to_json() const;
};

// The candidates of this computer: the welcome's observed endpoint, then
// "<LAN address>:<port>" when the local address probe finds one.
CandidatesSignal local_candidates(const RelayConnection& connection, std::uint16_t port,
                                  const LocalIpProbeOptions& probe = {});

// Queues the candidates as one signal; a full queue or a gone connection is
// ignored.
void send_candidates(const RelayConnection& connection, std::uint16_t port = 24801,
                     const LocalIpProbeOptions& probe = {});

// Candidates payloads kept from one wait; other signals and later
// candidates are dropped. Each signal is at most RELAY_TEXT_MAX_BYTES of
// text, so what a wait holds stays a few megabytes however the peer floods.
inline constexpr std::size_t RELAY_MEETING_MAX_SIGNALS = 4;

// What arrived before the relay said "paired": the payloads of the first
// few candidates signals, in arrival order. Binary messages before "paired"
// are dropped: they belong to no meeting of ours (a peer sends its handshake
// frame only once it is paired), and a relay holding stale records of an
// earlier meeting must not have them taken for the next one's frame.
struct RelayMeeting {
  std::vector<JsonValue> signals;
};

// The outcome of a wait: the meeting, a timeout (none), or a user text:
// "本机在别处打开了新的连接，这个连接被顶替了。" or "中继连接断开：<reason>",
// or RELAY_SETUP_STOPPED once `stop` (when given) is raised, noticed within
// RELAY_STOP_POLL. PeerGone and relay error reports are passed over.
std::expected<std::optional<RelayMeeting>, std::string> wait_for_relay_peer(const RelayConnection& connection,
                                                                            std::chrono::milliseconds wait,
                                                                            const std::atomic<bool>* stop = nullptr);

// Whether a signal payload is a CandidatesSignal: an object whose "kind" is
// the string "candidates".
bool is_candidates_payload(const JsonValue& payload);

// The endpoint texts of every CandidatesSignal among the payloads, in order;
// anything else (other kinds, non-arrays, non-string elements) is skipped.
std::vector<std::string> collect_candidates(const std::vector<JsonValue>& payloads);

// An endpoint the peer or the relay named, taken only as a numeric IP
// address with port ("203.0.113.7:24801", "[2001:db8::1]:24801"); none for
// anything else. A name is never looked up: the relay would choose what our
// resolver asks and whom we then connect to.
std::optional<SocketAddress> relay_endpoint_address(std::string_view endpoint);

}  // namespace bw
