#include "engine/screen/screen_stream.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <span>
#include <thread>
#include <utility>

#include "engine/screen/rle_codec.h"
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

// One pixel, loaded as a little-endian word (B in the low byte, as on every
// target): the bytes reversed give A B G R from the low byte up, and shifted
// down by one they are R G B; alpha is set to 255.
inline std::uint32_t rgba_of(std::uint32_t bgra) { return (__builtin_bswap32(bgra) >> 8) | 0xFF000000u; }

inline std::uint32_t load4(const std::uint8_t* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

inline void store4(std::uint8_t* p, std::uint32_t v) { std::memcpy(p, &v, 4); }

// a * b, or none on overflow.
std::optional<std::size_t> mul(std::size_t a, std::size_t b) {
  if (a != 0 && b > kSizeMax / a) return std::nullopt;
  return a * b;
}

void xor_row(std::uint8_t* out, const std::uint8_t* a, const std::uint8_t* b, std::size_t n) {
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    std::uint64_t a0, a1, b0, b1;
    std::memcpy(&a0, a + i, 8);
    std::memcpy(&a1, a + i + 8, 8);
    std::memcpy(&b0, b + i, 8);
    std::memcpy(&b1, b + i + 8, 8);
    a0 ^= b0;
    a1 ^= b1;
    std::memcpy(out + i, &a0, 8);
    std::memcpy(out + i + 8, &a1, 8);
  }
  for (; i < n; ++i) out[i] = a[i] ^ b[i];
}

}  // namespace

std::optional<StreamFrame> frame_from_display_image(const DisplayImage& image) {
  StreamFrame frame;
  if (!frame_from_display_image_into(image, frame)) return std::nullopt;
  return frame;
}

bool frame_from_display_image_into(const DisplayImage& image, StreamFrame& out) {
  constexpr std::size_t U32 = std::numeric_limits<std::uint32_t>::max();
  if (image.width == 0 || image.height == 0 || image.width > U32 || image.height > U32) return false;
  const auto width = static_cast<std::uint32_t>(image.width);
  const auto height = static_cast<std::uint32_t>(image.height);
  const auto [w, h] = scaled_frame_size(width, height);
  const auto out_size = mul(static_cast<std::size_t>(w) * 4, h);
  const auto row_bytes = mul(image.width, 4);
  if (!out_size || !row_bytes) return false;

  out.w = w;
  out.h = h;
  out.pixels.resize(*out_size);  // the same size again: nothing cleared
  std::uint8_t* dst = out.pixels.data();

  const auto needed = mul(image.bytes_per_row, image.height);
  const bool readable =
      image.bytes != nullptr && image.bytes_per_row >= *row_bytes && needed && image.length >= *needed;
  if (!readable) {
    // Sent black: every colour byte 0, alpha 255.
    for (std::size_t i = 0; i < *out_size; i += 4) store4(dst + i, 0xFF000000u);
    return true;
  }

  const std::size_t out_row = static_cast<std::size_t>(w) * 4;
  if (w == width) {
    // One to one: each row converted as it lies.
    for (std::uint32_t i = 0; i < h; ++i, dst += out_row) {
      const std::uint8_t* src = image.bytes + static_cast<std::size_t>(i) * image.bytes_per_row;
      for (std::size_t k = 0; k < out_row; k += 4) store4(dst + k, rgba_of(load4(src + k)));
    }
    return true;
  }
  // Output column k samples source column min(width - 1, trunc(k / s)) and
  // output row i source row min(height - 1, trunc(i / s)), s = w / width.
  // Only the sampled pixels are read; their byte offsets in a row are worked
  // out once per frame.
  const double s = static_cast<double>(w) / static_cast<double>(width);
  std::vector<std::size_t> offsets(w);
  for (std::uint32_t k = 0; k < w; ++k) {
    offsets[k] = static_cast<std::size_t>(std::min<std::uint32_t>(width - 1, static_cast<std::uint32_t>(k / s))) * 4;
  }
  const std::size_t* off = offsets.data();
  for (std::uint32_t i = 0; i < h; ++i, dst += out_row) {
    const std::uint32_t r = std::min<std::uint32_t>(height - 1, static_cast<std::uint32_t>(i / s));
    const std::uint8_t* src = image.bytes + static_cast<std::size_t>(r) * image.bytes_per_row;
    std::uint32_t k = 0;
    for (; k + 4 <= w; k += 4) {
      const std::uint32_t p0 = load4(src + off[k]), p1 = load4(src + off[k + 1]);
      const std::uint32_t p2 = load4(src + off[k + 2]), p3 = load4(src + off[k + 3]);
      store4(dst + 4 * k, rgba_of(p0));
      store4(dst + 4 * k + 4, rgba_of(p1));
      store4(dst + 4 * k + 8, rgba_of(p2));
      store4(dst + 4 * k + 12, rgba_of(p3));
    }
    for (; k < w; ++k) store4(dst + 4 * k, rgba_of(load4(src + off[k])));
  }
  return true;
}

DisplayCapture::DisplayCapture(DisplayCapture&& other) noexcept
    : view(std::exchange(other.view, {})),
      image_(std::exchange(other.image_, nullptr)),
      data_(std::exchange(other.data_, nullptr)) {}

DisplayCapture& DisplayCapture::operator=(DisplayCapture&& other) noexcept {
  if (this != &other) {
    release();
    view = std::exchange(other.view, {});
    image_ = std::exchange(other.image_, nullptr);
    data_ = std::exchange(other.data_, nullptr);
  }
  return *this;
}

