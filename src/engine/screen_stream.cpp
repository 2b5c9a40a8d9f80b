#include "engine/screen_stream.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <span>
#include <thread>
#include <utility>

#include "engine/rle_codec.h"
#include "foundation/engine_log.h"
#include "platform/os_tables.h"

namespace bw {

std::pair<std::uint32_t, std::uint32_t> scaled_frame_size(std::uint32_t width, std::uint32_t height) {
  if (width <= SCREEN_FRAME_MAX_WIDTH) return {width, height};
  const double s = static_cast<double>(SCREEN_FRAME_MAX_WIDTH) / static_cast<double>(width);
  auto h = static_cast<std::uint32_t>(s * static_cast<double>(height));
  if (h == 0) h = 1;
  return {SCREEN_FRAME_MAX_WIDTH, h};
}

namespace {

constexpr std::size_t kSizeMax = std::numeric_limits<std::size_t>::max();

// One pixel, loaded as a little-endian word (B in the low byte): red and blue
// swapped, alpha set to 255.
std::uint32_t bgra_to_rgba(std::uint32_t px) {
  return ((px & 0xFFu) << 16) | (px & 0xFF00u) | ((px >> 16) & 0xFFu) | 0xFF000000u;
}

// a * b, or none on overflow.
std::optional<std::size_t> mul(std::size_t a, std::size_t b) {
  if (a != 0 && b > kSizeMax / a) return std::nullopt;
  return a * b;
}

}  // namespace

std::optional<StreamFrame> frame_from_display_image(const DisplayImage& image) {
  constexpr std::size_t U32 = std::numeric_limits<std::uint32_t>::max();
  if (image.width == 0 || image.height == 0 || image.width > U32 || image.height > U32) return std::nullopt;
  const auto width = static_cast<std::uint32_t>(image.width);
  const auto height = static_cast<std::uint32_t>(image.height);
  const auto [w, h] = scaled_frame_size(width, height);
  const auto out_size = mul(static_cast<std::size_t>(w) * 4, h);
  const auto row_bytes = mul(image.width, 4);
  if (!out_size || !row_bytes) return std::nullopt;

  StreamFrame frame;
  frame.w = w;
  frame.h = h;
  frame.pixels.resize(*out_size);
  std::uint8_t* out = frame.pixels.data();

  const auto needed = mul(image.bytes_per_row, image.height);
  const bool readable =
      image.bytes != nullptr && image.bytes_per_row >= *row_bytes && needed && image.length >= *needed;
  if (!readable) {
    // Sent black: every colour byte 0, alpha 255.
    for (std::size_t i = 3; i < frame.pixels.size(); i += 4) out[i] = 255;
    return frame;
  }

  // Output column k samples source column min(width - 1, trunc(k / s)) and
  // output row i source row min(height - 1, trunc(i / s)), s = w / width;
  // unscaled frames map one to one. Only the sampled pixels are read.
  const bool scaled = w != width;
  const double s = static_cast<double>(w) / static_cast<double>(width);
  std::vector<std::uint32_t> column(w);
  for (std::uint32_t k = 0; k < w; ++k) {
    column[k] = scaled ? std::min<std::uint32_t>(width - 1, static_cast<std::uint32_t>(k / s)) : k;
  }
  for (std::uint32_t i = 0; i < h; ++i) {
    const std::uint32_t r = scaled ? std::min<std::uint32_t>(height - 1, static_cast<std::uint32_t>(i / s)) : i;
    const std::uint8_t* src = image.bytes + static_cast<std::size_t>(r) * image.bytes_per_row;
    std::uint8_t* dst = out + static_cast<std::size_t>(i) * w * 4;
    for (std::uint32_t k = 0; k < w; ++k, dst += 4) {
      std::uint32_t px;
      std::memcpy(&px, src + static_cast<std::size_t>(column[k]) * 4, 4);
      const std::uint32_t rgba = bgra_to_rgba(px);
      std::memcpy(dst, &rgba, 4);
    }
  }
  return frame;
}

std::optional<StreamFrame> capture_screen_frame() {
  const ScreenApi& api = screen_api();
  CGImageRef image = api.CGDisplayCreateImage(api.CGMainDisplayID());
  if (image == nullptr) return std::nullopt;
  DisplayImage view;
  view.width = api.CGImageGetWidth(image);
  view.height = api.CGImageGetHeight(image);
  if (view.width == 0 || view.height == 0) {
    api.CFRelease(image);
    return std::nullopt;
  }
  view.bytes_per_row = api.CGImageGetBytesPerRow(image);
  CGDataProviderRef provider = api.CGImageGetDataProvider(image);
  if (provider == nullptr) {
    api.CFRelease(image);
    return std::nullopt;
  }
  CFDataRef data = api.CGDataProviderCopyData(provider);
  if (data == nullptr) {
    api.CFRelease(image);
    return std::nullopt;
  }
  view.bytes = api.CFDataGetBytePtr(data);
  const CFIndex length = api.CFDataGetLength(data);
  view.length = length > 0 ? static_cast<std::size_t>(length) : 0;
  auto frame = frame_from_display_image(view);
  api.CFRelease(data);
  api.CFRelease(image);
  return frame;
}

std::optional<CodedFrame> code_screen_frame(const StreamFrame& frame, const std::optional<StreamFrame>& prev) {
  if (!prev || prev->w != frame.w || prev->h != frame.h || prev->pixels.size() != frame.pixels.size()) {
    return CodedFrame{1, rle_encode(frame.pixels)};
  }
  // The XOR lives in a buffer the thread keeps from frame to frame.
  thread_local std::vector<std::uint8_t> x;
  const std::size_t n = frame.pixels.size();
  if (x.size() < n) x.resize(n);
  const std::uint8_t* a = frame.pixels.data();
  const std::uint8_t* b = prev->pixels.data();
  std::uint8_t* out = x.data();
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t va, vb;
    std::memcpy(&va, a + i, 8);
    std::memcpy(&vb, b + i, 8);
    va ^= vb;
    std::memcpy(out + i, &va, 8);
  }
  for (; i < n; ++i) out[i] = a[i] ^ b[i];
  std::vector<std::uint8_t> delta = rle_encode(std::span<const std::uint8_t>(x.data(), n));
  // The key goes when the delta is not shorter. Only the key's length is
  // needed for that, and only up to the delta's: a mostly unchanged screen
  // never has its whole key coded.
  if (rle_encoded_size_at_most(frame.pixels, delta.size())) return CodedFrame{1, rle_encode(frame.pixels)};
  if (delta.size() < SCREEN_DELTA_MIN) return std::nullopt;
  return CodedFrame{0, std::move(delta)};
}

