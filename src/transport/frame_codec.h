// The frame codec of the peer protocol: one PeerMessage per length-prefixed
// frame (u32 little-endian length N of what follows, then the kind byte and
// the packed payload). A pure codec: it owns no socket.
//
// FrameBuffer is the growable receive buffer a connection decodes from; it
// belongs to one thread at a time. The free functions keep no state and may be
// called from any thread. The byte layout of every kind is in docs/protocol.md.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "foundation/error.h"
#include "transport/peer_message.h"

namespace bw {

// Largest N a frame header may announce (kind byte plus payload).
inline constexpr std::uint32_t MAX_FRAME_PAYLOAD = 1048576;

// Bytes received but not yet taken as frames. Taking a frame off the front is
// O(1): the bytes are only moved up when room is needed at the back.
class FrameBuffer {
 public:
  FrameBuffer() = default;
  explicit FrameBuffer(std::span<const std::uint8_t> bytes) { append(bytes); }

  // The bytes not yet taken, front first.
  std::span<const std::uint8_t> bytes() const { return {data_.data() + start_, end_ - start_}; }
  std::size_t size() const { return end_ - start_; }
  bool empty() const { return start_ == end_; }

  void append(std::span<const std::uint8_t> more);
  // A writable area of `n` bytes at the back; `commit` then adds the first
  // `used` of them to the buffer.
  std::span<std::uint8_t> prepare(std::size_t n);
  void commit(std::size_t used);
  // Drops `n` bytes (at most size()) from the front.
  void consume(std::size_t n);
  void clear() { start_ = end_ = 0; }

 private:
  std::vector<std::uint8_t> data_;
  std::size_t start_ = 0;
  std::size_t end_ = 0;
};

enum class DecodeErrorKind : std::uint8_t {
  Truncated,
  LengthMismatch,
  UnknownKind,    // byte: the kind byte
  UnknownButton,  // byte: the button byte
  InvalidBool,    // byte: the bool byte
  InvalidUtf8,
};

struct DecodeError {
  DecodeErrorKind kind = DecodeErrorKind::Truncated;
  std::uint8_t byte = 0;  // the offending byte, for the kinds that carry one
  bool operator==(const DecodeError&) const = default;
};

enum class FrameErrorKind : std::uint8_t { Oversized, Protocol };

struct FrameError {
  FrameErrorKind kind = FrameErrorKind::Protocol;
  std::uint32_t announced = 0;  // Oversized: the N of the header
  DecodeError decode{};         // Protocol: what was wrong inside the frame
  std::uint32_t limit = MAX_FRAME_PAYLOAD;  // Oversized: the largest N allowed
  bool operator==(const FrameError&) const = default;
};

// The whole frame, header included. Never fails and does not check
// MAX_FRAME_PAYLOAD: senders keep their messages within it.
std::vector<std::uint8_t> encode_message(const PeerMessage& message);

// The frame of a chunk message (FileChunk, FrameChunk, ImageChunk) in two
// parts: the bytes before its data (header, kind, id, data length) and the
// data itself, so that a sender writes the data without first copying it into
// a frame. None for the other kinds.
inline constexpr std::size_t CHUNK_FRAME_HEAD = 13;
struct ChunkFrame {
  std::array<std::uint8_t, CHUNK_FRAME_HEAD> head;
  std::span<const std::uint8_t> data;
};
std::optional<ChunkFrame> chunk_frame(const PeerMessage& message);

// Takes at most one frame from the front of `buffer`:
// - none, buffer unchanged: fewer than 4 bytes, or the frame is incomplete;
// - Oversized, buffer unchanged: the header announces more than
//   `max_payload` (so every later call reports it again); a receiver passes
//   a smaller limit where it knows the frame must be small;
// - otherwise the 4 + N bytes of the frame are consumed and the result is the
//   message or a Protocol error; later frames stay for later calls.
std::expected<std::optional<PeerMessage>, FrameError> decode_frame(FrameBuffer& buffer,
                                                                   std::uint32_t max_payload = MAX_FRAME_PAYLOAD);

// "frame truncated", "unknown event kind 0x1e", ...
std::string fmt_decode_error(const DecodeError& error);
// "frame payload <N> exceeds max <limit>" or "protocol error: <decode text>".
std::string fmt_frame_error(const FrameError& error);
// An InvalidData error whose text is fmt_frame_error; callers that must tell
// frame errors apart keep the text.
Error frame_error_to_io(const FrameError& error);

}  // namespace bw
