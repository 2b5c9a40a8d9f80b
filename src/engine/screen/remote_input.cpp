/*
 * Holds the input queue shared by the screen_input command and the controller pumps, and turns one
 * queued entry into peer messages. Every removal goes through take_locked, which in one pass takes
 * the given session's entries in order and discards entries whose session has no running pump.
 * Open, close, clear and drain differ only in the session they pass and whether they keep the
 * result. The session-free drain and clear ignore sessions.
 */
#include "engine/screen/remote_input.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace bw {

bool push_remote_input(const RemoteInputEntry& entry) {
  std::lock_guard lock(REMOTE_INPUT_QUEUE.mutex);
  auto& q = REMOTE_INPUT_QUEUE.entries;
  // A same-session move merges before the cap is checked, so a full queue of 256 entries that ends
  // in a session-5 move still accepts another session-5 move and returns true.
  if (entry.kind == RemoteInputKind::Move && !q.empty() && q.back().kind == RemoteInputKind::Move &&
      q.back().session == entry.session) {
    q.back().first = entry.first;
    q.back().second = entry.second;
    return true;
  }
  if (q.size() >= REMOTE_INPUT_QUEUE_MAX) return false;
  q.push_back(entry);
  return true;
}

namespace {

// Whether some pump runs `session`. Called with the queue's mutex held.
bool session_open(std::uint64_t session) {
  const auto& open = REMOTE_INPUT_QUEUE.open_sessions;
  // 0 is never open, whatever the list holds.
  return session != 0 && std::find(open.begin(), open.end(), session) != open.end();
}

// Takes the entries of `session` (none for 0) out of the queue, in order,
// and drops those of no open session. Called with the queue's mutex held.
std::vector<RemoteInputEntry> take_locked(std::uint64_t session) {
  std::vector<RemoteInputEntry> taken;
  auto& q = REMOTE_INPUT_QUEUE.entries;
  // Own-session entries are taken before the open test, so a session just removed from the list
  // still has its entries taken. Entries of other open sessions stay where they are.
  std::erase_if(q, [&](const RemoteInputEntry& entry) {
    if (session != 0 && entry.session == session) {
      taken.push_back(entry);
      return true;
    }
    return !session_open(entry.session);
  });
  return taken;
}

}  // namespace

void open_remote_input_session(std::uint64_t session) {
  std::lock_guard lock(REMOTE_INPUT_QUEUE.mutex);
  // The check keeps the list free of duplicates, so one close removes the session.
  if (session != 0 && !session_open(session)) REMOTE_INPUT_QUEUE.open_sessions.push_back(session);
  (void)take_locked(0);
}

void close_remote_input_session(std::uint64_t session) {
  std::lock_guard lock(REMOTE_INPUT_QUEUE.mutex);
  std::erase(REMOTE_INPUT_QUEUE.open_sessions, session);
  (void)take_locked(session);
}

void clear_remote_input_queue(std::uint64_t session) {
  std::lock_guard lock(REMOTE_INPUT_QUEUE.mutex);
  (void)take_locked(session);
}

std::vector<RemoteInputEntry> drain_remote_input_queue(std::uint64_t session) {
  std::lock_guard lock(REMOTE_INPUT_QUEUE.mutex);
  return take_locked(session);
}

void clear_remote_input_queue() {
  std::lock_guard lock(REMOTE_INPUT_QUEUE.mutex);
  REMOTE_INPUT_QUEUE.entries.clear();
  REMOTE_INPUT_QUEUE.open_sessions.clear();
}

std::vector<RemoteInputEntry> drain_remote_input_queue() {
  std::deque<RemoteInputEntry> taken;
  {
    std::lock_guard lock(REMOTE_INPUT_QUEUE.mutex);
    taken.swap(REMOTE_INPUT_QUEUE.entries);
  }
  return {taken.begin(), taken.end()};
}

namespace {
double clamp_unit(double v) { return v < 0 ? 0 : (v > 1 ? 1 : v); }
}  // namespace

std::vector<PeerMessage> remote_input_to_message(std::optional<PointerPos>& remote_input_pos,
                                                 const RemoteInputEntry& entry, double res_w, double res_h) {
  switch (entry.kind) {
    case RemoteInputKind::Move: {
      // This is tested before remote_input_pos is touched, so a bad move leaves the tracked
      // pointer as it was.
      if (!std::isfinite(entry.first) || !std::isfinite(entry.second)) return {};
      const double x = res_w * clamp_unit(entry.first);
      const double y = res_h * clamp_unit(entry.second);
      if (!remote_input_pos) {
        remote_input_pos = PointerPos{x, y};
        // The first move is absolute: with a 1920 x 1080 peer, (0.5, 0.25) gives FocusEnter at
        // (960, 270), and a following move to (0.5, 0.5) gives MouseMove by (0, 270).
        return {msg::FocusEnter{x, y}};
      }
      const double dx = x - remote_input_pos->x;
      const double dy = y - remote_input_pos->y;
      if (dx == 0 && dy == 0) return {};
      remote_input_pos = PointerPos{x, y};
      return {msg::MouseMove{dx, dy}};
    }
    case RemoteInputKind::Button:
      // Numbers 0 to 4 are cast to MouseButtonKind; larger ones give nothing.
      if (entry.button_or_modifiers > 4) return {};
      return {msg::MouseButton{static_cast<MouseButtonKind>(entry.button_or_modifiers), entry.down}};
    case RemoteInputKind::Wheel:
      if (!std::isfinite(entry.first) || !std::isfinite(entry.second)) return {};
      return {msg::MouseWheel{entry.first, entry.second}};
    case RemoteInputKind::Key:
      return {msg::Key{entry.key_code, entry.down, entry.button_or_modifiers}};
  }
  // This is reached only for a kind value outside the four enumerators.
  return {};
}

}  // namespace bw
