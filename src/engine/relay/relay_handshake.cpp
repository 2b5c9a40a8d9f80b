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

// Refuses a peer prefix written down before for this pair, and has the
// opener write the new one down once its first record proves it genuine.
std::expected<void, std::string> guard_against_replay(const RelaySeenPrefixes& seen, const Digest& key,
                                                      RelayOpener& opener) {
  const Result<bool> known = seen.seen(key, opener.peer_prefix());
  if (!known) return std::unexpected("加密握手失败：读不了已用握手的记录：" + known.error().text);
  if (*known) {
    elog_append("relay crypto: handshake refused: the peer's nonce prefix was taken before for this pair "
                "(a replayed session)");
    return std::unexpected(std::string(RELAY_REPLAYED_HANDSHAKE));
  }
  opener.on_first_record([seen, key](const RelayNoncePrefix& prefix) -> std::expected<void, RelayCryptoError> {
    const Result<bool> added = seen.remember(key, prefix);
    if (!added) return std::unexpected(RelayCryptoError{std::string(RELAY_PEER_PREFIX_UNRECORDED)});
    if (!*added) return std::unexpected(RelayCryptoError{std::string(RELAY_PEER_PREFIX_REPLAYED)});
    return {};
  });
  return {};
}

}  // namespace

std::expected<RelayCryptoState, std::string> relay_crypto_handshake(const RelayConnection& connection,
                                                                    const Digest& key,
                                                                    const std::vector<std::vector<std::uint8_t>>& early,
                                                                    const RelaySeenPrefixes& seen,
                                                                    std::chrono::milliseconds wait,
                                                                    const std::atomic<bool>* stop) {
  const RelayNoncePrefix prefix = draw_relay_nonce_prefix();
  RelayCryptoState state{RelaySealer(key, prefix), RelayOpener(key, prefix)};
  if (auto sent = relay_try_send_data(connection, relay_handshake_frame(prefix)); !sent) {
    // The io thread queues the relay's last word before it closes the
    // outbound queue: when the frame could not go because the relay already
    // ended the connection, that word says why better than the queue does.
    while (std::optional<RelayEvent> event = relay_recv_event(connection, std::chrono::milliseconds(0))) {
      if (std::optional<std::string> text = ending_text(*event)) return std::unexpected(std::move(*text));
    }
    return std::unexpected("加密握手发送失败：" + sent.error().text);
  }
  auto take = [&](std::span<const std::uint8_t> frame) -> std::expected<RelayCryptoState, std::string> {
    if (auto ok = state.opener.accept_handshake_frame(frame); !ok) {
      return std::unexpected(fmt_relay_crypto_error(ok.error()));
    }
    if (auto fresh = guard_against_replay(seen, key, state.opener); !fresh) return std::unexpected(fresh.error());
    return std::move(state);
  };
  if (!early.empty()) return take(early.front());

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
