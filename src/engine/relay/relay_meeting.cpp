/*
 * Builds and queues this computer's candidates signal, waits for the relay's "paired" while
 * keeping the first few candidates payloads, and reads endpoint texts back out of payloads.
 * send_candidates builds its payload through local_candidates and to_json. wait_for_relay_peer
 * receives from the connection, so only one thread may call it at a time. It waits in slices and
 * re-checks the stop flag and the deadline between them.
 */
#include "engine/relay/relay_meeting.h"

#include <algorithm>

#include "engine/relay/relay_threads.h"

namespace bw {

JsonValue CandidatesSignal::to_json() const {
  // "endpoints" is added before "kind" so that the compact output is
  // {"endpoints":[...],"kind":"candidates"}.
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
  // The observed endpoint always comes first, even when empty, so the peer's list starts with what
  // the relay saw.
  signal.endpoints.push_back(connection.observed_endpoint());
  if (auto ip = probe_local_ip(probe)) signal.endpoints.push_back(*ip + ":" + std::to_string(port));
  return signal;
}

void send_candidates(const RelayConnection& connection, std::uint16_t port, const LocalIpProbeOptions& probe) {
  // The relay writes objects compactly in member order; a full queue or a
  // gone connection costs nothing (no side connects to the candidates).
  (void)relay_try_send_signal(connection, local_candidates(connection, port, probe).to_json());
}

std::expected<std::optional<RelayMeeting>, std::string> wait_for_relay_peer(const RelayConnection& connection,
                                                                            std::chrono::milliseconds wait,
                                                                            const std::atomic<bool>* stop) {
  RelayMeeting meeting;
  // The deadline is fixed once, so events that keep arriving cannot stretch the wait beyond
  // `wait`.
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    if (stop_raised(stop)) return std::unexpected(std::string(RELAY_SETUP_STOPPED));
    const auto now = std::chrono::steady_clock::now();
    // A timeout is an empty optional rather than an error; the caller supplies its own timeout
    // text.
    if (now >= deadline) return std::optional<RelayMeeting>{};
    // Rounding up means 0.4 ms left becomes a 1 ms wait instead of a zero-length poll; with a stop
    // flag, the wait is also capped at RELAY_STOP_POLL.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
    if (stop != nullptr) left = std::min(left, RELAY_STOP_POLL);
    std::optional<RelayEvent> event = relay_recv_event(connection, left);
    if (!event) continue;
    switch (event->kind) {
      case RelayEvent::Kind::Paired:
        return std::optional<RelayMeeting>(std::move(meeting));
      case RelayEvent::Kind::Signal:
        // Only the first candidates are ever used; a peer that floods the
        // wait must not grow it.
        if (meeting.signals.size() < RELAY_MEETING_MAX_SIGNALS && is_candidates_payload(event->payload)) {
          meeting.signals.push_back(std::move(event->payload));
        }
        break;
      case RelayEvent::Kind::Data:
        // Not of this meeting (see RelayMeeting).
        relay_return_buffer(connection, std::move(event->bytes));
        break;
      case RelayEvent::Kind::Replaced:
        return std::unexpected(std::string("本机在别处打开了新的连接，这个连接被顶替了。"));
      case RelayEvent::Kind::Closed:
        return std::unexpected("中继连接断开：" + event->text);
      case RelayEvent::Kind::PeerGone:
      // Neither ends the wait: the loop continues until "paired", a closing event, the deadline or
      // a stop.
      case RelayEvent::Kind::Error:
        break;
    }
  }
}

bool is_candidates_payload(const JsonValue& payload) {
  const JsonValue* kind = json_get(payload, "kind");
  // The check is false when "kind" is missing, is not a string, or is any string other than
  // "candidates".
  return kind != nullptr && kind->if_string() != nullptr && *kind->if_string() == "candidates";
}

std::optional<SocketAddress> relay_endpoint_address(std::string_view endpoint) {
  // SocketAddress::parse takes numeric addresses only (no resolver).
  return SocketAddress::parse(endpoint);
}

std::vector<std::string> collect_candidates(const std::vector<JsonValue>& payloads) {
  std::vector<std::string> out;
  for (const JsonValue& payload : payloads) {
    if (!is_candidates_payload(payload)) continue;
    const JsonValue* endpoints = json_get(payload, "endpoints");
    // A payload whose "endpoints" is missing or not an array adds nothing, while a non-string
    // element skips only that element.
    if (endpoints == nullptr || endpoints->if_array() == nullptr) continue;
    for (const JsonValue& e : *endpoints->if_array()) {
      if (const std::string* text = e.if_string()) out.push_back(*text);
    }
  }
  return out;
}

}  // namespace bw
