// The controlling side's frame assembly: limits of FrameStart, chunk and end
// rules, key and delta frames, and the latest-frame cell.
#include "engine/frame_assembly.h"

#include <gtest/gtest.h>

#include "engine/rle_codec.h"

namespace bw {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes pixels(std::uint32_t w, std::uint32_t h, std::uint8_t seed) {
  Bytes p(static_cast<std::size_t>(w) * h * 4);
  for (std::size_t i = 0; i < p.size(); ++i) p[i] = static_cast<std::uint8_t>((i / 8) * seed);
  return p;
}

// Feeds one whole frame; what the end gave.
std::optional<ScreenFrame> feed(ScreenFrameReader& r, std::uint32_t seq, std::uint32_t w, std::uint32_t h,
                                std::uint8_t flags, const Bytes& coded, std::size_t chunk = 16384) {
  (void)assemble_frame_message(r, msg::FrameStart{seq, w, h, flags, static_cast<std::uint32_t>(coded.size())});
  for (std::size_t at = 0; at < coded.size(); at += chunk) {
    const std::size_t n = std::min(chunk, coded.size() - at);
    (void)assemble_frame_message(r, msg::FrameChunk{seq, Bytes(coded.begin() + at, coded.begin() + at + n)});
  }
  return assemble_frame_message(r, msg::FrameEnd{seq});
}

Bytes xor_of(const Bytes& a, const Bytes& b) {
  Bytes out(a.size());
  for (std::size_t i = 0; i < a.size(); ++i) out[i] = a[i] ^ b[i];
  return out;
}

TEST(FrameAssembly, StartLimits) {
  struct Case {
    std::uint32_t w, h, len;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {1024, 640, 5'243'904, true},    // 2 x raw + 1,024
      {1024, 640, 5'243'905, false},   // one more
      {0, 0, 67'108'864, true},        // no pixels: only the absolute cap
      {0, 5, 67'108'865, false},
      {4096, 4096, 67'108'864, true},  // raw exactly 64 MiB
      {4096, 4097, 100, false},        // raw above 64 MiB: nothing is reserved
      {0xFFFFFFFF, 0xFFFFFFFF, 16, false},  // w x h x 4 would overflow
      {65536, 65536, 16, false},
  };
  for (const Case& c : cases) {
    ScreenFrameReader r;
    (void)assemble_frame_message(r, msg::FrameStart{1, c.w, c.h, 1, c.len});
    EXPECT_EQ(r.assembly.has_value(), c.accepted) << c.w << "x" << c.h << " len " << c.len;
  }
  EXPECT_EQ(frame_raw_size(1024, 640), std::optional<std::uint64_t>(2'621'440));
  EXPECT_EQ(frame_raw_size(0xFFFFFFFF, 2), std::nullopt);
}

TEST(FrameAssembly, KeyThenDeltaReachTheLatestFrame) {
  ScreenFrameReader r;
  const Bytes first = pixels(64, 40, 3);
  Bytes second = first;
  for (std::size_t i = 400; i < 800; ++i) second[i] = 0x11;

  // A delta before any key frame is dropped, and so is the next one.
  EXPECT_FALSE(feed(r, 1, 64, 40, 0, rle_encode(first)));
  EXPECT_FALSE(feed(r, 2, 64, 40, 0, rle_encode(first)));

  auto key = feed(r, 3, 64, 40, 1, rle_encode(first), 100);
  ASSERT_TRUE(key);
  EXPECT_EQ(*key, (ScreenFrame{first, 64, 40, 3}));
  auto delta = feed(r, 4, 64, 40, 0xFE, rle_encode(xor_of(second, first)));  // bit 0 clear: delta
  ASSERT_TRUE(delta);
  EXPECT_EQ(delta->rgba, second);
  EXPECT_EQ(delta->seq, 4u);

  // A delta of another size than the reference is dropped; the reference stays.
  EXPECT_FALSE(feed(r, 5, 32, 40, 0, rle_encode(Bytes(32 * 40 * 4, 0))));
  ASSERT_TRUE(r.reference_frame);
  EXPECT_EQ(*r.reference_frame, second);

  // Through the cell.
  receive_screen_frame_message(r, msg::FrameStart{9, 64, 40, 3, static_cast<std::uint32_t>(rle_encode(first).size())});
  receive_screen_frame_message(r, msg::FrameChunk{9, rle_encode(first)});
  receive_screen_frame_message(r, msg::FrameEnd{9});
  auto latest = latest_frame_snapshot();
  ASSERT_TRUE(latest);
  EXPECT_EQ(latest->seq, 9u);
  EXPECT_EQ(latest->rgba, first);  // flags 3: bit 0 set, a key frame
  clear_latest_frame();
  EXPECT_FALSE(latest_frame_snapshot());
}

TEST(FrameAssembly, StrayAndOversizedChunksAreIgnoredAndSpoilTheFrame) {
  const Bytes px = pixels(16, 16, 5);
  const Bytes coded = rle_encode(px);
  const auto len = static_cast<std::uint32_t>(coded.size());
  {
    ScreenFrameReader r;  // a chunk of another seq is ignored: the frame ends short
    (void)assemble_frame_message(r, msg::FrameStart{1, 16, 16, 1, len});
    (void)assemble_frame_message(r, msg::FrameChunk{2, coded});
    EXPECT_FALSE(assemble_frame_message(r, msg::FrameEnd{1}));
    EXPECT_FALSE(r.assembly);
  }
  {
    ScreenFrameReader r;  // a chunk past len is ignored, the rest still fits
    (void)assemble_frame_message(r, msg::FrameStart{1, 16, 16, 1, len});
    Bytes too_long = coded;
    too_long.push_back(0);
    (void)assemble_frame_message(r, msg::FrameChunk{1, too_long});
    EXPECT_TRUE(r.assembly->data.empty());
    (void)assemble_frame_message(r, msg::FrameChunk{1, coded});
    EXPECT_FALSE(assemble_frame_message(r, msg::FrameEnd{2}));  // another seq drops it
    EXPECT_FALSE(r.assembly);
    EXPECT_FALSE(assemble_frame_message(r, msg::FrameEnd{1}));  // nothing left
  }
  {
    ScreenFrameReader r;  // a new start drops the frame in progress; a refused one leaves none
    (void)assemble_frame_message(r, msg::FrameStart{1, 16, 16, 1, len});
    (void)assemble_frame_message(r, msg::FrameStart{2, 16, 16, 1, 0xFFFFFFFF});
    EXPECT_FALSE(r.assembly);
    (void)assemble_frame_message(r, msg::FrameChunk{1, coded});
    EXPECT_FALSE(assemble_frame_message(r, msg::FrameEnd{1}));
  }
  {
    ScreenFrameReader r;  // badly coded data is dropped
    Bytes bad = coded;
    bad.pop_back();  // the last packet is cut short
    EXPECT_FALSE(feed(r, 1, 16, 16, 1, bad));
    EXPECT_FALSE(r.reference_frame);
  }
}

}  // namespace
}  // namespace bw
