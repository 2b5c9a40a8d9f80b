#include "engine/screen/frame_assembly.h"

#include <utility>

#include "engine/screen/rle_codec.h"

namespace bw {

std::optional<std::uint64_t> frame_raw_size(std::uint32_t w, std::uint32_t h) {
  // Both factors are below 2^32, so their product fits in 64 bits; the cap
  // is checked before the factor 4 can overflow.
  const std::uint64_t pixels = static_cast<std::uint64_t>(w) * h;
  if (pixels > FRAME_RAW_MAX / 4) return std::nullopt;
  return pixels * 4;
}

namespace {

void on_start(ScreenFrameReader& reader, const msg::FrameStart& m) {
  reader.assembly.reset();
  const auto raw = frame_raw_size(m.w, m.h);
  if (!raw) return;
  if (m.len > FRAME_CODED_MAX) return;
  if (*raw != 0 && m.len > 2 * *raw + 1024) return;
  FrameAssembly a;
  a.seq = m.seq;
  a.w = m.w;
  a.h = m.h;
  a.flags = m.flags;
  a.len = m.len;
  a.data.reserve(m.len);
  reader.assembly = std::move(a);
}

void on_chunk(ScreenFrameReader& reader, const msg::FrameChunk& m) {
  if (!reader.assembly || reader.assembly->seq != m.seq) return;
  FrameAssembly& a = *reader.assembly;
  if (m.data.size() > a.len - a.data.size()) return;
  a.data.insert(a.data.end(), m.data.begin(), m.data.end());
}

std::optional<ScreenFrame> on_end(ScreenFrameReader& reader, const msg::FrameEnd& m) {
  std::optional<FrameAssembly> taken = std::exchange(reader.assembly, std::nullopt);
  if (!taken || taken->seq != m.seq || taken->data.size() != taken->len) return std::nullopt;
  const auto raw = frame_raw_size(taken->w, taken->h);
  if (!raw) return std::nullopt;
  // The code is checked whole before the reference is touched: a frame
  // that fails leaves it as it was. A delta is applied to the reference in
  // place, so its zero runs (what did not change) cost nothing.
  std::optional<std::vector<std::uint8_t>>& ref = reader.reference_frame;
  if ((taken->flags & 1) == 0) {
    if (!ref || ref->size() != *raw) return std::nullopt;
    if (!rle_decode_into(taken->data, *ref, RleApply::Xor)) return std::nullopt;
  } else if (ref && ref->size() == *raw) {
    if (!rle_decode_into(taken->data, *ref, RleApply::Copy)) return std::nullopt;
  } else {
    auto decoded = rle_decode(taken->data, static_cast<std::size_t>(*raw));
    if (!decoded) return std::nullopt;
    ref = std::move(*decoded);
  }
  return ScreenFrame{*ref, taken->w, taken->h, taken->seq};
}

}  // namespace

std::optional<ScreenFrame> assemble_frame_message(ScreenFrameReader& reader, const PeerMessage& message) {
  if (const auto* start = std::get_if<msg::FrameStart>(&message)) {
    on_start(reader, *start);
  } else if (const auto* chunk = std::get_if<msg::FrameChunk>(&message)) {
    on_chunk(reader, *chunk);
  } else if (const auto* end = std::get_if<msg::FrameEnd>(&message)) {
    return on_end(reader, *end);
  }
  return std::nullopt;
}

void receive_screen_frame_message(ScreenFrameReader& reader, const PeerMessage& message) {
  if (auto frame = assemble_frame_message(reader, message)) (void)store_latest_frame(std::move(*frame), reader.session);
}

}  // namespace bw