Status send_screen_frame(ScreenStreamState& state, StreamFrame frame, const CodedFrame& coded,
                         const ScreenSend& send) {
  const std::uint32_t seq = ++state.frame_seq;  // wraps at 2^32
  if (auto sent = send(msg::FrameStart{seq, frame.w, frame.h, coded.flags,
                                       static_cast<std::uint32_t>(coded.data.size())});
      !sent) {
    return sent;
  }
  for (std::size_t at = 0; at < coded.data.size(); at += SCREEN_CHUNK_MAX) {
    const std::size_t n = std::min(SCREEN_CHUNK_MAX, coded.data.size() - at);
    msg::FrameChunk chunk{seq, std::vector<std::uint8_t>(coded.data.begin() + static_cast<std::ptrdiff_t>(at),
                                                         coded.data.begin() + static_cast<std::ptrdiff_t>(at + n))};
    if (auto sent = send(chunk); !sent) return sent;
  }
  if (auto sent = send(msg::FrameEnd{seq}); !sent) return sent;
  state.prev_frame = std::move(frame);
  return {};
}

void screen_stream_run(const ScreenSend& send, const std::atomic<bool>& stop, const ScreenStreamOptions& options) {
  elog_append("screen stream: started");
  if (stop.load()) {
    elog_append("screen stream: stopped");
    return;
  }
  ScreenStreamState state;
  for (;;) {
    const auto began = std::chrono::steady_clock::now();
    if (auto frame = capture_screen_frame()) {
      if (auto coded = code_screen_frame(*frame, state.prev_frame)) {
        if (auto sent = send_screen_frame(state, std::move(*frame), *coded, send); !sent) {
          elog_append("screen stream: send failed (" + sent.error().text + "), stopping");
          elog_append("screen stream: stopped");
          return;
        }
      }
    } else if (!state.unavailable_logged) {
      elog_append("screen stream: capture unavailable (permission or headless), retrying quietly");
      state.unavailable_logged = true;
    }
    const auto spent = std::chrono::steady_clock::now() - began;
    if (spent < options.frame_interval) std::this_thread::sleep_for(options.frame_interval - spent);
    if (stop.load()) {
      elog_append("screen stream: stopped");
      return;
    }
  }
}

void screen_stream_loop(std::shared_ptr<SharedWriter> writer, std::shared_ptr<std::atomic<bool>> stop,
                        ScreenStreamOptions options) {
  // Bulk: a Pong or a probe answer of the session goes between two chunks.
  screen_stream_run([&writer](const PeerMessage& m) { return writer->send_bulk(m); }, *stop, options);
}

}  // namespace bw
