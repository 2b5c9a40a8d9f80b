/*
 * Each function takes LATEST_SCREEN_FRAME's lock only to swap or copy the frame. Clear and store
 * move the old frame into a local, so its pixels are freed after the lock is released.
 */
#include "engine/screen_cells.h"

#include <utility>

namespace bw {

void clear_latest_frame() {
  std::optional<ScreenFrame> gone;
  {
    std::lock_guard lock(LATEST_SCREEN_FRAME.mutex);
    gone = std::exchange(LATEST_SCREEN_FRAME.frame, std::nullopt);
  }
  // The pixels are freed outside the lock.
}

void store_latest_frame(ScreenFrame frame) {
  std::optional<ScreenFrame> old;
  {
    std::lock_guard lock(LATEST_SCREEN_FRAME.mutex);
    old = std::exchange(LATEST_SCREEN_FRAME.frame, std::move(frame));
  }
}

std::optional<ScreenFrame> latest_frame_snapshot() {
  std::lock_guard lock(LATEST_SCREEN_FRAME.mutex);
  return LATEST_SCREEN_FRAME.frame;
}

}  // namespace bw
