// The controlling side's assembly of the peer's screen frames: FrameStart,
// FrameChunk... and FrameEnd in, one decoded frame out.
//
// A ScreenFrameReader belongs to the pump's reader thread (one per controller
// session) and is used by that thread alone. Every refusal and drop is
// silent: the session goes on and the latest frame stays as it was.
//
// Limits, so that a peer cannot make us allocate what no stream sends:
//   - the announced coded length is at most FRAME_CODED_MAX bytes and, for a
//     frame with pixels, at most 2 x raw + 1,024 (raw = w x h x 4);
//   - raw itself, computed without overflow, is at most FRAME_RAW_MAX bytes.
// Room for the coded bytes is reserved when a frame starts; the chunks may
// never carry more than announced.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "engine/screen/latest_screen_frame.h"
#include "transport/peer_message.h"

namespace bw {

inline constexpr std::uint64_t FRAME_CODED_MAX = 67'108'864;
inline constexpr std::uint64_t FRAME_RAW_MAX = 67'108'864;

// The frame being received.
struct FrameAssembly {
  std::uint32_t seq = 0, w = 0, h = 0;
  std::uint8_t flags = 0;
  std::uint32_t len = 0;  // coded bytes announced
  std::vector<std::uint8_t> data;
};

struct ScreenFrameReader {
  std::optional<FrameAssembly> assembly;
  // The pixels of the last frame decoded: the base of the next delta frame.
  std::optional<std::vector<std::uint8_t>> reference_frame;
  // The frame session of LATEST_SCREEN_FRAME this reader stores into
  // (open_frame_session); 0 stores nothing.
  std::uint64_t session = 0;
};

// w x h x 4, or none when it overflows or exceeds FRAME_RAW_MAX.
std::optional<std::uint64_t> frame_raw_size(std::uint32_t w, std::uint32_t h);

// Hands one FrameStart, FrameChunk or FrameEnd (anything else is ignored) to
// the assembly. The decoded frame when this message completed one.
std::optional<ScreenFrame> assemble_frame_message(ScreenFrameReader& reader, const PeerMessage& message);

// assemble_frame_message, storing a completed frame in LATEST_SCREEN_FRAME
// for the reader's session (dropped once that session has been closed).
void receive_screen_frame_message(ScreenFrameReader& reader, const PeerMessage& message);

}  // namespace bw
