// Input made on the screen page for the viewed peer: the process-wide queue
// between the screen_input command and the controller pump, and the turning
// of one queued entry into a peer message.
//
// Every entry carries the controller session of the frame it was made on
// (the page echoes the session of the picture it shows; 0 when it shows
// none). A pump takes and clears only the entries of its own session, so
// during an engine restart, when the old session's pump still runs its last
// passes beside the new one's, neither takes the other's input: a click on
// the last frame of one computer, or the releases the page sends when it
// takes a picture down, never reach the computer of another session, and the
// old pump's end leaves the new session's input queued. The queue also knows
// which sessions have a pump running (open_remote_input_session, closed at
// the session's end); entries of any other session (0, or one that ended)
// reach nobody and are dropped by whichever pump looks next, so they never
// fill the queue.
//
// REMOTE_INPUT_QUEUE: first in, first out, at most REMOTE_INPUT_QUEUE_MAX
// entries. push_remote_input (the screen_input command, main thread) appends
// or lets a move replace a move at the back; the pumps' threads take or
// clear their own entries. Each takes the mutex alone and only for the queue
// operation, never while sending.
//
// remote_input_to_message and its `remote_input_pos` belong to the pump's
// thread alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

#include "engine/engine_layout.h"
#include "transport/peer_message.h"

namespace bw {

enum class RemoteInputKind : std::uint8_t { Move = 0, Button = 1, Wheel = 2, Key = 3 };

// One queued input. Fields a kind does not use are ignored:
//   Move    first, second: fractions of the image's width and height from
//           the top-left corner (clamped to 0..1 when turned into a message)
//   Button  button_or_modifiers: protocol button number; down: pressed
//   Wheel   first, second: horizontal and vertical notches
//   Key     key_code: Windows virtual-key number; down: pressed;
//           button_or_modifiers: the Key modifier bits
struct RemoteInputEntry {
  RemoteInputKind kind = RemoteInputKind::Move;
  std::uint8_t button_or_modifiers = 0;
  bool down = false;
  std::uint32_t key_code = 0;
  double first = 0;
  double second = 0;
  std::uint64_t session = 0;  // the frame session of the picture it was made on
  bool operator==(const RemoteInputEntry&) const = default;
};

inline constexpr std::size_t REMOTE_INPUT_QUEUE_MAX = 256;

struct RemoteInputQueue {
  std::mutex mutex;
  std::deque<RemoteInputEntry> entries;
  // The sessions whose pump runs: one, two while an engine restarts.
  std::vector<std::uint64_t> open_sessions;
};

inline RemoteInputQueue REMOTE_INPUT_QUEUE;

// Appends one entry as the screen_input command does: a move whose queue ends
// in a move of the same session replaces that entry's position instead;
// otherwise a full queue (REMOTE_INPUT_QUEUE_MAX entries) drops the entry.
// False when dropped.
bool push_remote_input(const RemoteInputEntry& entry);

// A pump's session begins (`session` not 0): its entries are kept for it
// from now on. Entries of no open session are dropped.
void open_remote_input_session(std::uint64_t session);

// The session's pump ends: its entries are dropped, and so are those of no
// open session; another session's stay.
void close_remote_input_session(std::uint64_t session);

// Removes the entries of `session` and those of no open session; another
// open session's entries stay.
void clear_remote_input_queue(std::uint64_t session);

// Takes the entries of `session` out, in queue order, and drops those of no
// open session; another open session's entries stay, in their order.
// Nothing is taken for session 0.
std::vector<RemoteInputEntry> drain_remote_input_queue(std::uint64_t session);

// For a test's look at the queue: every entry, whatever its session, taken
// out in queue order (drain); or removed, every open session forgotten too
// (clear: a fresh queue).
std::vector<RemoteInputEntry> drain_remote_input_queue();
void clear_remote_input_queue();

// Zero or one message for one entry, the peer being res_w x res_h pixels.
// `remote_input_pos` (the peer's pointer as the page's last move put it, in
// the peer's pixels) is read and updated:
//   Move    clamped to 0..1; the first move gives FocusEnter at the point,
//           later ones MouseMove by the difference (none when it is zero)
//   Button  MouseButton; none for a button number above 4
//   Wheel   MouseWheel with the notches as they are
//   Key     Key with code, pressed and modifiers
// A move or wheel whose values are not finite gives nothing and changes
// nothing: NaN or infinity must never reach the peer's injector.
std::vector<PeerMessage> remote_input_to_message(std::optional<PointerPos>& remote_input_pos,
                                                 const RemoteInputEntry& entry, double res_w, double res_h);

}  // namespace bw
