/*
 * Builds this computer's candidate payload and queues it over the relay, waits on the connection
 * until the relay reports pairing while keeping what the peer sends first, and pulls endpoint
 * texts back out of received payloads. local_candidates feeds send_candidates; wait_for_relay_peer
 * fills a RelayMeeting whose signals collect_candidates can later read. The wait consumes events
 * from the connection, so its caller must be the only receiver while it runs.
 */
#include "engine/relay_meeting.h"

namespace bw {

JsonValue CandidatesSignal::to_json() const {
  JsonValue list = JsonValue::array();
  for (const std::string& e : endpoints) list.push(e);
  JsonValue payload = JsonValue::object();
  payload.add("endpoints", std::move(list));
  payload.add("kind", "candidates");
  return payload;
}

CandidatesSignal local_candidates(const RelayConnection& connection, std::uint16_t port,
                                  const LocalIpProbeOptions& probe) {
  CandidatesSignal signal;
  // Pushed unconditionally, so the observed endpoint is always element 0, even when empty; the LAN
  // entry, when the probe finds one, is element 1.
  signal.endpoints.push_back(connection.observed_endpoint());
  if (auto ip = probe_local_ip(probe)) signal.endpoints.push_back(*ip + ":" + std::to_string(port));
  return signal;
}

void send_candidates(const RelayConnection& connection, std::uint16_t port, const LocalIpProbeOptions& probe) {
  // The relay writes objects compactly in member order; a full queue or a
  // gone connection only costs the punch.
  (void)relay_try_send_signal(connection, local_candidates(connection, port, probe).to_json());
}

std::expected<std::optional<RelayMeeting>, std::string> wait_for_relay_peer(const RelayConnection& connection,
                                                                            std::chrono::milliseconds wait) {
  RelayMeeting meeting;
  // The deadline is fixed once, so arriving events never extend the total wait; each receive is
  // given only what remains.
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return std::optional<RelayMeeting>{};
    // Rounding up keeps a remainder under a millisecond from becoming a zero timeout: 0.4 ms left
    // gives a 1 ms receive.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
    std::optional<RelayEvent> event = relay_recv_event(connection, left);
    // No event within the remainder loops back to the deadline check, which ends the wait with an
    // empty optional, a timeout rather than a failure.
    if (!event) continue;
    switch (event->kind) {
      case RelayEvent::Kind::Paired:
        return std::optional<RelayMeeting>(std::move(meeting));
      case RelayEvent::Kind::Signal:
        // Only the first candidates are ever used; a peer that floods the
        // wait must not grow it without bound.
        if (meeting.signals.size() < RELAY_MEETING_MAX_SIGNALS) meeting.signals.push_back(std::move(event->payload));
        break;
      case RelayEvent::Kind::Data:
        // Only the first (the peer's handshake frame) is ever used.
        if (meeting.binaries.empty()) meeting.binaries.push_back(std::move(event->bytes));
        break;
      case RelayEvent::Kind::Replaced:
        return std::unexpected(std::string("本机在别处打开了新的连接，这个连接被顶替了。"));
      case RelayEvent::Kind::Closed:
        return std::unexpected("中继连接断开：" + event->text);
      case RelayEvent::Kind::PeerGone:
      case RelayEvent::Kind::Error:
        break;
    }
  }
}

std::vector<std::string> collect_candidates(const std::vector<JsonValue>& payloads) {
  std::vector<std::string> out;
  for (const JsonValue& payload : payloads) {
    const JsonValue* kind = json_get(payload, "kind");
    // Payloads come from the peer, so a malformed one is skipped rather than failing, and the
    // well-formed ones around it still count.
    if (kind == nullptr || kind->if_string() == nullptr || *kind->if_string() != "candidates") continue;
    const JsonValue* endpoints = json_get(payload, "endpoints");
    if (endpoints == nullptr || endpoints->if_array() == nullptr) continue;
    for (const JsonValue& e : *endpoints->if_array()) {
      if (const std::string* text = e.if_string()) out.push_back(*text);
    }
  }
  return out;
}

}  // namespace bw
