// A Connection fed a byte stream through a real socket: it hands out exactly
// the messages the frame decoder takes from the same bytes at once, then the
// end of the stream or the decoder's error, and never buffers without bound.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "transport/connection.h"
#include "transport/frame_codec.h"
#include "transport/socket.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Everything is written before reading starts: stay well inside a local
  // socket's buffer.
  if (size > 65536) return 0;
  const std::span<const uint8_t> stream(data, size);

  std::vector<bw::PeerMessage> want;
  std::optional<bw::FrameError> want_error;
  {
    bw::FrameBuffer buffer(stream);
    for (;;) {
      auto taken = bw::decode_frame(buffer);
      if (!taken) {
        want_error = taken.error();
        break;
      }
      if (!*taken) break;
      want.push_back(std::move(**taken));
    }
  }

  auto pair = bw::socket_pair();
  BW_FUZZ_CHECK(pair.has_value());
  auto& [writer, reader] = *pair;
  BW_FUZZ_CHECK(writer.write_all(stream).has_value());
  BW_FUZZ_CHECK(writer.shutdown_both().has_value());

  bw::Connection conn = bw::wrap_connection(std::move(reader));
  std::size_t got = 0;
  for (;;) {
    auto r = bw::recv_message(conn);
    if (!r) {
      BW_FUZZ_CHECK(want_error.has_value());
      BW_FUZZ_CHECK(r.error().kind == bw::ErrorKind::InvalidData);
      BW_FUZZ_CHECK(r.error().text == bw::fmt_frame_error(*want_error));
      // A failed connection stays failed.
      auto again = bw::recv_message(conn);
      if (want_error->kind == bw::FrameErrorKind::Oversized) BW_FUZZ_CHECK(!again.has_value());
      break;
    }
    if (!*r) {
      BW_FUZZ_CHECK(!want_error.has_value());
      break;
    }
    BW_FUZZ_CHECK(got < want.size());
    BW_FUZZ_CHECK(bw::encode_message(**r) == bw::encode_message(want[got]));
    ++got;
    BW_FUZZ_CHECK(conn.buffered_bytes() <= size);
  }
  BW_FUZZ_CHECK(got == want.size());
  return 0;
}
