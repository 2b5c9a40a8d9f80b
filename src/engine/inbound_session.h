// The controlled computer's side of a session: one inbound connection from
// its first frame to its end, on a detached thread of its own.
//
// The first frame decides what the connection is: `Auth` from a controller
// holding a pair token (checked by engine/inbound_auth.h), or `PairRequest`
// from a computer asking to pair (engine/consent_pairing.h). An admitted
// controller holds exclusive control of this computer; its session answers
// heartbeats and injection probes and injects the controller's input, and
// when it ends it releases every key and button it still holds.
//
// Threads: each session runs on its own thread and owns its connection and
// injector. Frames it sends after admission go through a SharedWriter (one
// frame per lock hold) shared with the session's helper threads. Locks are
// those of EngineShared, each taken alone and briefly.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "engine/engine_shared.h"
#include "engine/inbound_waiting.h"
#include "foundation/settings.h"
#include "transport/connection.h"
#include "transport/peer_message.h"
#include "transport/socket.h"

namespace bw {

// Read timeouts in a row (of session_read_timeout each) that end a silent session.
inline constexpr int SESSION_IDLE_READS = 9;

// The detail published when the injection probe fails.
inline constexpr std::string_view INJECTION_FAILED_DETAIL =
    "对方已连入，但本机无法注入键鼠（系统权限未授予），会话已结束。处理：在 系统设置 → 隐私与安全性 → 辅助功能 里允许 "
    "Brindlewave，然后让对方重新连接。";

// The status detail of a session that the relay responder bridges.
inline constexpr std::string_view RELAYED_SESSION_DETAIL = "经跨网络中继连接";

// Publishes a fresh status record with phase "listening" unless the current
// phase is "error" or "connecting", and only when `also` (when given) holds
// for the current record; the look and the publish are one step with respect
// to the engine's other publishes. Nothing while stopping. Returns whether it
// published.
bool return_to_listening(EngineShared& shared, const std::function<bool(const EngineStatus&)>& also = {});

// The body of each session thread: the session, then (unless stopping) a
// phase "pairing" goes back to "listening".
// `slot` (when the listener admitted the connection into its waiting room)
// is released once the first frame is in; a connection the listener shut
// down to make room ends without a log line.
void inbound_session_thread(Settings settings, std::shared_ptr<EngineShared> shared, PairedCallback on_paired,
                            Connection conn, FirstFrameSlot slot = {});

// The largest first frame (N of its header) an unauthenticated connection may
// send: a real Auth or PairRequest is far smaller, and nobody can make the
// engine buffer more for a stranger.
inline constexpr std::uint32_t FIRST_FRAME_MAX_PAYLOAD = 65536;

// One session from first frame to end; everything is reported through the
// log and the status. The whole first frame must arrive within
// first_frame_timeout (a trickling peer cannot stretch it); the wait ends
// early, silently, when the engine stops.
void inbound_session(const Settings& settings, const std::shared_ptr<EngineShared>& shared,
                     const PairedCallback& on_paired, Connection conn, FirstFrameSlot slot = {});

// "<ip>:<port>" of the socket's peer (IPv6 in brackets), or "<unknown>".
std::string peer_addr_text(const Socket& socket);

// The peer's IP address without port (IPv6 without brackets), or "" when the
// system cannot tell.
std::string peer_ip_text(const Socket& socket);

// Sends one frame through the session's shared writer; a send error is
// dropped (the reading side notices a broken connection).
void send_session_frame(SharedWriter& writer, const PeerMessage& message);

}  // namespace bw
