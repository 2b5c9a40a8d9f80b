#include "engine/relay/relay_bridge.h"

#include <sys/socket.h>

#include <cstdlib>
#include <thread>

#include "account/account_text.h"
#include "account/relay_authorization.h"
#include "engine/relay/relay_handshake.h"
#include "engine/relay/relay_meeting.h"
#include "engine/relay/relay_pump.h"
#include "engine/relay/relay_threads.h"
#include "foundation/engine_log.h"
#include "foundation/sha256.h"
#include "foundation/system_calls.h"
#include "foundation/text.h"
#include "transport/relay/relay_key.h"

namespace bw {

std::string relay_url() {
  const char* value = std::getenv("BRINDLEWAVE_RELAY_URL");
  if (value != nullptr && is_valid_utf8(value)) {
    const std::string_view trimmed = trim_unicode_white_space(value);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return std::string(RELAY_DEFAULT_URL);
}

void bound_bridge_send_buffer(const Socket& socket) {
  const int bytes = static_cast<int>(RELAY_BRIDGE_SEND_BUFFER_BYTES);
  (void)::setsockopt(socket.fd(), SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
}

std::string bridge_start_error(const Error& error) { return "本地桥启动失败：" + error.text; }

namespace {

template <class Body>
void detach_thread(const char* name, const char* thread_name, Body body) {
  std::thread([name, thread_name, body = std::move(body)]() mutable {
    (void)set_thread_name(thread_name);
    relay_guarded(name, body);
  }).detach();
}

}  // namespace

std::expected<RelayBridge, std::string> connect_via_relay(const std::filesystem::path& config_dir,
                                                          std::string_view base, std::string_view device_id,
                                                          std::string_view pair_token,
                                                          const RelayPathOptions& options,
                                                          const std::atomic<bool>* stop) {
  const auto stopped = [stop] { return stop_raised(stop); };
  const auto stopped_text = [] { return std::unexpected(std::string(RELAY_SETUP_STOPPED)); };
  if (stopped()) return stopped_text();
  if (auto ok = require_login_for_relay(config_dir); !ok) return std::unexpected(ok.error().text);
  // The request runs curl up to its own time limit; it owns copies of what
  // it needs, so a stop can leave it behind.
  std::optional<Result<std::string>> token = call_unless_stopped<Result<std::string>>(
      stop, [dir = config_dir, base = std::string(base), device = std::string(device_id), account = options.account] {
        return relay_authorize(dir, base, device, account);
      });
  if (stopped() || !token) return stopped_text();
  if (!*token) return std::unexpected(token->error().text);

  auto connected = relay_connect(options.relay_url.value_or(relay_url()), **token, options.relay, stop);
  if (stopped()) return stopped_text();
  if (!connected) return std::unexpected("连不上跨网络中继：" + connected.error().text);
  std::shared_ptr<RelayConnection> relay = std::move(*connected);
  // Sent because the relay protocol has each side announce its candidates
  // before the handshake (docs/protocol.md, "Candidates"), not to be dialled:
  // neither side connects to the other's, since only the relay vouches for
  // them (see the header). The wait below keeps a few of the peer's and
  // nothing uses them.
  send_candidates(*relay, options.candidate_port, options.local_ip);

  auto waited = wait_for_relay_peer(*relay, options.peer_wait, stop);
  if (!waited) return std::unexpected(waited.error());
  if (!*waited) {
    return std::unexpected(std::string("等对方上线超时：确认对方开着 Brindlewave 并且已登录同一账号。"));
  }

  const Digest key = derive_relay_key(sha256_digest(pair_token));
  StopFlag bridge_stop = std::make_shared<std::atomic<bool>>(false);

  auto listener = listen_tcp(SocketAddress::loopback_v4(0), 128, RELAY_LOCAL_MAX_SEGMENT);
  if (!listener) return std::unexpected(bridge_start_error(listener.error()));
  auto local = listener->local_address();
  if (!local) return std::unexpected(bridge_start_error(local.error()));

  auto crypto = relay_crypto_handshake(*relay, key, options.handshake_wait, stop, options.handshake_random);
  if (!crypto) {
    // A failed meeting ends its relay connection: whatever the relay still
    // holds of it (a replayed stream's records, say) must not meet the next
    // attempt, which connects afresh after the caller's back-off.
    relay_close(*relay);
    return std::unexpected(crypto.error());
  }
  detach_thread("bridge thread", "relay-bridge", [listener = std::move(*listener), bridge_stop, relay, crypto = std::move(*crypto),
                                   options]() mutable {
    relay_pump_accept_thread(std::move(listener), bridge_stop, relay, std::move(crypto), options);
  });
  return RelayBridge(*local, "relay", "经跨网络中继连接", bridge_stop);
}

RelayConnector account_relay_connector(RelayPathOptions options) {
  return [options](const std::filesystem::path& dir, std::string_view base, std::string_view device_id,
                   std::string_view token) -> std::expected<RelayRoute, std::string> {
    auto bridge = connect_via_relay(dir, base, device_id, token, options);
    if (!bridge) return std::unexpected(bridge.error());
    auto held = std::make_shared<RelayBridge>(std::move(*bridge));
    return RelayRoute{held->address_text(), held->route, [held] { held->raise_stop(); }};
  };
}

}  // namespace bw
