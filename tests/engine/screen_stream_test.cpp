// The screen stream of the controlled side: scaling sizes, the conversion of
// captured images, key/delta choice, chunks and seq, and the stream against
// the frame assembly over a socket pair with a painted simulated screen.
#include "engine/screen/screen_stream.h"

#include <sys/ioctl.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <thread>

#include "engine/inbound_session.h"
#include "engine/screen/frame_assembly.h"
#include "engine/screen/rle_codec.h"
#include "foundation/engine_log.h"
#include "foundation/file_io.h"
#include "foundation/paths.h"
#include "screen_reference.h"
#include "support/simdesk_driver.h"
#include "support/temp_dir.h"
#include "transport/socket.h"

namespace bw {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// Polls `done` every 5 ms for up to 20 s.
bool wait_for(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

TEST(ScreenStream, ScaledSizes) {
  struct Case {
    std::uint32_t w, h, want_w, want_h;
  };
  for (const Case& c : std::vector<Case>{{2880, 1800, 1024, 640},
                                         {3024, 1964, 1024, 665},
                                         {1920, 1080, 1024, 576},
                                         {2560, 1600, 1024, 640},
                                         {1024, 768, 1024, 768},
                                         {800, 600, 800, 600},
                                         {5000, 1, 1024, 1}}) {
    EXPECT_EQ(scaled_frame_size(c.w, c.h), std::make_pair(c.want_w, c.want_h)) << c.w << "x" << c.h;
  }
}

TEST(ScreenStream, CapturedImagesBecomeRgbaFrames) {
  // 3 x 2 BGRA with 4 bytes of padding per row.
  const std::size_t bpr = 16;
  Bytes src(bpr * 2, 0xEE);
  for (std::size_t r = 0; r < 2; ++r) {
    for (std::size_t c = 0; c < 3; ++c) {
      const std::uint8_t v = static_cast<std::uint8_t>(r * 3 + c);
      std::uint8_t* px = &src[r * bpr + c * 4];
      px[0] = v;          // blue
      px[1] = 100 + v;    // green
      px[2] = 200 + v;    // red
      px[3] = 7;          // alpha as the display has it
    }
  }
  auto frame = frame_from_display_image({src.data(), src.size(), 3, 2, bpr});
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->w, 3u);
  EXPECT_EQ(frame->h, 2u);
  Bytes want;
  for (std::uint8_t v = 0; v < 6; ++v) want.insert(want.end(), {static_cast<std::uint8_t>(200 + v), static_cast<std::uint8_t>(100 + v), v, 255});
  EXPECT_EQ(frame->pixels, want);

  // Unreadable data is sent black: no pointer, data shorter than rows x
  // height, rows shorter than the pixels they should hold.
  const Bytes black = {0, 0, 0, 255, 0, 0, 0, 255, 0, 0, 0, 255, 0, 0, 0, 255, 0, 0, 0, 255, 0, 0, 0, 255};
  for (const DisplayImage& bad : {DisplayImage{nullptr, src.size(), 3, 2, bpr}, DisplayImage{src.data(), src.size() - 1, 3, 2, bpr},
                                  DisplayImage{src.data(), src.size(), 3, 2, 8}}) {
    auto f = frame_from_display_image(bad);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->pixels, black);
  }
  EXPECT_FALSE(frame_from_display_image({src.data(), src.size(), 0, 2, bpr}));
  EXPECT_FALSE(frame_from_display_image({src.data(), src.size(), 3, 0, bpr}));
}

