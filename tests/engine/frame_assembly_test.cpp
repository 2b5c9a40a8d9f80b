// The controlling side's frame assembly: limits of FrameStart, chunk and end
// rules, key and delta frames, and the latest-frame cell.
#include "engine/screen/frame_assembly.h"

#include <gtest/gtest.h>

#include <thread>

#include "engine/screen/rle_codec.h"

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
  r.session = open_frame_session();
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

// A frame belongs to the controller session whose reader decoded it: once
// that session has ended, a frame its reader still finishes is dropped, and
// an ended session never empties a newer one's cell.
TEST(LatestFrame, StoredOnlyForTheOpenSession) {
  const ScreenFrame a{{1, 2, 3, 255}, 1, 1, 1};
  const ScreenFrame b{{9, 9, 9, 255}, 1, 1, 2};
  const std::uint64_t first = open_frame_session();
  EXPECT_TRUE(store_latest_frame(a, first));
  EXPECT_EQ(latest_frame_snapshot(), a);

  close_frame_session(first);  // the session ends
  EXPECT_FALSE(latest_frame_snapshot());
  EXPECT_FALSE(store_latest_frame(b, first)) << "the ended session's reader finishing a frame";
  EXPECT_FALSE(latest_frame_snapshot());
  EXPECT_FALSE(latest_frame_reply());
  EXPECT_FALSE(store_latest_frame(b, 0));

  const std::uint64_t second = open_frame_session();
  EXPECT_NE(second, first);
  EXPECT_FALSE(store_latest_frame(a, first));
  EXPECT_TRUE(store_latest_frame(b, second));
  close_frame_session(first);  // a late end of the old session
  EXPECT_EQ(latest_frame_snapshot(), b);
  const std::uint64_t third = open_frame_session();  // a new session starts empty
  EXPECT_FALSE(latest_frame_snapshot());
  clear_latest_frame();
  EXPECT_FALSE(store_latest_frame(a, third));
}

// The page's reply is made once, by the thread that stores the frame: every
// later screen_frame call only takes a reference to the same text.
TEST(LatestFrame, TheReplyIsMadeWhenTheFrameIsStored) {
  const std::uint64_t session = open_frame_session();
  std::thread reader([session] { EXPECT_TRUE(store_latest_frame(ScreenFrame{{1, 2, 3, 255}, 1, 1, 7}, session)); });
  reader.join();
  const auto reply = latest_frame_reply();
  ASSERT_TRUE(reply);
  const std::string want = R"({"w":1,"h":1,"seq":7,"session":)" + std::to_string(session) + R"(,"b64":"AQID/w=="})";
  EXPECT_EQ(*reply, want);
  EXPECT_EQ(latest_frame_session(), session);
  EXPECT_EQ(latest_frame_reply().get(), reply.get()) << "made once, not per call";
  clear_latest_frame();
  EXPECT_FALSE(latest_frame_reply());
  EXPECT_EQ(latest_frame_session(), 0u) << "no frame, no session";
  EXPECT_EQ(*reply, want) << "a reply handed out stays valid";
}

TEST(Base64, StandardAlphabetWithPadding) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {{"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},
                        {"foo", "Zm9v"},  {"foob", "Zm9vYg=="},  {"fooba", "Zm9vYmE="},
                        {"foobar", "Zm9vYmFy"}, {"\xfb\xff", "+/8="}};
  for (const Case& c : cases) {
    EXPECT_EQ(base64_encode(reinterpret_cast<const std::uint8_t*>(c.in.data()), c.in.size()), c.out) << c.in;
  }
  // Longer inputs (coded six bytes at a time) against the alphabet applied
  // to each six bits in turn.
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  Bytes in;
  for (std::size_t n = 0; n <= 40; ++n) {
    std::string want;
    for (std::size_t bit = 0; bit < n * 8; bit += 6) {
      unsigned v = 0;
      for (std::size_t b = bit; b < bit + 6; ++b) v = v << 1 | (b < n * 8 ? (in[b / 8] >> (7 - b % 8)) & 1u : 0u);
      want += alphabet[v];
    }
    while (want.size() % 4 != 0) want += '=';
    EXPECT_EQ(base64_encode(in.data(), n), want) << n << " bytes";
    in.push_back(static_cast<std::uint8_t>(n * 97 + 13));
  }
  // The reply of a frame of 1 x 1 pixel (4 bytes): 8 characters ending "==".
  EXPECT_EQ(screen_frame_reply(ScreenFrame{{0, 0, 0, 255}, 1, 1, 0}, 12),
            R"({"w":1,"h":1,"seq":0,"session":12,"b64":"AAAA/w=="})");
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
  {
    // A bad key or delta leaves the reference as it was, though a delta is
    // applied to it in place: these codes are good until their last packet.
    ScreenFrameReader r;
    ASSERT_TRUE(feed(r, 1, 16, 16, 1, coded));
    const Bytes next = pixels(16, 16, 9);
    Bytes long_key = rle_encode(next);
    long_key.insert(long_key.end(), {0, 7});  // one byte more than the frame has
    EXPECT_FALSE(feed(r, 2, 16, 16, 1, long_key));
    Bytes long_delta = rle_encode(xor_of(next, px));
    long_delta.insert(long_delta.end(), {130, 0x55});
    EXPECT_FALSE(feed(r, 3, 16, 16, 0, long_delta));
    ASSERT_TRUE(r.reference_frame);
    EXPECT_EQ(*r.reference_frame, px);
    auto delta = feed(r, 4, 16, 16, 0, rle_encode(xor_of(next, px)));
    ASSERT_TRUE(delta);
    EXPECT_EQ(delta->rgba, next);
  }
}

}  // namespace
}  // namespace bw
