#include "engine/screen/remote_input.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace bw {

bool push_remote_input(const RemoteInputEntry& entry) {
  std::lock_guard lock(REMOTE_INPUT_QUEUE.mutex);
  auto& q = REMOTE_INPUT_QUEUE.entries;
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

void clear_remote_input_queue() {
  std::lock_guard lock(REMOTE_INPUT_QUEUE.mutex);
  REMOTE_INPUT_QUEUE.entries.clear();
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
      if (!std::isfinite(entry.first) || !std::isfinite(entry.second)) return {};
      const double x = res_w * clamp_unit(entry.first);
      const double y = res_h * clamp_unit(entry.second);
      if (!remote_input_pos) {
        remote_input_pos = PointerPos{x, y};
        return {msg::FocusEnter{x, y}};
      }
      const double dx = x - remote_input_pos->x;
      const double dy = y - remote_input_pos->y;
      if (dx == 0 && dy == 0) return {};
      remote_input_pos = PointerPos{x, y};
      return {msg::MouseMove{dx, dy}};
    }
    case RemoteInputKind::Button:
      if (entry.button_or_modifiers > 4) return {};
      return {msg::MouseButton{static_cast<MouseButtonKind>(entry.button_or_modifiers), entry.down}};
    case RemoteInputKind::Wheel:
      if (!std::isfinite(entry.first) || !std::isfinite(entry.second)) return {};
      return {msg::MouseWheel{entry.first, entry.second}};
    case RemoteInputKind::Key:
      return {msg::Key{entry.key_code, entry.down, entry.button_or_modifiers}};
  }
  return {};
}

}  // namespace bw