TEST(ScreenStream, WideImagesAreSampledByNearestNeighbour) {
  // 2,048 x 4: every pixel holds its column (low, high byte) and row.
  const std::size_t w = 2048, h = 4;
  Bytes src(w * h * 4);
  for (std::size_t r = 0; r < h; ++r) {
    for (std::size_t c = 0; c < w; ++c) {
      std::uint8_t* px = &src[(r * w + c) * 4];
      px[0] = static_cast<std::uint8_t>(c & 0xff);
      px[1] = static_cast<std::uint8_t>(c >> 8);
      px[2] = static_cast<std::uint8_t>(r);
    }
  }
  auto frame = frame_from_display_image({src.data(), src.size(), w, h, w * 4});
  ASSERT_TRUE(frame);
  ASSERT_EQ(frame->w, 1024u);
  ASSERT_EQ(frame->h, 2u);
  for (std::uint32_t i = 0; i < 2; ++i) {
    for (std::uint32_t k : {0u, 1u, 511u, 1023u}) {
      const std::uint8_t* px = &frame->pixels[(i * 1024 + k) * 4];
      const std::size_t col = px[2] | (px[1] << 8);
      EXPECT_EQ(col, 2 * k);
      EXPECT_EQ(px[0], 2 * i);  // row
      EXPECT_EQ(px[3], 255);
    }
  }
}

StreamFrame noise_frame(std::uint32_t w, std::uint32_t h) {
  StreamFrame f{Bytes(static_cast<std::size_t>(w) * h * 4), w, h};
  std::uint32_t x = 12345;
  for (auto& b : f.pixels) {
    x = x * 1103515245 + 12345;
    b = static_cast<std::uint8_t>(x >> 16);
  }
  return f;
}

Bytes bytes_of(const CodedFrame& coded) { return Bytes(coded.data.begin(), coded.data.end()); }