DisplayCapture::~DisplayCapture() { release(); }

void DisplayCapture::release() {
  const ScreenApi& api = screen_api();
  if (data_ != nullptr) api.CFRelease(std::exchange(data_, nullptr));
  if (image_ != nullptr) api.CFRelease(std::exchange(image_, nullptr));
  view = {};
}

std::optional<DisplayCapture> capture_display() {
  const ScreenApi& api = screen_api();
  DisplayCapture capture;
  capture.image_ = api.CGDisplayCreateImage(api.CGMainDisplayID());
  if (capture.image_ == nullptr) return std::nullopt;
  DisplayImage& view = capture.view;
  view.width = api.CGImageGetWidth(capture.image_);
  view.height = api.CGImageGetHeight(capture.image_);
  if (view.width == 0 || view.height == 0) return std::nullopt;
  view.bytes_per_row = api.CGImageGetBytesPerRow(capture.image_);
  CGDataProviderRef provider = api.CGImageGetDataProvider(capture.image_);
  if (provider == nullptr) return std::nullopt;
  capture.data_ = api.CGDataProviderCopyData(provider);
  if (capture.data_ == nullptr) return std::nullopt;
  view.bytes = api.CFDataGetBytePtr(capture.data_);
  const CFIndex length = api.CFDataGetLength(capture.data_);
  view.length = length > 0 ? static_cast<std::size_t>(length) : 0;
  return capture;
}

std::optional<StreamFrame> capture_screen_frame() {
  auto capture = capture_display();
  if (!capture) return std::nullopt;
  return frame_from_display_image(capture->view);
}

std::optional<CodedFrame> FrameCoder::code(const StreamFrame& frame, const StreamFrame* prev) {
  const std::span<const std::uint8_t> pixels(frame.pixels);
  const std::size_t n = pixels.size();
  const std::size_t room = rle_encode_capacity(n);
  if (key_.size() < room) key_.resize(room);
  if (prev == nullptr || prev->w != frame.w || prev->h != frame.h || prev->pixels.size() != n) {
    const std::size_t size = *rle_encode_into(pixels, key_.data(), kSizeMax);
    return CodedFrame{1, {key_.data(), size}};
  }
  if (delta_.size() < room) delta_.resize(room);

  // The difference row by row: a row equal to the one before (most of them,
  // on a screen where little moves) is compared but not written, and codes
  // as zero runs without being read again.
  std::size_t row = static_cast<std::size_t>(frame.w) * 4;
  std::size_t rows = frame.h;
  if (n == 0 || row * rows != n) {
    row = n;
    rows = n == 0 ? 0 : 1;
  }
  if (diff_.size() != n || dirty_rows_.size() != rows) {
    diff_.assign(n, 0);
    dirty_rows_.assign(rows, 0);
  }
  zeros_.clear();
  const std::uint8_t* a = frame.pixels.data();
  const std::uint8_t* b = prev->pixels.data();
  std::uint8_t* d = diff_.data();
  for (std::size_t r = 0, at = 0; r < rows; ++r, at += row) {
    if (std::memcmp(a + at, b + at, row) != 0) {
      xor_row(d + at, a + at, b + at, row);
      dirty_rows_[r] = 1;
      continue;
    }
    if (dirty_rows_[r] != 0) {
      std::memset(d + at, 0, row);
      dirty_rows_[r] = 0;
    }
    if (!zeros_.empty() && zeros_.back().end == at) {
      zeros_.back().end = at + row;
    } else {
      zeros_.push_back({at, at + row});
    }
  }
  const std::size_t delta = *rle_encode_into(diff_, delta_.data(), kSizeMax, zeros_);
  // The key goes when the delta is not shorter. The key is coded only up to
  // the delta's length: a mostly unchanged screen never has its whole key
  // coded, and a key that wins is ready without a second pass.
  if (auto key = rle_encode_into(pixels, key_.data(), delta)) return CodedFrame{1, {key_.data(), *key}};
  if (delta < SCREEN_DELTA_MIN) return std::nullopt;
  return CodedFrame{0, {delta_.data(), delta}};
}

Status send_screen_frame(ScreenStreamState& state, const CodedFrame& coded, const ScreenSend& send) {
  const std::uint32_t seq = ++state.frame_seq;  // wraps at 2^32
  const StreamFrame& frame = state.frame;
  if (auto sent = send(msg::FrameStart{seq, frame.w, frame.h, coded.flags,
                                       static_cast<std::uint32_t>(coded.data.size())});
      !sent) {
    return sent;
  }
  for (std::size_t at = 0; at < coded.data.size(); at += SCREEN_CHUNK_MAX) {
    const auto part = coded.data.subspan(at, std::min(SCREEN_CHUNK_MAX, coded.data.size() - at));
    if (auto sent = send(msg::FrameChunk{seq, std::vector<std::uint8_t>(part.begin(), part.end())}); !sent) return sent;
  }
  if (auto sent = send(msg::FrameEnd{seq}); !sent) return sent;
  // The frame becomes the base of the next delta; the buffer of the one
  // before is where the next frame is made.
  if (!state.prev_frame) state.prev_frame.emplace();
  std::swap(*state.prev_frame, state.frame);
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
    bool made = false;
    if (auto capture = capture_display()) {
      made = frame_from_display_image_into(capture->view, state.frame);
    }  // the system's image is let go before the coding
    if (made) {
      if (auto coded = state.coder.code(state.frame, state.prev_frame ? &*state.prev_frame : nullptr)) {
        if (auto sent = send_screen_frame(state, *coded, send); !sent) {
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
