// A Connection fed a byte stream through a real socket. A frame error is
// reported where a read happens to meet it (messages decoded earlier in the
// same read stay queued behind it), so the property is about the stream as a
// whole: receiving on until the end, the Connection hands out exactly the
// messages the frame decoder takes from the same bytes at once, in order, and
// reports one error per bad frame; after an oversized header it stays failed
// and reads nothing more.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "fuzz/fuzz_target.h"
#include "transport/connection.h"
#include "transport/frame_codec.h"
#include "transport/socket.h"

BW_FUZZ_TARGET(connection) {
  // Everything is written before reading starts: stay well inside a local
  // socket's buffer.
  if (size > 65536) return 0;
  const std::span<const uint8_t> stream(data, size);

  // Reference: the decoder over the whole stream, stepping over bad frames
  // (a protocol error consumes its frame) until an oversized header.
  std::vector<std::vector<uint8_t>> want;
  std::vector<std::string> want_errors;
  bool oversized = false;
  {
    bw::FrameBuffer buffer(stream);
    for (;;) {
      auto taken = bw::decode_frame(buffer);
      if (!taken) {
        want_errors.push_back(bw::fmt_frame_error(taken.error()));
        if (taken.error().kind == bw::FrameErrorKind::Oversized) {
          oversized = true;
          break;
        }
        continue;
      }
      if (!*taken) break;
      want.push_back(bw::encode_message(**taken));
    }
  }

  auto pair = bw::socket_pair();
  BW_FUZZ_CHECK(pair.has_value());
  auto& [writer, reader] = *pair;
  BW_FUZZ_CHECK(writer.write_all(stream).has_value());
  BW_FUZZ_CHECK(writer.shutdown_both().has_value());

  bw::Connection conn = bw::wrap_connection(std::move(reader));
  std::vector<std::vector<uint8_t>> got;
  std::vector<std::string> errors;
  for (;;) {
    auto r = bw::recv_message(conn);
    if (!r) {
      BW_FUZZ_CHECK(r.error().kind == bw::ErrorKind::InvalidData);
      errors.push_back(r.error().text);
      if (oversized && errors.size() == want_errors.size()) {
        // Sticky: the same error again, whatever is still queued aside.
        while (conn.queued_messages() > 0) {
          auto queued = bw::recv_message(conn);
          BW_FUZZ_CHECK(queued && *queued);
          got.push_back(bw::encode_message(**queued));
        }
        auto again = bw::recv_message(conn);
        BW_FUZZ_CHECK(!again && again.error().text == errors.back());
        break;
      }
      BW_FUZZ_CHECK(errors.size() <= want_errors.size());
      continue;
    }
    if (!*r) break;
    got.push_back(bw::encode_message(**r));
    BW_FUZZ_CHECK(got.size() <= want.size());
    BW_FUZZ_CHECK(conn.buffered_bytes() <= size);
  }
  BW_FUZZ_CHECK(got == want);
  BW_FUZZ_CHECK(errors == want_errors);
  return 0;
}