TEST(ScreenStream, KeyOrDeltaWhicheverCodesShorter) {
  FrameCoder coder;
  const StreamFrame noise = noise_frame(1024, 640);
  auto first = coder.code(noise, nullptr);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->flags, 1);
  EXPECT_EQ(bytes_of(*first), rle_encode(noise.pixels));

  // Unchanged noise: a delta of 20,480 runs of 128 zero bytes.
  auto same = coder.code(noise, &noise);
  ASSERT_TRUE(same);
  EXPECT_EQ(same->flags, 0);
  EXPECT_EQ(same->data.size(), 40'960u);

  // Unchanged white: the key codes as short as the delta, so the key goes.
  const StreamFrame white{Bytes(1024 * 640 * 4, 255), 1024, 640};
  auto white_again = coder.code(white, &white);
  ASSERT_TRUE(white_again);
  EXPECT_EQ(white_again->flags, 1);
  EXPECT_EQ(white_again->data.size(), 40'960u);

  // A small unchanged frame codes its delta under 48 bytes: nothing is sent.
  const StreamFrame small = noise_frame(8, 8);
  EXPECT_FALSE(coder.code(small, &small));
  // Another size than the frame before: a key frame.
  auto resized = coder.code(small, &noise);
  ASSERT_TRUE(resized);
  EXPECT_EQ(resized->flags, 1);
}

TEST(ScreenStream, FramesGoOutInChunksUnderOneSeq) {
  ScreenStreamState state;
  std::vector<PeerMessage> sent;
  const ScreenSend record = [&](const PeerMessage& m) -> Status {
    sent.push_back(m);
    return {};
  };
  state.frame = noise_frame(1024, 640);
  const Bytes pixels = state.frame.pixels;
  auto coded = state.coder.code(state.frame, nullptr);
  ASSERT_TRUE(send_screen_frame(state, *coded, record));
  const std::size_t chunks = (coded->data.size() + SCREEN_CHUNK_MAX - 1) / SCREEN_CHUNK_MAX;
  ASSERT_EQ(sent.size(), chunks + 2);
  EXPECT_EQ(sent.front(), PeerMessage(msg::FrameStart{1, 1024, 640, 1, static_cast<std::uint32_t>(coded->data.size())}));
  Bytes joined;
  for (std::size_t i = 1; i <= chunks; ++i) {
    const auto& c = std::get<msg::FrameChunk>(sent[i]);
    EXPECT_EQ(c.seq, 1u);
    EXPECT_EQ(c.data.size(), i < chunks ? SCREEN_CHUNK_MAX : coded->data.size() - (chunks - 1) * SCREEN_CHUNK_MAX);
    joined.insert(joined.end(), c.data.begin(), c.data.end());
  }
  EXPECT_EQ(joined, bytes_of(*coded));
  EXPECT_EQ(sent.back(), PeerMessage(msg::FrameEnd{1}));
  ASSERT_TRUE(state.prev_frame);
  EXPECT_EQ(state.prev_frame->pixels, pixels);

  // The seq wraps; a failed send keeps the frame from becoming the base.
  state.frame_seq = 0xFFFFFFFF;
  state.prev_frame.reset();
  sent.clear();
  state.frame = noise_frame(2, 2);
  ASSERT_TRUE(send_screen_frame(state, CodedFrame{1, {}}, record));
  EXPECT_EQ(sent, (std::vector<PeerMessage>{msg::FrameStart{0, 2, 2, 1, 0}, msg::FrameEnd{0}}));
  state.prev_frame.reset();
  state.frame = noise_frame(2, 2);
  const Bytes two = {1, 2};
  const auto failed = send_screen_frame(state, CodedFrame{1, two},
                                        [](const PeerMessage&) -> Status { return fail(ErrorKind::BrokenPipe, "x"); });
  EXPECT_FALSE(failed);
  EXPECT_FALSE(state.prev_frame);
}

// A display the tests paint: BGRA rows of w pixels, each padded to
// bytes_per_row, as a capture hands them over.
struct PaintedDisplay {
  std::size_t w = 0, h = 0, bpr = 0;
  Bytes bytes;
  bool short_data = false;  // the data ends a byte early: sent black

  PaintedDisplay(std::size_t width, std::size_t height, std::size_t padding) { resize(width, height, padding); }
  void resize(std::size_t width, std::size_t height, std::size_t padding) {
    w = width;
    h = height;
    bpr = width * 4 + padding;
    bytes.assign(bpr * height, 0xEE);
    fill(0, 0, w, h, {0, 0, 0, 255});
  }
  void fill(std::size_t x, std::size_t y, std::size_t rw, std::size_t rh, std::array<std::uint8_t, 4> bgra) {
    for (std::size_t r = y; r < std::min(h, y + rh); ++r) {
      for (std::size_t c = x; c < std::min(w, x + rw); ++c) std::copy(bgra.begin(), bgra.end(), &bytes[r * bpr + c * 4]);
    }
  }
  // Opaque noise (a photo) that depends on the seed and each pixel's place.
  void noise(std::size_t x, std::size_t y, std::size_t rw, std::size_t rh, std::uint32_t seed) {
    for (std::size_t r = y; r < std::min(h, y + rh); ++r) {
      for (std::size_t c = x; c < std::min(w, x + rw); ++c) {
        std::uint32_t v = static_cast<std::uint32_t>(r * 7919 + c) * 2654435761u ^ seed;
        v ^= v >> 15;
        v *= 2246822519u;
        std::uint8_t* px = &bytes[r * bpr + c * 4];
        px[0] = static_cast<std::uint8_t>(v);
        px[1] = static_cast<std::uint8_t>(v >> 8);
        px[2] = static_cast<std::uint8_t>(v >> 16);
        px[3] = static_cast<std::uint8_t>(v >> 24);  // the display's alpha is not sent
      }
    }
  }
  DisplayImage image() const { return {bytes.data(), bytes.size() - (short_data ? 1 : 0), w, h, bpr}; }
};

// The stream's fast path (frames made in kept buffers, differences taken row
// by row, zero stretches coded without reading them, the key coded only up
// to the delta's length) sends the very bytes of the plain step-by-step
// work, frame after frame, and the controlling side decodes them back.
TEST(ScreenStream, FastPathSendsWhatThePlainStepsSend) {
  using Step = std::function<void(PaintedDisplay&)>;
  const Step unchanged = [](PaintedDisplay&) {};
  struct Case {
    const char* name;
    std::size_t w, h, padding;
    Step setup;
    std::vector<Step> frames;  // each changes the display before its capture
  };
  const std::vector<Case> cases = {
      {"desktop 2880 x 1800: plain, grey, photo; a clock ticks, a window scrolls, a video plays",
       2880, 1800, 0,
       [](PaintedDisplay& d) {
         d.noise(1440, 900, 1440, 900, 5);
         d.fill(0, 0, 2880, 900, {60, 120, 180, 255});
         d.fill(0, 900, 1440, 900, {240, 240, 240, 255});
         d.fill(100, 100, 900, 600, {255, 255, 255, 255});
       },
       {unchanged, [](PaintedDisplay& d) { d.fill(2000, 1200, 60, 20, {0, 0, 200, 255}); },
        [](PaintedDisplay& d) { d.noise(1440, 900, 1440, 900, 6); }, unchanged,
        [](PaintedDisplay& d) { d.noise(0, 0, 2880, 1800, 7); },
        [](PaintedDisplay& d) { d.fill(0, 0, 2880, 1800, {240, 240, 240, 255}); }}},
      {"997 x 61 unscaled with padded rows: single pixels at row ends, whole rows", 997, 61, 12,
       [](PaintedDisplay& d) { d.fill(0, 0, 997, 61, {200, 200, 200, 255}); },
       {unchanged, [](PaintedDisplay& d) { d.fill(996, 10, 1, 1, {1, 2, 3, 255}); },
        [](PaintedDisplay& d) { d.fill(0, 11, 1, 1, {9, 9, 9, 255}); },
        [](PaintedDisplay& d) { d.fill(0, 30, 997, 3, {0, 0, 0, 255}); }, unchanged,
        [](PaintedDisplay& d) {
          for (std::size_t r = 0; r < 61; r += 2) d.fill(r * 13 % 997, r, 40, 1, {0, 255, 0, 255});
        }}},
      {"1500 x 3 scaled to 1024 x 2, grey pairs and noise", 1500, 3, 4,
       [](PaintedDisplay& d) {
         d.fill(0, 0, 1500, 3, {40, 40, 40, 255});
         d.noise(700, 0, 100, 3, 1);
       },
       {[](PaintedDisplay& d) { d.noise(0, 1, 1500, 1, 2); }, unchanged,
        [](PaintedDisplay& d) { d.fill(0, 0, 1500, 3, {40, 40, 40, 255}); }}},
      {"5000 x 1 scaled to 1024 x 1, then a new size, then unreadable data", 5000, 1, 0,
       [](PaintedDisplay& d) { d.noise(0, 0, 5000, 1, 3); },
       {unchanged, [](PaintedDisplay& d) { d.resize(640, 360, 8); },
        [](PaintedDisplay& d) { d.fill(100, 50, 40, 30, {0, 0, 200, 255}); },
        [](PaintedDisplay& d) { d.short_data = true; }, unchanged,
        [](PaintedDisplay& d) { d.short_data = false; }}},
      {"8 x 8 unchanged: deltas under 48 bytes are not sent", 8, 8, 0,
       [](PaintedDisplay& d) { d.noise(0, 0, 8, 8, 4); }, {unchanged, unchanged}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PaintedDisplay display(c.w, c.h, c.padding);
    c.setup(display);
    ScreenStreamState state;
    std::optional<StreamFrame> plain_prev;
    ScreenFrameReader reader;
    std::vector<PeerMessage> sent;
    const ScreenSend record = [&](const PeerMessage& m) -> Status {
      sent.push_back(m);
      return {};
    };
    for (std::size_t f = 0; f <= c.frames.size(); ++f) {
      SCOPED_TRACE("frame " + std::to_string(f));
      if (f > 0) c.frames[f - 1](display);
      const StreamFrame plain = test::reference_frame(display.image());
      ASSERT_TRUE(frame_from_display_image_into(display.image(), state.frame));
      ASSERT_EQ(state.frame.w, plain.w);
      ASSERT_EQ(state.frame.h, plain.h);
      ASSERT_EQ(state.frame.pixels, plain.pixels);

      const auto want = test::reference_code(plain, plain_prev);
      const auto coded = state.coder.code(state.frame, state.prev_frame ? &*state.prev_frame : nullptr);
      ASSERT_EQ(coded.has_value(), want.has_value());
      if (!coded) continue;
      EXPECT_EQ(coded->flags, want->flags);
      ASSERT_EQ(bytes_of(*coded), want->data);
      plain_prev = plain;

      sent.clear();
      ASSERT_TRUE(send_screen_frame(state, *coded, record));
      std::optional<ScreenFrame> decoded;
      for (const auto& m : sent) decoded = assemble_frame_message(reader, m);
      ASSERT_TRUE(decoded);
      EXPECT_EQ(decoded->rgba, plain.pixels);
    }
  }
}

// The simulated screen streamed over a socket pair into the frame assembly.
class StreamOverSocket : public ::testing::Test {
 protected:
  void SetUp() override {
    desk("reset");
    auto pair = socket_pair();
    ASSERT_TRUE(pair.has_value());
    reader_.emplace(wrap_connection(std::move(pair->first)));
    writer_ = std::make_shared<SharedWriter>(std::move(pair->second));
  }
  void TearDown() override {
    stop_stream();
    desk("reset");
    clear_latest_frame();
  }
  void start() {
    thread_ = std::thread([w = writer_, s = stop_] { screen_stream_loop(w, s, ScreenStreamOptions{20ms}); });
  }
  // Stops the stream as a session end does: the flag, and the controller's
  // side shut down, so a stream blocked on a socket the test no longer reads
  // (a slow reader lets frames pile up) fails its send instead of hanging.
  void stop_stream() {
    stop_->store(true);
    if (reader_) (void)reader_->socket().shutdown_both();
    if (thread_.joinable()) thread_.join();
  }
  // Reads until a frame is decoded; its FrameStart flags beside it.
  std::optional<std::pair<ScreenFrame, std::uint8_t>> next_frame() {
    std::uint8_t flags = 0;
    for (int i = 0; i < 2000; ++i) {
      (void)reader_->socket().set_read_timeout(5000ms);
      auto m = conn_recv_message(*reader_);
      if (!m || !*m) return std::nullopt;
      if (const auto* s = std::get_if<msg::FrameStart>(&**m)) flags = s->flags;
      if (auto f = assemble_frame_message(assembly_, **m)) return std::make_pair(*f, flags);
    }
    return std::nullopt;
  }
  // The RGBA frame the desk's BGRA pixels should give at full size.
  static Bytes rgba_of_fill(std::size_t w, std::size_t h, std::uint8_t b, std::uint8_t g, std::uint8_t r) {
    Bytes out;
    out.reserve(w * h * 4);
    for (std::size_t i = 0; i < w * h; ++i) out.insert(out.end(), {r, g, b, 255});
    return out;
  }

  test::TempDir dir;
  test::ScopedEnv config_env{"BRINDLEWAVE_CONFIG_DIR", dir.path().string()};
  test::SimDesk& desk = test::SimDesk::get();
  std::optional<Connection> reader_;
  std::shared_ptr<SharedWriter> writer_;
  std::shared_ptr<std::atomic<bool>> stop_ = std::make_shared<std::atomic<bool>>(false);
  std::thread thread_;
  ScreenFrameReader assembly_;
};

TEST_F(StreamOverSocket, KeyFrameThenDeltaOfAPaintedRectangle) {
  ASSERT_EQ(desk("screen size 640 360\nscreen padding 12\nscreen fill 10 20 30 255"), "");
  start();
  auto first = next_frame();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->second, 1);
  EXPECT_EQ(first->first.seq, 1u);
  EXPECT_EQ(first->first.w, 640u);
  EXPECT_EQ(first->first.h, 360u);
  EXPECT_EQ(first->first.rgba, rgba_of_fill(640, 360, 10, 20, 30));

  // Every later frame is a delta (an unchanged plain screen's delta codes far
  // shorter than its key) until one shows the painted rectangle.
  ASSERT_EQ(desk("screen rect 100 50 40 30 200 0 0 255"), "");
  Bytes want = rgba_of_fill(640, 360, 10, 20, 30);
  for (std::size_t y = 50; y < 80; ++y) {
    for (std::size_t x = 100; x < 140; ++x) {
      std::uint8_t* px = &want[(y * 640 + x) * 4];
      px[0] = 0;  // painted as BGRA 200 0 0
      px[1] = 0;
      px[2] = 200;
    }
  }
  std::uint32_t seq = 1;
  bool painted = false;
  for (int i = 0; i < 50 && !painted; ++i) {
    auto next = next_frame();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->second, 0);
    EXPECT_EQ(next->first.seq, ++seq);
    painted = next->first.rgba == want;
  }
  EXPECT_TRUE(painted);

  stop_stream();
  const std::string log = read_text_file(engine_log_path()).value_or("");
  EXPECT_NE(log.find("screen stream: started"), std::string::npos);
  EXPECT_NE(log.find("screen stream: stopped"), std::string::npos);
}

