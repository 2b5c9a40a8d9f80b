// The relay path: how the controlling computer reaches an account device
// ("acct-<device id>") that may sit behind another network.
//
// connect_via_relay gets a relay access token from the account service,
// meets the peer at the relay, sends it this computer's address candidates
// and then offers a local bridge: a TCP listener on 127.0.0.1 with a
// system-chosen port. Whoever connects to it talks to the peer's engine as
// if directly and runs the ordinary session protocol (Auth first). Behind
// the bridge the bytes go through the relay, sealed into end-to-end
// records: the route is always "relay".
//
// There is no hole punch toward the peer's candidates. They are the relay's
// word (the relay, or anyone who can inject a signal, names them), and the
// only way to learn whether an engine there is our peer is to send it Auth:
// the token's digest, which the peer admits and from which the relay key is
// derived. A relay that named its own host would get both, and a punched
// session would run in clear across the internet. So nothing derived from
// the pair token goes to an address the relay named; sessions on one LAN
// are reached directly through the account's own LAN address before the
// relay path is tried (src/account/device_connect).
//
// connect_via_relay blocks its caller for the whole setup (up to about two
// minutes with the product's waits) unless the caller's stop flag is
// raised: every step then gives way within about RELAY_STOP_POLL. It leaves
// behind the relay io thread and one detached bridge thread, which serves
// exactly one accepted connection; the stop flag is all they share with the
// owner.
#pragma once

#include <atomic>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "account/device_connect.h"
#include "engine/relay/relay_path_options.h"
#include "engine/relay/relay_splice.h"
#include "engine/relay/relay_threads.h"
#include "transport/socket.h"

namespace bw {

// The built-in relay, used unless BRINDLEWAVE_RELAY_URL names another.
inline constexpr std::string_view RELAY_DEFAULT_URL = "wss://relay.brindlewave.app/relay";

// BRINDLEWAVE_RELAY_URL trimmed of white space when it is set and not blank,
// else RELAY_DEFAULT_URL.
std::string relay_url();

// "本地桥启动失败：<error>"
std::string bridge_start_error(const Error& error);

// For the engine's end of a connection to a relay bridge: a small send
// buffer (RELAY_BRIDGE_SEND_BUFFER_BYTES instead of the megabytes the system
// grows on a loopback connection), so that on a slow relay link a file's
// chunks wait in the engine's writer, where heartbeats and input go first,
// rather than ahead of them in the socket. A refusal leaves the default.
// Small as it is, the loopback copy into the pump is still far faster than
// any relay link.
inline constexpr std::size_t RELAY_BRIDGE_SEND_BUFFER_BYTES = 8 * 1024;
void bound_bridge_send_buffer(const Socket& socket);

// A standing bridge. Move-only; dropping it raises the stop flag, which ends
// a bridge nobody has connected to (and a session running through it).
class RelayBridge {
 public:
  RelayBridge(SocketAddress address, std::string route, std::string detail, StopFlag stop)
      : address(address), route(std::move(route)), detail(std::move(detail)), stop(std::move(stop)) {}
  RelayBridge(RelayBridge&&) = default;
  RelayBridge& operator=(RelayBridge&&) = default;
  RelayBridge(const RelayBridge&) = delete;
  RelayBridge& operator=(const RelayBridge&) = delete;
  ~RelayBridge() { raise_stop(); }

  // "127.0.0.1:<port>"
  std::string address_text() const { return address.to_string(); }
  void raise_stop() const {
    if (stop) stop->store(true);
  }

  SocketAddress address;
  std::string route;   // "relay"
  std::string detail;  // "经跨网络中继连接"
  StopFlag stop;
};

// Sets up the relay path to the account device `device_id` with the pair
// token `pair_token`. Errors are user texts: the relay authorisation's, "连不
// 上跨网络中继：<error>", the wait's ("等对方上线超时：…", "本机在别处打开了新的连
// 接，这个连接被顶替了。", "中继连接断开：<reason>"), bridge_start_error and the
// crypto handshake's; or RELAY_SETUP_STOPPED once `stop` (the engine's stop
// flag, when given) is raised, noticed within about RELAY_STOP_POLL in every
// step. The account request of the authorisation cannot be interrupted: it
// runs on a thread of its own that the setup stops waiting for.
std::expected<RelayBridge, std::string> connect_via_relay(const std::filesystem::path& config_dir,
                                                          std::string_view base, std::string_view device_id,
                                                          std::string_view pair_token,
                                                          const RelayPathOptions& options = {},
                                                          const std::atomic<bool>* stop = nullptr);

// connect_via_relay as the account's device connection calls it: the
// bridge's address and route, and a stop that ends the bridge.
RelayConnector account_relay_connector(RelayPathOptions options = {});

}  // namespace bw
