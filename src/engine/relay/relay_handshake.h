// The short exchange at the start of every relayed session that gives both
// sides the session key: each queues "BWR2" + its body (nonce prefix and 16
// fresh random bytes) as its first binary message and takes the peer's
// first binary message after "paired" as the peer's frame (docs/protocol.md,
// "Relay records").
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
#include <string_view>

#include "engine/relay/relay_records.h"
#include "transport/relay/relay_connection.h"

namespace bw {

// The user texts of the two failures that are the handshake's own.
// The peer sent the 8-byte frame of an earlier version: only updating that
// computer helps (it refuses our frame too, at once, by its length).
inline constexpr std::string_view RELAY_PEER_OUTDATED_TEXT =
    "对方电脑上的 Brindlewave 版本较旧，不能经跨网络中继连接：请把对方电脑上的 Brindlewave 更新到最新版本后再试";
// The system random source gave no bytes for our frame: nothing is sent.
inline constexpr std::string_view RELAY_NO_RANDOM_TEXT = "加密握手失败：本机的系统随机数来源不可用";

// The sealer and opener of a session under its own key, or the user text of
// the failure: RELAY_NO_RANDOM_TEXT, "加密握手发送失败：<error>", the
// handshake frame's "relay crypto: bad crypto handshake frame",
// RELAY_PEER_OUTDATED_TEXT, "对方在加密握手前断开了",
// "本机在别处打开了新的连接，这个连接被顶替了", "中继连接断开：<reason>" or
// "等对方完成加密握手超时" after `wait`, or RELAY_SETUP_STOPPED once `stop`
// (when given) is raised.
//
// Our body is drawn from `random` afresh for every call, in one draw; when
// the source fails the handshake fails before anything is sent. The peer's
// frame is the first binary message that arrives from now on, after the
// meeting's "paired": whatever came before belongs to no meeting of ours (a
// relay may hold stale records of an earlier one). A frame that carries our
// own nonce prefix is refused ("relay crypto: peer nonce prefix equals our
// own"): a relay reflecting our own frame would otherwise meet us with
// ourselves. Both halves then seal and open under the session key of `key`
// (the pair's relay key) and the two bodies (relay_session_crypto), so
// nothing recorded in another session opens in this one.
std::expected<RelayCryptoState, std::string> relay_crypto_handshake(
    const RelayConnection& connection, const Digest& key,
    std::chrono::milliseconds wait = std::chrono::seconds(20), const std::atomic<bool>* stop = nullptr,
    const RelayRandomSource& random = system_relay_random);

}  // namespace bw