// A controller that stops reading blocks the stream in the middle of a frame
// with the writer in hand. The session's Pong for a Ping must not wait for
// the rest of that frame: it goes right after the chunk being written.
TEST_F(StreamOverSocket, APongGoesBetweenTheChunksOfABlockedStream) {
  auto pair = socket_pair();
  ASSERT_TRUE(pair.has_value());
  const int small = 4096;  // less than one chunk fits
  ASSERT_EQ(::setsockopt(pair->second.fd(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
  reader_.emplace(wrap_connection(std::move(pair->first)));
  writer_ = std::make_shared<SharedWriter>(std::move(pair->second));

  ASSERT_EQ(desk("screen size 1024 640\nscreen pattern 3"), "");  // noise: a frame of megabytes
  start();
  const auto queued = [this] {
    int n = 0;
    return ::ioctl(reader_->socket().fd(), FIONREAD, &n) == 0 ? n : 0;
  };
  // More than a FrameStart is queued: the stream is inside its first chunk.
  ASSERT_TRUE(wait_for([&] { return queued() > 1024; }));
  std::thread session([w = writer_] { send_session_frame(*w, msg::Pong{}); });
  ASSERT_TRUE(wait_for([&] { return writer_->control_waiting() == 1; }));

  std::vector<PeerMessage> before;
  bool ponged = false;
  (void)reader_->socket().set_read_timeout(5000ms);
  while (!ponged && before.size() < 2000) {
    auto m = conn_recv_message(*reader_);
    ASSERT_TRUE(m && *m);
    if (std::holds_alternative<msg::Pong>(**m)) {
      ponged = true;
    } else {
      before.push_back(**m);
    }
  }
  session.join();
  ASSERT_TRUE(ponged);
  ASSERT_EQ(before.size(), 2u) << "the Pong waited for " << before.size() << " messages of the stream";
  EXPECT_TRUE(std::holds_alternative<msg::FrameStart>(before[0]));
  EXPECT_TRUE(std::holds_alternative<msg::FrameChunk>(before[1]));
}

TEST_F(StreamOverSocket, UnavailableCaptureIsLoggedOnceAndABrokenSocketEndsTheStream) {
  ASSERT_EQ(desk("screen capture-fail on"), "");
  start();
  const auto unavailable = [] {
    const std::string log = read_text_file(engine_log_path()).value_or("");
    std::size_t n = 0;
    const std::string line = "screen stream: capture unavailable (permission or headless), retrying quietly";
    for (auto at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++n;
    return n;
  };
  for (int i = 0; i < 500 && unavailable() == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(unavailable(), 1u);
  reader_.reset();  // the controller went away
  ASSERT_EQ(desk("screen capture-fail off"), "");
  thread_.join();  // ends on the failed send without being stopped
  const std::string log = read_text_file(engine_log_path()).value_or("");
  EXPECT_NE(log.find("screen stream: send failed ("), std::string::npos);
  EXPECT_EQ(unavailable(), 1u);
}

}  // namespace
}  // namespace bw
