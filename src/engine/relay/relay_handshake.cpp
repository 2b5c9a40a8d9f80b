#include "engine/relay/relay_handshake.h"

#include <algorithm>
#include <optional>

#include "engine/relay/relay_threads.h"
#include "foundation/engine_log.h"

namespace bw {
namespace {

// The user text of an event that ends the handshake before the peer's frame.
std::optional<std::string> ending_text(const RelayEvent& event) {
  switch (event.kind) {
    case RelayEvent::Kind::PeerGone:
      return "对方在加密握手前断开了";
    case RelayEvent::Kind::Replaced:
      return "本机在别处打开了新的连接，这个连接被顶替了";
    case RelayEvent::Kind::Closed:
      return "中继连接断开：" + event.text;
    case RelayEvent::Kind::Data:
    case RelayEvent::Kind::Signal:
    case RelayEvent::Kind::Paired:
    case RelayEvent::Kind::Error:
      break;
  }
  return std::nullopt;
}

}  // namespace

std::expected<RelayCryptoState, std::string> relay_crypto_handshake(const RelayConnection& connection,
                                                                    const Digest& key,
                                                                    std::chrono::milliseconds wait,
                                                                    const std::atomic<bool>* stop,
                                                                    const RelayRandomSource& random) {
  const std::optional<RelayHandshakeBody> body = draw_relay_handshake_body(random);
  if (!body) {
    elog_append("relay crypto: the system random source failed; no handshake frame sent");
    return std::unexpected(std::string(RELAY_NO_RANDOM_TEXT));
  }
  if (auto sent = relay_try_send_data(connection, relay_handshake_frame(*body)); !sent) {
    // The io thread queues the relay's last word before it closes the
    // outbound queue: when the frame could not go because the relay already
    // ended the connection, that word says why better than the queue does.
    while (std::optional<RelayEvent> event = relay_recv_event(connection, std::chrono::milliseconds(0))) {
      if (std::optional<std::string> text = ending_text(*event)) return std::unexpected(std::move(*text));
    }
    return std::unexpected("加密握手发送失败：" + sent.error().text);
  }
  auto take = [&](std::span<const std::uint8_t> frame) -> std::expected<RelayCryptoState, std::string> {
    auto state = relay_session_crypto(key, *body, frame);
    if (state) return std::move(*state);
    if (state.error().message == RELAY_PEER_EARLIER_VERSION) return std::unexpected(std::string(RELAY_PEER_OUTDATED_TEXT));
    return std::unexpected(fmt_relay_crypto_error(state.error()));
  };

  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    if (stop_raised(stop)) return std::unexpected(std::string(RELAY_SETUP_STOPPED));
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return std::unexpected(std::string("等对方完成加密握手超时"));
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
    if (stop != nullptr) left = std::min(left, RELAY_STOP_POLL);
    std::optional<RelayEvent> event = relay_recv_event(connection, left);
    if (!event) continue;
    if (event->kind == RelayEvent::Kind::Data) return take(event->bytes);
    // Signals are not used once the meeting has begun; Paired and Error
    // change nothing here.
    if (std::optional<std::string> text = ending_text(*event)) return std::unexpected(std::move(*text));
  }
}

}  // namespace bw
