/*
 * Checks the peer wire codec against byte layouts built by hand. Each frame is a 4-byte
 * little-endian length N followed by N body bytes: a kind byte, then the fields. The B builder and
 * frame() produce the expected bytes without using encode_message. decode_frame is fed FrameBuffer
 * contents to check both the decoded message and exactly how many bytes each call consumes. Its
 * result has two layers: an error, or an optional that stays empty while a frame is incomplete.
 */
#include "transport/frame_codec.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>

#include "foundation/sha256.h"
#include "transport/os_kind.h"

namespace bw {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Builds expected payloads field by field, independently of the encoder.
struct B {
  // Bytes accumulate in call order, and every integer is written least significant byte first.
  Bytes v;
  B& u8(std::uint8_t x) { v.push_back(x); return *this; }
  B& u32(std::uint32_t x) { for (int i = 0; i < 4; ++i) v.push_back(static_cast<std::uint8_t>(x >> (8 * i))); return *this; }
  B& u64(std::uint64_t x) { for (int i = 0; i < 8; ++i) v.push_back(static_cast<std::uint8_t>(x >> (8 * i))); return *this; }
  // Copies the binary64 bit pattern as it is, so -0.0 and infinity keep their exact bits.
  B& f64(double d) { std::uint64_t x; std::memcpy(&x, &d, 8); return u64(x); }
  B& raw(const Bytes& b) { v.insert(v.end(), b.begin(), b.end()); return *this; }
  B& raw(std::string_view s) { v.insert(v.end(), s.begin(), s.end()); return *this; }
  // Texts and byte blobs share one layout: a u32 byte count, then the bytes with no terminator.
  B& str(std::string_view s) { u32(static_cast<std::uint32_t>(s.size())); return raw(s); }
  B& bytes(const Bytes& b) { u32(static_cast<std::uint32_t>(b.size())); return raw(b); }
};

// A frame: header N (given, not computed), then the body.
Bytes frame(std::uint32_t n, const Bytes& body) {
  // Taking n as given lets cases announce a length that disagrees with the body.
  Bytes out = B().u32(n).v;
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// N = 1, and the lone body byte is kind 12, Ping. It is appended after frames to show what a
// decode left behind.
Bytes ping_frame() { return {1, 0, 0, 0, 12}; }

Digest digest_of(std::string_view s) { return sha256_digest(s); }
Bytes as_bytes(const Digest& d) { return Bytes(d.begin(), d.end()); }

TEST(EncodeMessage, GoldenMouseMoveFrame) {
  // dx 1.0, dy -2.5 as little-endian binary64.
  const Bytes want = {0x11, 0, 0, 0, 0x01, 0, 0, 0, 0, 0, 0, 0xf0, 0x3f, 0, 0, 0, 0, 0, 0, 0x04, 0xc0};
  // N = 17 is the kind byte plus two 8-byte doubles.
  EXPECT_EQ(encode_message(msg::MouseMove{1.0, -2.5}), want);
}

// Every kind: exact frame length N, exact payload bytes in field order, and a
// round trip through decode_frame that consumes exactly the frame.
TEST(FrameCodec, EveryKindEncodesToItsLayoutAndRoundTrips) {
  // The digest is 32 bytes, which is why Auth has N = 33 and the End kinds have 1 + 4 + 32 = 37.
  const Digest d = digest_of("x");
  const Bytes blob = {0, 1, 2, 0xff};
  struct Case {
    PeerMessage m;
    std::uint32_t n;  // N of the table
    Bytes payload;    // kind byte excluded
  };
  // For example, FileStart's N = 17 + 5 is kind 1 + id 4 + name length 4 + size 8, plus the 5 name
  // bytes. "héllo" counts 6 bytes because é takes two in UTF-8.
  const Case cases[] = {
      {msg::MouseMove{1.5, -3.25}, 17, B().f64(1.5).f64(-3.25).v},
      {msg::MouseButton{MouseButtonKind::Forward, true}, 3, B().u8(4).u8(1).v},
      {msg::MouseWheel{-0.0, std::numeric_limits<double>::infinity()}, 17,
       B().f64(-0.0).f64(std::numeric_limits<double>::infinity()).v},
      {msg::Key{0xA0000041, true, 0xF5}, 7, B().u32(0xA0000041).u8(1).u8(0xF5).v},
      {msg::ClipboardText{"héllo"}, 5 + 6, B().str("héllo").v},
      {msg::FocusEnter{10.0, 20.5}, 17, B().f64(10.0).f64(20.5).v},
      {msg::Auth{d}, 33, as_bytes(d)},
      {msg::PairHello{{1, 2, 3, 4, 5, 6, 7, 8}}, 9, Bytes{1, 2, 3, 4, 5, 6, 7, 8}},
      {msg::PairConfirm{}, 1, {}},
      {msg::AuthOk{}, 1, {}},
      {msg::AuthReject{200}, 2, Bytes{200}},
      {msg::Ping{}, 1, {}},
      {msg::Pong{}, 1, {}},
      {msg::Probe{}, 1, {}},
      {msg::ProbeAck{}, 1, {}},
      {msg::PairInfo{2560, 1440, 9}, 10, B().u32(2560).u32(1440).u8(9).v},
      {msg::FileStart{7, "a.txt", 0x0102030405060708ULL}, 17 + 5, B().u32(7).str("a.txt").u64(0x0102030405060708ULL).v},
      {msg::FileChunk{8, blob}, 9 + 4, B().u32(8).bytes(blob).v},
      {msg::FileEnd{9, d}, 37, B().u32(9).raw(as_bytes(d)).v},
      {msg::FileBatch{0xFFFFFFFF}, 5, B().u32(0xFFFFFFFF).v},
      {msg::ScreenCtl{7}, 2, Bytes{7}},
      {msg::FrameStart{1, 1024, 768, 0x80, 300000}, 18, B().u32(1).u32(1024).u32(768).u8(0x80).u32(300000).v},
      {msg::FrameChunk{2, {}}, 9, B().u32(2).bytes({}).v},
      {msg::FrameEnd{3}, 5, B().u32(3).v},
      {msg::ImageStart{4, 1ULL << 40}, 13, B().u32(4).u64(1ULL << 40).v},
      {msg::ImageChunk{5, blob}, 9 + 4, B().u32(5).bytes(blob).v},
      {msg::ImageEnd{6, d}, 37, B().u32(6).raw(as_bytes(d)).v},
      {msg::PairRequest{"書房", "id-1"}, 9 + 6 + 4, B().str("書房").str("id-1").v},
      {msg::PairDecision{3, "bob"}, 6 + 3, B().u8(3).str("bob").v},
  };
  // The count pins every kind from 1 to 29. The loop takes each kind number from its position, so
  // the table order is the wire numbering.
  ASSERT_EQ(std::size(cases), 29u);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE("kind " + std::to_string(i + 1));
    ASSERT_EQ(message_kind(c.m), i + 1);
    Bytes body{static_cast<std::uint8_t>(i + 1)};
    body.insert(body.end(), c.payload.begin(), c.payload.end());
    const Bytes encoded = encode_message(c.m);
    // The byte comparison checks exact bit patterns, including the sign of -0.0 in the MouseWheel
    // case.
    EXPECT_EQ(encoded, frame(c.n, body));
    EXPECT_EQ(encoded.size(), 4 + c.n);
    // The two-part form senders write chunks in gives the same bytes.
    const auto chunk = chunk_frame(c.m);
    const bool is_chunk = is<msg::FileChunk>(c.m) || is<msg::FrameChunk>(c.m) || is<msg::ImageChunk>(c.m);
    // Only the three chunk kinds have a two-part form, and joining its head and data must
    // reproduce the single-buffer encoding byte for byte.
    ASSERT_EQ(chunk.has_value(), is_chunk);
    if (chunk) {
      Bytes joined(chunk->head.begin(), chunk->head.end());
      joined.insert(joined.end(), chunk->data.begin(), chunk->data.end());
      EXPECT_EQ(joined, encoded);
    }

    FrameBuffer buf(encoded);
    // The trailing Ping shows that the decoder stops at the end of the frame: after one decode,
    // only those five bytes may remain.
    buf.append(ping_frame());
    auto r = decode_frame(buf);
    ASSERT_TRUE(r.has_value()) << fmt_frame_error(r.error());
    ASSERT_TRUE(r->has_value());
    EXPECT_TRUE(**r == c.m);
    EXPECT_EQ(Bytes(buf.bytes().begin(), buf.bytes().end()), ping_frame());
  }
}

// Malformed and incomplete buffers: the exact error (or none) and exactly
// what is consumed. Complete frames are followed by a Ping, which must be all
// that remains and must still decode.
TEST(DecodeFrame, MalformedFramesGiveTheirErrorAndConsumption) {
  // A complete 17-byte MouseMove body; its first 9 bytes make the partial-frame case below.
  const Bytes mm_body = B().u8(1).f64(1).f64(2).v;
  struct Case {
    const char* name;
    Bytes bytes;
    const char* error;  // nullptr: none (an incomplete frame)
  };
  // Several cases show that fields are checked in reading order. A bad mouse button, a bad bool
  // byte or invalid UTF-8 in the first text is reported before the missing later bytes could give
  // a truncation. The largest allowed N with only 100 body bytes is merely incomplete. Every text
  // field, including file names and pairing names, reports the clipboard UTF-8 message.
  const Case cases[] = {
      {"three bytes", {17, 0, 0}, nullptr},
      {"header and part of a frame", frame(17, Bytes(mm_body.begin(), mm_body.begin() + 9)), nullptr},
      {"largest allowed N, body incomplete", frame(1048576, Bytes(100, 0)), nullptr},
      {"N = 0", frame(0, {}), "protocol error: frame truncated"},
      {"kind 0", frame(1, {0}), "protocol error: unknown event kind 0x00"},
      {"kind 30", frame(1, {30}), "protocol error: unknown event kind 0x1e"},
      {"kind 255 with payload", frame(3, {255, 1, 2}), "protocol error: unknown event kind 0xff"},
      {"Ping with an extra byte", frame(2, {12, 0}), "protocol error: frame length mismatch"},
      {"Auth one byte short", frame(32, B().u8(7).raw(Bytes(31, 1)).v), "protocol error: frame truncated"},
      {"MouseMove short", frame(9, B().u8(1).f64(1).v), "protocol error: frame truncated"},
      {"MouseButton button 7, no pressed byte", frame(2, {2, 7}), "protocol error: unknown mouse button 7"},
      {"MouseButton pressed byte 2", frame(3, {2, 1, 2}), "protocol error: invalid bool byte 2"},
      {"Key without modifiers", frame(6, B().u8(4).u32(65).u8(1).v), "protocol error: frame truncated"},
      {"Key pressed byte 2, no modifiers", frame(6, B().u8(4).u32(65).u8(2).v), "protocol error: invalid bool byte 2"},
      {"ClipboardText length field cut", frame(3, {5, 1, 0}), "protocol error: frame truncated"},
      {"ClipboardText announces more", frame(5 + 2, B().u8(5).u32(3).raw("ab").v), "protocol error: frame truncated"},
      {"ClipboardText announces fewer", frame(5 + 3, B().u8(5).u32(2).raw("abc").v),
       "protocol error: frame length mismatch"},
      {"ClipboardText bad UTF-8", frame(5 + 2, B().u8(5).str("\xff\xfe").v),
       "protocol error: clipboard text is not valid UTF-8"},
      {"ClipboardText overlong NUL", frame(5 + 2, B().u8(5).str("\xc0\x80").v),
       "protocol error: clipboard text is not valid UTF-8"},
      {"ClipboardText surrogate", frame(5 + 3, B().u8(5).str("\xed\xa0\x80").v),
       "protocol error: clipboard text is not valid UTF-8"},
      {"FileStart bad name", frame(17 + 1, B().u8(17).u32(1).str("\x80").u64(0).v),
       "protocol error: clipboard text is not valid UTF-8"},
      {"FileStart without size", frame(9 + 1, B().u8(17).u32(1).str("a").v), "protocol error: frame truncated"},
      {"PairRequest bad first text, too short for the second", frame(1 + 4 + 1 + 2, B().u8(28).str("\xff").u8(0).u8(0).v),
       "protocol error: clipboard text is not valid UTF-8"},
      {"PairRequest bad second text", frame(9 + 1 + 1, B().u8(28).str("a").str("\xff").v),
       "protocol error: clipboard text is not valid UTF-8"},
      {"PairDecision bad name", frame(6 + 1, B().u8(29).u8(0).str("\xff").v),
       "protocol error: clipboard text is not valid UTF-8"},
      {"FileChunk announces more", frame(9 + 1, B().u8(18).u32(1).u32(2).u8(0).v), "protocol error: frame truncated"},
      {"FrameStart without len", frame(14, B().u8(22).u32(1).u32(2).u32(3).u8(0).v), "protocol error: frame truncated"},
      {"ImageEnd with an extra byte", frame(38, B().u8(27).u32(1).raw(Bytes(33, 0)).v),
       "protocol error: frame length mismatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FrameBuffer buf(c.bytes);
    // An incomplete frame is not an error: the result holds an empty optional, and the buffer is
    // left untouched so that later bytes can complete it.
    if (c.error == nullptr) {
      auto r = decode_frame(buf);
      ASSERT_TRUE(r.has_value());
      EXPECT_FALSE(r->has_value());
      EXPECT_EQ(Bytes(buf.bytes().begin(), buf.bytes().end()), c.bytes);
      continue;
    }
    // For a malformed frame, the whole announced frame is dropped, so the stream stays aligned and
    // the following Ping still decodes.
    buf.append(ping_frame());
    auto r = decode_frame(buf);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, FrameErrorKind::Protocol);
    EXPECT_EQ(fmt_frame_error(r.error()), c.error);
    EXPECT_EQ(Bytes(buf.bytes().begin(), buf.bytes().end()), ping_frame());
    auto next = decode_frame(buf);
    ASSERT_TRUE(next.has_value() && next->has_value());
    EXPECT_TRUE(is<msg::Ping>(**next));
    EXPECT_TRUE(buf.empty());
  }
}

// N = 1048577 is one above the limit and is refused from the header alone, before any body
// arrives.
TEST(DecodeFrame, OversizedHeaderConsumesNothingAndRepeats) {
  const Bytes bytes = frame(1048577, {12, 0, 0});
  FrameBuffer buf(bytes);
  // Nothing is consumed, so each further call returns the same error rather than skipping to the
  // next frame.
  for (int i = 0; i < 2; ++i) {
    auto r = decode_frame(buf);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, FrameErrorKind::Oversized);
    EXPECT_EQ(r.error().announced, 1048577u);
    EXPECT_EQ(fmt_frame_error(r.error()), "frame payload 1048577 exceeds max 1048576");
    EXPECT_EQ(buf.size(), bytes.size());
  }
  // The conversion keeps the formatted text and maps the kind to InvalidData. 0xFFFFFFFF checks
  // that the largest u32 prints in full.
  const Error io = frame_error_to_io(FrameError{FrameErrorKind::Oversized, 0xFFFFFFFF, {}});
  EXPECT_EQ(io.kind, ErrorKind::InvalidData);
  EXPECT_EQ(io.text, "frame payload 4294967295 exceeds max 1048576");
}

