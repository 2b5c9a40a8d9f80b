// Input injection: peer messages posted to the local system as if they came
// from its own keyboard and mouse.
//
// An Injector keeps a virtual cursor (the controller sends relative motion)
// and the keys and buttons it pressed and has not yet released, so that the
// session can release them when it ends. One Injector belongs to one inbound
// session and is used only by that session's thread; posting itself may
// happen from several sessions at once and takes no lock of ours.
//
// Numbers from the peer are checked before use: a delta or position that is
// not finite is refused (the message is dropped with an Unavailable error and
// nothing changes), the cursor is kept within +-CURSOR_LIMIT, and wheel deltas
// saturate at the 32-bit limits.
#pragma once

#include <cstdint>
#include <expected>
#include <set>
#include <string>

#include "transport/peer_message.h"

namespace bw {

// The failure of an injection or of a pasteboard write.
struct PlatformError {
  enum class Kind { EventCreateFailed, Unavailable };
  Kind kind = Kind::Unavailable;
  // EventCreateFailed: the event class ("mouse move", "mouse button",
  // "scroll wheel", "keyboard", "focus enter"). Unavailable: the reason.
  std::string detail;

  // "failed to create <class> event" or the reason itself.
  std::string message() const;
  bool operator==(const PlatformError&) const = default;
};

using PlatformStatus = std::expected<void, PlatformError>;

// Far beyond any display arrangement, small enough that sums stay exact.
inline constexpr double CURSOR_LIMIT = 1'000'000.0;

struct Injector {
  double cursor_x = 0.0;
  double cursor_y = 0.0;
  std::set<std::uint32_t> held_keys;
  std::set<std::uint8_t> held_buttons;
};

// Posts one message; leaves the held sets alone.
PlatformStatus inject_event(Injector& injector, const PeerMessage& message);

// inject_event, then on success records presses and removes releases.
PlatformStatus inject_and_track(Injector& injector, const PeerMessage& message);

// Empties both held sets and posts a release for each: keys in ascending
// code order (modifiers 0), then buttons in ascending order. Stops at the
// first failure and returns it; the remaining releases are dropped.
PlatformStatus release_held_inputs(Injector& injector);

}  // namespace bw
