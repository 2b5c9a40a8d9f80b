// The controlling side's frame assembly fed an arbitrary sequence of
// FrameStart, FrameChunk and FrameEnd messages. Each record of the input:
//   0 seq w h flags len   FrameStart (seq as one byte; w, h as two bytes each;
//                         len as three bytes, so refusals and acceptances both
//                         come up)
//   1 seq n bytes[n]      FrameChunk
//   2 seq                 FrameEnd
// A decoded frame must hold exactly w x h x 4 bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "engine/screen/frame_assembly.h"
#include "fuzz/fuzz_target.h"

namespace {

struct Input {
  const uint8_t* data;
  size_t size;
  size_t at = 0;
  bool more() const { return at < size; }
  unsigned byte() { return at < size ? data[at++] : 0u; }
};

}  // namespace

BW_FUZZ_TARGET(screen_frame_assembly) {
  Input in{data, size};
  bw::ScreenFrameReader reader;
  while (in.more()) {
    const unsigned op = in.byte() % 3;
    const std::uint32_t seq = in.byte();
    bw::PeerMessage message;
    if (op == 0) {
      const std::uint32_t w = in.byte() | in.byte() << 8;
      const std::uint32_t h = in.byte() | in.byte() << 8;
      const auto flags = static_cast<std::uint8_t>(in.byte());
      const std::uint32_t len = in.byte() | in.byte() << 8 | in.byte() << 16;
      message = bw::msg::FrameStart{seq, w, h, flags, len};
    } else if (op == 1) {
      const unsigned n = in.byte();
      std::vector<std::uint8_t> bytes;
      for (unsigned i = 0; i < n && in.more(); ++i) bytes.push_back(static_cast<std::uint8_t>(in.byte()));
      message = bw::msg::FrameChunk{seq, std::move(bytes)};
    } else {
      message = bw::msg::FrameEnd{seq};
    }
    if (auto frame = bw::assemble_frame_message(reader, message)) {
      if (frame->rgba.size() != static_cast<std::size_t>(frame->w) * frame->h * 4) std::abort();
      if (!reader.reference_frame || *reader.reference_frame != frame->rgba) std::abort();
    }
    if (reader.assembly && reader.assembly->data.size() > reader.assembly->len) std::abort();
  }
  return 0;
}
