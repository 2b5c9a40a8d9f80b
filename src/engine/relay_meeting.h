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
// is pure and reads payloads from the peer (outside input).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "foundation/json.h"
#include "transport/local_ip.h"
#include "transport/relay_connection.h"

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

// Signals kept from one wait; later ones are dropped.
inline constexpr std::size_t RELAY_MEETING_MAX_SIGNALS = 64;

// What arrived before the relay said "paired", in arrival order. Only the
// first binary message is kept: it is the peer's handshake frame, and the
// rest would be discarded by the handshake anyway.
struct RelayMeeting {
  std::vector<JsonValue> signals;
  std::vector<std::vector<std::uint8_t>> binaries;
};

// The outcome of a wait: the meeting, a timeout (none), or a user text:
// "本机在别处打开了新的连接，这个连接被顶替了。" or "中继连接断开：<reason>".
// PeerGone and relay error reports are passed over.
std::expected<std::optional<RelayMeeting>, std::string> wait_for_relay_peer(const RelayConnection& connection,
                                                                            std::chrono::milliseconds wait);

// The endpoint texts of every CandidatesSignal among the payloads, in order;
// anything else (other kinds, non-arrays, non-string elements) is skipped.
std::vector<std::string> collect_candidates(const std::vector<JsonValue>& payloads);

}  // namespace bw
