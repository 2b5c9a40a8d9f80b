// Waits and limits of the relay path, the relay pump and the relay
// responder. The defaults are the product's values; tests shorten them and
// hand in the stand-in relay's trust anchors.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "account/account_request.h"
#include "engine/relay/relay_records.h"
#include "transport/local_ip.h"
#include "transport/relay/relay_connection.h"
#include "transport/session_auth.h"

namespace bw {

struct RelayPathOptions {
  // Connecting side: how long to wait for the peer at the relay.
  std::chrono::milliseconds peer_wait{75'000};
  // Both sides: how long to wait for the peer's handshake frame.
  std::chrono::milliseconds handshake_wait{20'000};
  // Both sides: where each handshake draws its 20 bytes (the system random
  // source; tests repeat a recorded side's bytes).
  RelayRandomSource handshake_random = system_relay_random;
  // The bridge: how often an idle listener looks for a connection (and at
  // its stop flag), and the read timeout of the copy loops.
  std::chrono::milliseconds accept_poll{100};
  std::chrono::milliseconds copy_read_timeout{500};
  // The pump: longest wait for one relay event, and the pause before a
  // record the relay's full queue refused is offered again.
  std::chrono::milliseconds pump_event_wait{500};
  std::chrono::milliseconds send_retry{5};
  // The port written after this computer's LAN address in its candidates.
  std::uint16_t candidate_port = 24801;

  // Responder: one wait for the peer's meeting, the back-off after the n-th
  // failed attempt (the last entry repeats), its step, and the stop watcher's
  // period.
  std::chrono::milliseconds meeting_wait{5'000};
  std::vector<std::chrono::milliseconds> responder_backoff{std::chrono::seconds(3), std::chrono::seconds(6),
                                                           std::chrono::seconds(12), std::chrono::seconds(24),
                                                           std::chrono::seconds(30)};
  std::chrono::milliseconds backoff_step{100};
  std::chrono::milliseconds watcher_interval{200};

  // The relay and the account service; none means relay_url() and
  // account_api_base().
  std::optional<std::string> relay_url;
  std::optional<std::string> account_base;
  RelayOptions relay{};
  LocalIpProbeOptions local_ip{};
  AccountRequestOptions account{};
};

}  // namespace bw