TEST(DecodeFrame, LargestFrameDecodes) {
  // FrameChunk's fixed part is kind 1 + id 4 + length 4 = 9 bytes, so this data size makes N
  // exactly 1048576, the largest accepted.
  const Bytes data(1048576 - 9, 0xAB);
  const Bytes encoded = encode_message(msg::FrameChunk{1, data});
  ASSERT_EQ(encoded.size(), 4u + 1048576u);
  FrameBuffer buf(encoded);
  auto r = decode_frame(buf);
  ASSERT_TRUE(r.has_value() && r->has_value());
  EXPECT_EQ(std::get<msg::FrameChunk>(**r).data, data);
}

TEST(DecodeFrame, FramesArrivingBytewiseDecodeInOrder) {
  Bytes stream = encode_message(msg::Key{65, true, MOD_SHIFT});
  const Bytes second = encode_message(msg::ClipboardText{"two"});
  stream.insert(stream.end(), second.begin(), second.end());
  FrameBuffer buf;
  std::vector<PeerMessage> got;
  // With bytes fed one at a time, every call before a frame completes must return an empty
  // optional rather than an error. Each message appears on the byte that completes it, and the two
  // come out in stream order.
  for (std::uint8_t byte : stream) {
    buf.append(std::span<const std::uint8_t>(&byte, 1));
    auto r = decode_frame(buf);
    ASSERT_TRUE(r.has_value());
    if (*r) got.push_back(std::move(**r));
  }
  ASSERT_EQ(got.size(), 2u);
  EXPECT_TRUE(got[0] == PeerMessage(msg::Key{65, true, MOD_SHIFT}));
  EXPECT_TRUE(got[1] == PeerMessage(msg::ClipboardText{"two"}));
  EXPECT_TRUE(buf.empty());
}

