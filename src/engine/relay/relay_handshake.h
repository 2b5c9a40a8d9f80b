// The short exchange at the start of every relayed session that tells each
// side the other's nonce prefix: each queues "BWR1" + its own prefix as its
// first binary message and takes the peer's first binary message as the
// peer's frame (docs/protocol.md, "Relay records").
//
// Runs on the thread that owns the meeting (the relay path's caller or the
// responder); it receives from the relay connection, so no other thread may
// receive at the same time.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "engine/relay/relay_records.h"
#include "engine/relay/relay_seen_prefixes.h"
#include "transport/relay/relay_connection.h"

namespace bw {

// The user text of a handshake whose peer prefix was taken before for the pair.
inline constexpr std::string_view RELAY_REPLAYED_HANDSHAKE =
    "加密握手被拒绝：对方的握手以前已经用过，可能是中继在重放录下的会话";

// The sealer and opener for a session with fresh prefix and counters, or the
// user text of the failure: "加密握手发送失败：<error>", the handshake frame's
// "relay crypto: bad crypto handshake frame", "对方在加密握手前断开了",
// "本机在别处打开了新的连接，这个连接被顶替了", "中继连接断开：<reason>" or
// "等对方完成加密握手超时" after `wait`, or RELAY_SETUP_STOPPED once `stop`
// (when given) is raised. `early` holds the binary messages that arrived
// while waiting for the meeting: the first of them is the peer's frame and
// no wait happens. A peer frame that carries our own nonce prefix is
// refused ("relay crypto: peer nonce prefix equals our own"): both
// directions share the key, so equal prefixes would repeat every nonce, and
// a relay that reflects our own frame would otherwise get our own records
// accepted back.
//
// `seen` holds the peer prefixes of earlier sessions of the pair of `key`: a
// frame naming one of them is refused with RELAY_REPLAYED_HANDSHAKE and the
// log line "relay crypto: handshake refused: the peer's nonce prefix was
// taken before for this pair (a replayed session)"; a list that cannot be
// read refuses with "加密握手失败：读不了已用握手的记录：<error>". A new
// prefix is written down by the opener when the peer's first record opens,
// which then fails with "peer nonce prefix taken before (replayed session)"
// should another session of this process have taken the same prefix
// meanwhile, or with "peer nonce prefix could not be written down".
std::expected<RelayCryptoState, std::string> relay_crypto_handshake(const RelayConnection& connection,
                                                                    const Digest& key,
                                                                    const std::vector<std::vector<std::uint8_t>>& early,
                                                                    const RelaySeenPrefixes& seen,
                                                                    std::chrono::milliseconds wait =
                                                                        std::chrono::seconds(20),
                                                                    const std::atomic<bool>* stop = nullptr);

}  // namespace bw
