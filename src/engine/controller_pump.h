// One controller session: the controlling computer's side of one TCP
// connection to a peer's engine.
//
// controller_pump connects, authenticates with the pair token, has the peer
// prove that it can inject input, reports the session as connected, installs
// and self-checks the local event tap, and then loops: captured events go
// through the crossing and hotkey logic (PeerLink) and what it decides is
// carried out in order (sent to the peer, warp, swallow, note); a Ping goes
// out every 2 s and the session ends after 6 s without a Pong. A reader
// thread handles what the peer sends back. The pump returns when the session
// ends, after a fixed ending sequence (swallowing off, socket shut down,
// round-trip statistics cleared, tap removed).
//
// Threads per session: the pump itself (on the session loop's thread), the
// forwarding thread (capture channel -> pump channel), the reader thread and
// the capture thread of the tap. The pump and the reader share a small
// heartbeat record under its own lock; every frame written goes through one
// SharedWriter (a lock per frame). Both helper threads are engine threads
// (counted in EngineShared::threads) and end on their own: the forwarding
// thread when the tap is removed, the reader when the socket is shut down.
//
// Clocks and waits come from EngineShared::options.controller.
#pragma once

#include <atomic>
#include <chrono>
#include <expected>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "engine/controller_options.h"
#include "engine/engine_layout.h"
#include "engine/engine_shared.h"
#include "engine/pump_message.h"
#include "foundation/channel.h"
#include "foundation/error.h"
#include "foundation/input_config.h"
#include "platform/capture.h"
#include "transport/connection.h"
#include "transport/peer_message.h"

namespace bw {

// Most captured events taken into one batch.
inline constexpr std::size_t PUMP_BATCH_MAX = 512;

// What the session loop hands the pump about this computer.
struct ControllerContext {
  std::string local_id;              // self_id; the pump's log lines begin "[<local_id>] "
  std::optional<std::string> token;  // the pair token of the peer's machine record
  EngineLayout layout;               // the canvas of this attempt
};

// What the session loop hands the pump about the peer.
struct PumpTarget {
  std::string peer_id;
  std::string peer_name;
  std::string detail;                      // empty on the LAN; set by the relay path
  std::optional<std::string> healed_addr;  // found by address healing; stored once the session is up
  std::optional<std::string> token;        // finds the machine record when storing healed_addr
  std::optional<std::string> path;         // "lan" or "relay"; none = "lan"
  // Set (release) once the peer has passed the injection probe.
  std::shared_ptr<std::atomic<bool>> connected = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<EngineShared> shared;
};

// Runs one session against `address` ("<host>:<port>"). The number of
// messages forwarded when the session ended normally (the capture channel
// closed, or the engine is stopping); otherwise the error that ended it,
// failures of the start-up included:
// - InvalidInput "config has no 'pair_token' line; both ends must set the same pair_token";
// - the connect error; the error of authenticate_to_peer unchanged;
// - the probe: "injection probe failed: peer did not confirm injection within
//   2s: <error>" (the receive error's kind) or InvalidData "injection probe
//   failed: unexpected reply <reply>";
// - InvalidInput "layout has no peer machine";
// - the error of start_capture; "capture self-check failed: ...";
// - a send error; UnexpectedEnd "peer closed the session"; TimedOut "peer
//   heartbeat lost: no Pong for 6s".
Result<std::uint64_t> controller_pump(const ControllerContext& context, std::string_view address,
                                      const InputConfig& input, const PumpTarget& target);

// The pump's view of the heartbeat, shared with its reader thread.
struct PumpHeartbeat {
  explicit PumpHeartbeat(ControllerOptions::TimePoint now) : last_pong(now) {}
  std::mutex mutex;                                   // guards the two instants
  ControllerOptions::TimePoint last_pong;             // set at every Pong
  std::optional<ControllerOptions::TimePoint> ping_sent;  // the Ping awaiting its Pong
  std::atomic<bool> peer_closed{false};               // the reader saw the connection end
};

// The next captured event within `wait`; RecvError::Timeout, or Closed once
// every sender is gone.
std::expected<CapturedEvent, RecvError> recv_captured_event(Receiver<CapturedEvent>& pump_rx,
                                                            std::chrono::milliseconds wait);

// The forwarding thread's body: everything from the capture channel into the
// pump channel, in order, until the capture channel closes or the pump
// channel's receiver is gone.
void channel_select_loop(Receiver<CapturedEvent> capture_rx, Sender<CapturedEvent> pump_tx);

// The reader thread's body: receives until the connection fails or ends (then
// sets peer_closed). A Pong sets last_pong and, when a Ping was pending,
// records the round trip in NETSTAT; clipboard text, files and images go to
// the pasteboard; screen frames are assembled into LATEST_SCREEN_FRAME under
// `frame_session` (open_frame_session), so none lands after the session's end.
void peer_reader_loop(Connection conn, std::shared_ptr<PumpHeartbeat> heartbeat, ControllerOptions options,
                      std::uint64_t frame_session = 0);

// Folds every MouseMove into the MouseMove before it when only pointer warps
// stand between them (warps are local and the last one wins), so a fast mouse
// sends few frames. The order of everything else is kept.
void merge_pointer_motion(PumpOutput& list);

// A short rendering of a reply for error texts: "end of stream", or the
// kind's name with its fields ("AuthReject { reason: 3 }"); texts and bytes
// from the peer are given only by their length.
std::string describe_reply(const std::optional<PeerMessage>& reply);

// "2s" for whole seconds, "250ms" otherwise.
std::string wait_text(std::chrono::milliseconds wait);

}  // namespace bw
