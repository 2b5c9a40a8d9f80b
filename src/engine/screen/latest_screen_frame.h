// The process-wide cells between the screen page's commands and the
// controller pump.
//
//   SCREEN_VIEWING       the page views the peer's screen. Written only by the
//                        screen_set_viewing command; the pump reads it (seq_cst)
//                        at every pass and asks the peer for its stream while
//                        it is true.
//   LATEST_SCREEN_FRAME  the newest frame the pump's reader decoded, or none,
//                        with the screen_frame reply made for it. Written by
//                        the reader (lock held only to store), emptied when a
//                        controller session ends, read by the screen_frame
//                        command. Each holder takes its mutex briefly and
//                        alone.
//
// The reply text ({"w":..,"h":..,"seq":..,"session":..,"b64":".."}) is made on the reader's
// thread when the frame is stored, outside the lock: the command runs on the
// main thread, which must never spend a frame's Base64 (megabytes at the
// frame cap) on one call. The command only takes a reference to the text.
//
// Frames belong to a controller session: the pump opens a frame session when
// its reader starts and closes it when the session ends. A frame stored for a
// session that is not the open one (a reader finishing a frame after its
// session ended) is dropped, so an ended session's picture never comes back.
// The reply names the frame's session: the page sends it back with the input
// made on that picture, and the pump forwards only input of its own session
// (remote_input.h).
//
// A frame's pixels are RGBA, 4 bytes per pixel (red, green, blue, alpha 255),
// rows top to bottom without padding: rgba.size() == w * h * 4.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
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
  std::shared_ptr<const std::string> reply;  // screen_frame_reply(*frame), or null with no frame
  std::uint64_t session = 0;                 // the open frame session; 0 while none is open
  std::uint64_t sessions_opened = 0;
};

inline std::atomic<bool> SCREEN_VIEWING{false};
inline LatestScreenFrame LATEST_SCREEN_FRAME;

// Empties LATEST_SCREEN_FRAME and closes whatever frame session is open.
void clear_latest_frame();

// Empties LATEST_SCREEN_FRAME and opens a new frame session; its number
// (never 0) is what the session's frames are stored with.
std::uint64_t open_frame_session();

// Empties LATEST_SCREEN_FRAME and closes the session, when it is still the
// open one (a newer session's frame stays).
void close_frame_session(std::uint64_t session);

// Makes the frame's reply, then puts both into LATEST_SCREEN_FRAME, replacing
// any frame held, when `session` is the open frame session. False when the
// frame was dropped.
bool store_latest_frame(ScreenFrame frame, std::uint64_t session);

// A copy of LATEST_SCREEN_FRAME's frame.
std::optional<ScreenFrame> latest_frame_snapshot();

// The frame session of the frame held; 0 while there is none.
std::uint64_t latest_frame_session();

// The screen_frame reply of the latest frame, made when it was stored; null
// while there is no frame. Takes the lock only to copy the reference.
std::shared_ptr<const std::string> latest_frame_reply();

// Standard Base64 with padding, no line breaks; the text is allocated once
// at its final size.
std::string base64_encode(const std::uint8_t* bytes, std::size_t size);

// {"w":<w>,"h":<h>,"seq":<seq>,"session":<session>,"b64":"<Base64 of rgba>"},
// compact.
std::string screen_frame_reply(const ScreenFrame& frame, std::uint64_t session);

}  // namespace bw
