// The process-wide cells between the screen page's commands and the
// controller pump.
//
//   SCREEN_VIEWING       the page views the peer's screen. Written only by the
//                        screen_set_viewing command; the pump reads it (seq_cst)
//                        at every pass and asks the peer for its stream while
//                        it is true.
//   LATEST_SCREEN_FRAME  the newest frame the pump's reader decoded, or none.
//                        Written by the reader (lock held only to store),
//                        emptied by clear_latest_frame when a controller session
//                        ends, copied by the screen_frame command. Each holder
//                        takes its mutex briefly and alone.
//
// A frame's pixels are RGBA, 4 bytes per pixel (red, green, blue, alpha 255),
// rows top to bottom without padding: rgba.size() == w * h * 4.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

namespace bw {

struct ScreenFrame {
  std::vector<std::uint8_t> rgba;
  std::uint32_t w = 0;
  std::uint32_t h = 0;
  std::uint32_t seq = 0;  // the FrameStart seq of this frame
  bool operator==(const ScreenFrame&) const = default;
};

struct LatestScreenFrame {
  std::mutex mutex;
  std::optional<ScreenFrame> frame;
};

inline std::atomic<bool> SCREEN_VIEWING{false};
inline LatestScreenFrame LATEST_SCREEN_FRAME;

// Empties LATEST_SCREEN_FRAME.
void clear_latest_frame();

// Puts `frame` into LATEST_SCREEN_FRAME, replacing any frame held.
void store_latest_frame(ScreenFrame frame);

// A copy of LATEST_SCREEN_FRAME's frame (what the screen_frame command shows).
std::optional<ScreenFrame> latest_frame_snapshot();

}  // namespace bw
