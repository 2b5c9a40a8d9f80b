// The controlled computer's screen stream: a detached thread, started by an
// admitted inbound session when its controller sends ScreenCtl 1, that sends
// the main display about five times a second.
//
// Each pass captures the display through ScreenApi, turns its BGRA pixels
// into RGBA (alpha 255), scales it by nearest neighbour to at most
// SCREEN_FRAME_MAX_WIDTH pixels wide, codes it with rle_encode whole (key
// frame) or as the XOR against the frame sent before (delta frame, when that
// is shorter), and sends FrameStart, FrameChunk... (at most
// SCREEN_CHUNK_MAX bytes each) and FrameEnd, one message per writer lock.
// A delta that codes to fewer than SCREEN_DELTA_MIN bytes is not sent.
//
// The pieces are separate functions so tests and the benchmark can run them
// alone: the capture (the system's work) apart from ours. The stream's state
// (seq, previous frame, buffers) belongs to its thread; the stop flag is read
// once per pass, after the pause.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "engine/screen/rle_codec.h"
#include "foundation/error.h"
#include "platform/macos_types.h"
#include "transport/connection.h"
#include "transport/peer_message.h"

namespace bw {

inline constexpr std::uint32_t SCREEN_FRAME_MAX_WIDTH = 1024;
inline constexpr std::size_t SCREEN_CHUNK_MAX = 16'384;
inline constexpr std::size_t SCREEN_DELTA_MIN = 48;

struct ScreenStreamOptions {
  std::chrono::milliseconds frame_interval{180};  // one pass at most this often
};

// Frame pixels: RGBA rows without padding, pixels.size() == w * h * 4.
struct StreamFrame {
  std::vector<std::uint8_t> pixels;
  std::uint32_t w = 0, h = 0;
};

// What the display's capture handed over, as the image functions report it.
struct DisplayImage {
  const std::uint8_t* bytes = nullptr;  // may be null
  std::size_t length = 0;
  std::size_t width = 0, height = 0, bytes_per_row = 0;
};

// The size a display of width x height is sent at: width above 1,024 scales
// to 1,024 wide and trunc(height x 1,024 / width) high (at least 1).
std::pair<std::uint32_t, std::uint32_t> scaled_frame_size(std::uint32_t width, std::uint32_t height);

// The frame of one captured image: BGRA to RGBA with alpha 255, scaled as
// scaled_frame_size says. Data without a pointer, shorter than bytes_per_row
// x height, or with rows shorter than width x 4 bytes gives a black frame.
// None when width or height is 0 or the size does not fit the frame's fields.
std::optional<StreamFrame> frame_from_display_image(const DisplayImage& image);

// The same made in `out`, whose buffer is reused: a frame of the size it
// already has is written over without clearing or allocating. False (and
// `out` unspecified) where frame_from_display_image gives none.
bool frame_from_display_image_into(const DisplayImage& image, StreamFrame& out);

// One capture of the main display: the image and its copied data, released
// when the capture is dropped. `view` describes the data.
class DisplayCapture {
 public:
  DisplayCapture() = default;
  DisplayCapture(DisplayCapture&& other) noexcept;
  DisplayCapture& operator=(DisplayCapture&& other) noexcept;
  DisplayCapture(const DisplayCapture&) = delete;
  DisplayCapture& operator=(const DisplayCapture&) = delete;
  ~DisplayCapture();

  DisplayImage view;

 private:
  friend std::optional<DisplayCapture> capture_display();
  void release();
  CGImageRef image_ = nullptr;
  CFDataRef data_ = nullptr;
};

// Captures the main display through ScreenApi (loaded when first needed);
// none when the capture is unavailable (no image, zero size, no data
// provider, no data). Every object made is released.
std::optional<DisplayCapture> capture_display();

// capture_display made into a new frame.
std::optional<StreamFrame> capture_screen_frame();

// What goes out for one frame. `data` is a view into the coder's buffers,
// valid until the coder's next use.
struct CodedFrame {
  std::uint8_t flags = 0;  // 1 key, 0 delta
  std::span<const std::uint8_t> data;
};

// The coding of one stream's frames: key or delta, with the buffers (the
// difference, both codes) kept from frame to frame, since a stream codes
// frames of one size again and again. One thread at a time.
class FrameCoder {
 public:
  // Key or delta for `frame` after `prev` (null: no frame sent yet): the key
  // frame unless a delta against a frame of the same size codes shorter;
  // none when that delta codes to fewer than SCREEN_DELTA_MIN bytes
  // (nothing to send).
  std::optional<CodedFrame> code(const StreamFrame& frame, const StreamFrame* prev);

 private:
  // frame XOR prev of the last delta; rows that were equal are all zero
  // (`dirty_rows` marks the rows that may hold other bytes).
  std::vector<std::uint8_t> diff_;
  std::vector<std::uint8_t> dirty_rows_;
  std::vector<ZeroStretch> zeros_;
  std::vector<std::uint8_t> key_, delta_;  // codes; never shrunk
};

// The state of one stream (each thread has its own, fresh at its start).
struct ScreenStreamState {
  std::uint32_t frame_seq = 0;             // seq of the last frame sent
  std::optional<StreamFrame> prev_frame;   // the last frame whose FrameEnd went out
  bool unavailable_logged = false;
  // The frame of the pass under way, made in the buffer of the frame sent
  // before prev_frame: the stream holds two frames, not one per pass.
  StreamFrame frame;
  FrameCoder coder;
};

using ScreenSend = std::function<Status(const PeerMessage&)>;

// Sends state.frame, coded, with the next seq: FrameStart, its chunks,
// FrameEnd, each through `send`. On success state.frame becomes
// state.prev_frame (and the old one's buffer state.frame's). The first send
// error is returned (seq has advanced; prev_frame has not).
Status send_screen_frame(ScreenStreamState& state, const CodedFrame& coded, const ScreenSend& send);

// The stream's passes until `stop` is seen at the end of a pass or a send
// fails; everything is reported in the engine log.
void screen_stream_run(const ScreenSend& send, const std::atomic<bool>& stop, const ScreenStreamOptions& options);

// The body of the detached stream thread: screen_stream_run through the
// session's shared writer, every frame a bulk frame (so the session's control
// frames go between the chunks).
void screen_stream_loop(std::shared_ptr<SharedWriter> writer, std::shared_ptr<std::atomic<bool>> stop,
                        ScreenStreamOptions options = {});

}  // namespace bw