TEST(OsKind, TextAndWireForms) {
  EXPECT_EQ(parse_os_token("macos"), OsKind::Macos);
  EXPECT_EQ(parse_os_token("windows"), OsKind::Windows);
  EXPECT_EQ(parse_os_token("linux"), OsKind::Linux);
  // Tokens are matched exactly, with no case folding, trimming or aliases. parse_peer_os runs the
  // same check and returns an error that quotes the input.
  for (const char* bad : {"MacOS", " macos", "macos ", "", "darwin"}) {
    EXPECT_EQ(parse_os_token(bad), std::nullopt) << bad;
    auto r = parse_peer_os(bad);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text, std::string("unknown os '") + bad + "'");
  }
  EXPECT_EQ(parse_peer_os("linux"), OsKind::Linux);
  for (OsKind os : {OsKind::Windows, OsKind::Macos, OsKind::Linux}) {
    EXPECT_EQ(parse_os_token(os_kind_text(os)), os);
    EXPECT_EQ(os_from_wire_byte(os_wire_byte(os)), os);
  }
  // Wire byte 0 stands for no OS and decodes back to nullopt, as does a byte beyond the known
  // kinds, such as 4.
  EXPECT_EQ(os_wire_byte(OsKind::Macos), 2);
  EXPECT_EQ(os_wire_byte(std::nullopt), 0);
  EXPECT_EQ(os_from_wire_byte(0), std::nullopt);
  EXPECT_EQ(os_from_wire_byte(4), std::nullopt);
  EXPECT_EQ(os_from_wire_byte(1), OsKind::Windows);
}

}  // namespace
}  // namespace bw
