// Input capture: a session-level event tap that turns local keyboard, mouse
// and wheel events into peer messages and, while TAP_SWALLOW is set, removes
// them from the local system.
//
// start_capture spawns a capture thread that installs the tap, hands back a
// TapHandle and then sits in its run loop, where the tap callback runs. The
// callback's context (the capture channel's sender) is owned jointly by the
// handle and the capture thread: dropping the handle closes the context (the
// callback then lets every event through and sends nothing) and lets go of the
// sender, but the context itself lives until the capture thread ends, so a
// callback still in progress never reads freed memory. Dropping the handle
// also takes the tap's source off the capture thread's run loop and stops
// it, so the thread ends with its handle: a controller that reconnects for
// days holds one capture thread, not one per session. The thread is never
// joined.
//
// Threads: start_capture and tap_self_check from any thread; a TapHandle
// belongs to one owner at a time (dropped on the owner's thread while the
// callback may be running on the capture thread). The callback takes the
// context's small lock for its one channel send.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "foundation/channel.h"
#include "foundation/error.h"
#include "platform/macos_types.h"
#include "transport/peer_message.h"

namespace bw {

// One item of the capture channel: the pointer position in global display
// coordinates (mouse and wheel events only) and the message made of the event.
struct CapturedEvent {
  std::optional<std::pair<double, double>> location;
  PeerMessage message;
  bool operator==(const CapturedEvent&) const = default;
};

// Set by the controller pump while control is on the peer: captured events
// are then removed from the local system. start_capture clears it.
extern std::atomic<bool> TAP_SWALLOW;

// Null events seen by the tap callback (the self-check's probe).
extern std::atomic<std::uint64_t> TAP_PROBE_COUNT;

// Null, buttons, moves, drags, key down/up, flags changed, wheel, other buttons.
inline constexpr CGEventMask CAPTURE_EVENT_MASK = 0x6401CFF;

struct CaptureOptions {
  std::chrono::milliseconds install_timeout{10'000};
};

struct SelfCheckOptions {
  std::chrono::milliseconds deadline{1'500};
  std::chrono::milliseconds poll{25};
};

struct TapContext;

// An installed tap. Dropping it (drop_tap_handle, which the destructor and a
// move-assignment run) disables the tap, releases its port and closes the
// callback context (which lets go of the capture sender).
class TapHandle {
 public:
  TapHandle() = default;
  TapHandle(std::shared_ptr<TapContext> context, CFMachPortRef port);
  TapHandle(TapHandle&& other) noexcept;
  TapHandle& operator=(TapHandle&& other) noexcept;
  TapHandle(const TapHandle&) = delete;
  TapHandle& operator=(const TapHandle&) = delete;
  ~TapHandle();

  // The tap's port, e.g. to enable it once more after a failed self-check.
  CFMachPortRef port() const { return port_; }
  explicit operator bool() const { return context_ != nullptr; }

  friend void drop_tap_handle(TapHandle& handle);

 private:
  std::shared_ptr<TapContext> context_;
  CFMachPortRef port_ = nullptr;
};

// Removes the tap now: CGEventTapEnable(false), the port released, the
// context closed and its run loop ended. The handle is empty afterwards;
// nothing for an empty one.
void drop_tap_handle(TapHandle& handle);

// Installs the tap on a new capture thread; waits at most
// options.install_timeout for it. Errors: kind Other "capture start failed:
// <text>" when the thread could not install it; kind TimedOut "capture install
// produced no result in 10s: <text>" when no answer came.
Result<TapHandle> start_capture(Sender<CapturedEvent> capture_tx, const CaptureOptions& options = {});

// True when the tap is enabled and delivers a posted null event within the
// deadline (checked right after posting, then every poll interval).
bool tap_self_check(const TapHandle& handle, const SelfCheckOptions& options = {});

// The captured event a system event of this type gives, if any (what the tap
// callback sends). Reads the event through EventApi.
std::optional<CapturedEvent> captured_event_from(CGEventType type, CGEventRef event);

}  // namespace bw
