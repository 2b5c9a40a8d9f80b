// The frame decoder over bytes from a peer: every frame it takes re-encodes to
// exactly the bytes it was taken from, and feeding the stream in pieces gives
// what feeding it at once gives.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "fuzz/fuzz_target.h"
#include "transport/frame_codec.h"

namespace {

struct Outcome {
  std::vector<bw::PeerMessage> messages;
  std::optional<bw::FrameError> error;
};

// Decodes everything `bytes` holds; `cuts` (when not empty) gives the sizes of
// the pieces appended one at a time, decoding after each.
Outcome decode_all(std::span<const uint8_t> bytes, std::span<const uint8_t> cuts) {
  Outcome out;
  bw::FrameBuffer buffer;
  std::size_t at = 0;
  std::size_t cut = 0;
  while (at < bytes.size() && !out.error) {
    std::size_t n = bytes.size() - at;
    if (!cuts.empty()) n = std::min<std::size_t>(n, std::size_t{cuts[cut++ % cuts.size()]} + 1);
    buffer.append(bytes.subspan(at, n));
    at += n;
    for (;;) {
      const std::size_t before = buffer.size();
      const auto taken = bw::decode_frame(buffer);
      if (!taken) {
        out.error = taken.error();
        if (taken.error().kind == bw::FrameErrorKind::Oversized) BW_FUZZ_CHECK(buffer.size() == before);
        break;
      }
      if (!*taken) {
        BW_FUZZ_CHECK(buffer.size() == before);
        break;
      }
      // The frame's own bytes are gone from the front: they re-encode to
      // exactly what was consumed.
      const std::vector<uint8_t> again = bw::encode_message(**taken);
      BW_FUZZ_CHECK(again.size() == before - buffer.size());
      out.messages.push_back(std::move(**taken));
    }
  }
  return out;
}

}  // namespace

BW_FUZZ_TARGET(frame_decoder) {
  // The first byte picks how many leading bytes steer the cutting.
  if (size == 0) return 0;
  const std::size_t ncuts = std::min<std::size_t>(data[0] % 8, size - 1);
  const std::span<const uint8_t> cuts(data + 1, ncuts);
  const std::span<const uint8_t> stream(data + 1 + ncuts, size - 1 - ncuts);

  const Outcome whole = decode_all(stream, {});
  const Outcome pieces = decode_all(stream, cuts);
  BW_FUZZ_CHECK(whole.messages.size() == pieces.messages.size());
  for (std::size_t i = 0; i < whole.messages.size(); ++i) {
    BW_FUZZ_CHECK(bw::encode_message(whole.messages[i]) == bw::encode_message(pieces.messages[i]));
  }
  BW_FUZZ_CHECK(whole.error == pieces.error);

  // decode -> encode gives the same bytes, frame by frame, for the prefix of
  // whole frames.
  std::vector<uint8_t> reencoded;
  for (const auto& m : whole.messages) {
    const auto f = bw::encode_message(m);
    reencoded.insert(reencoded.end(), f.begin(), f.end());
  }
  BW_FUZZ_CHECK(reencoded.size() <= stream.size());
  BW_FUZZ_CHECK(std::equal(reencoded.begin(), reencoded.end(), stream.begin()));
  return 0;
}
