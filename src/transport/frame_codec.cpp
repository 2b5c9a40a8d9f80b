/*
 * Turns PeerMessages into length-prefixed frames and back. A frame is a 4-byte little-endian
 * length N followed by N bytes: a kind byte (1 to 29), then that kind's fields in a fixed order,
 * with integers little-endian and texts and byte blocks carried as a u32 count plus the bytes.
 * encode_message builds whole frames, and chunk_frame builds only the head of a chunk frame so its
 * data can be written beside it. decode_frame takes one frame at a time from a FrameBuffer, whose
 * unread bytes lie between start_ and end_ of its storage, and frame errors are turned into text
 * and InvalidData errors.
 */
#include "transport/frame_codec.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <type_traits>

#include "foundation/text.h"

namespace bw {

// ---- FrameBuffer ---------------------------------------------------------

void FrameBuffer::append(std::span<const std::uint8_t> more) {
  // An empty append returns early, so it never triggers a compaction or a resize.
  if (more.empty()) return;
  auto area = prepare(more.size());
  std::memcpy(area.data(), more.data(), more.size());
  commit(more.size());
}

std::span<std::uint8_t> FrameBuffer::prepare(std::size_t n) {
  // When the space after end_ is too small, the buffer compacts first and grows only if that is
  // still not enough. Example: storage of 100, start_ 60, end_ 90, n 30 leaves 10 free; after the
  // move end_ is 30 with 70 free, so there is no resize.
  if (data_.size() - end_ < n) {
    // Move the unread bytes to the front before growing.
    if (start_ > 0) {
      std::memmove(data_.data(), data_.data() + start_, end_ - start_);
      end_ -= start_;
      start_ = 0;
    }
    if (data_.size() - end_ < n) data_.resize(end_ + n);
  }
  // The span is writable space past end_, and its bytes become part of the buffer only through
  // commit, so a read that fills less commits just what it got.
  return {data_.data() + end_, n};
}

void FrameBuffer::commit(std::size_t used) {
  // Clamped to the storage end, so end_ can never pass data_.size() whatever count is committed.
  end_ += std::min(used, data_.size() - end_);
}

void FrameBuffer::consume(std::size_t n) {
  start_ += std::min(n, size());
  // Once empty, both indices return to 0, so the next prepare finds the whole storage free without
  // a memmove.
  if (start_ == end_) start_ = end_ = 0;
}

// ---- encoding ------------------------------------------------------------

namespace {

// Appends to a caller-owned vector, writing every integer low byte first; the Reader below reads
// them back the same way.
class Writer {
 public:
  explicit Writer(std::vector<std::uint8_t>& out) : out_(out) {}
  void u8(std::uint8_t v) { out_.push_back(v); }
  void u32(std::uint32_t v) {
    // Example: 0x01020304 goes out as 04 03 02 01.
    for (int i = 0; i < 4; ++i) out_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  void u64(std::uint64_t v) {
    for (int i = 0; i < 8; ++i) out_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  void f64(double v) {
    std::uint64_t bits;
    // The IEEE bit pattern is sent as a u64, and Reader::f64 copies it back bit for bit.
    std::memcpy(&bits, &v, sizeof bits);
    u64(bits);
  }
  void boolean(bool v) { u8(v ? 1 : 0); }
  void raw(const std::uint8_t* p, std::size_t n) { out_.insert(out_.end(), p, p + n); }
  void text(const std::string& s) {
    // The count comes first, then the bytes, matching what Reader::counted expects.
    u32(static_cast<std::uint32_t>(s.size()));
    raw(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
  }
  void bytes(const std::vector<std::uint8_t>& b) {
    u32(static_cast<std::uint32_t>(b.size()));
    raw(b.data(), b.size());
  }
  // A fixed array carries no count, so both sides must agree on N through the message type.
  template <std::size_t N>
  void fixed(const std::array<std::uint8_t, N>& a) {
    raw(a.data(), N);
  }

 private:
  std::vector<std::uint8_t>& out_;
};

// Each put writes its fields in wire order, and that order must match the case for the same kind
// in read_payload.
void put(Writer& w, const msg::MouseMove& m) { w.f64(m.dx), w.f64(m.dy); }
void put(Writer& w, const msg::MouseButton& m) { w.u8(static_cast<std::uint8_t>(m.button)), w.boolean(m.pressed); }
void put(Writer& w, const msg::MouseWheel& m) { w.f64(m.dx), w.f64(m.dy); }
void put(Writer& w, const msg::Key& m) { w.u32(m.code), w.boolean(m.pressed), w.u8(m.modifiers); }
void put(Writer& w, const msg::ClipboardText& m) { w.text(m.text); }
void put(Writer& w, const msg::FocusEnter& m) { w.f64(m.x), w.f64(m.y); }
void put(Writer& w, const msg::Auth& m) { w.fixed(m.digest); }
void put(Writer& w, const msg::PairHello& m) { w.fixed(m.nonce); }
// Kinds without fields write nothing here, so their frame is just the kind byte.
void put(Writer&, const msg::PairConfirm&) {}
void put(Writer&, const msg::AuthOk&) {}
void put(Writer& w, const msg::AuthReject& m) { w.u8(m.reason); }
void put(Writer&, const msg::Ping&) {}
void put(Writer&, const msg::Pong&) {}
void put(Writer&, const msg::Probe&) {}
void put(Writer&, const msg::ProbeAck&) {}
void put(Writer& w, const msg::PairInfo& m) { w.u32(m.res_w), w.u32(m.res_h), w.u8(m.os); }
void put(Writer& w, const msg::FileStart& m) { w.u32(m.id), w.text(m.name), w.u64(m.size); }
void put(Writer& w, const msg::FileChunk& m) { w.u32(m.id), w.bytes(m.data); }
void put(Writer& w, const msg::FileEnd& m) { w.u32(m.id), w.fixed(m.digest); }
void put(Writer& w, const msg::FileBatch& m) { w.u32(m.count); }
void put(Writer& w, const msg::ScreenCtl& m) { w.u8(m.action); }
void put(Writer& w, const msg::FrameStart& m) { w.u32(m.seq), w.u32(m.w), w.u32(m.h), w.u8(m.flags), w.u32(m.len); }
void put(Writer& w, const msg::FrameChunk& m) { w.u32(m.seq), w.bytes(m.data); }
void put(Writer& w, const msg::FrameEnd& m) { w.u32(m.seq); }
void put(Writer& w, const msg::ImageStart& m) { w.u32(m.id), w.u64(m.size); }
void put(Writer& w, const msg::ImageChunk& m) { w.u32(m.id), w.bytes(m.data); }
void put(Writer& w, const msg::ImageEnd& m) { w.u32(m.id), w.fixed(m.digest); }
void put(Writer& w, const msg::PairRequest& m) { w.text(m.name), w.text(m.id); }
void put(Writer& w, const msg::PairDecision& m) { w.u8(m.verdict), w.text(m.name); }

// Payload bytes beyond the fixed part, to size the output once.
std::size_t variable_size(const PeerMessage& m) {
  // Counts only text and data bytes. Their u32 count prefixes and all fixed fields (at most 36
  // bytes, for FileEnd and ImageEnd) fit in the 40 bytes encode_message reserves.
  return std::visit(
      [](const auto& v) -> std::size_t {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, msg::ClipboardText>) return v.text.size();
        else if constexpr (std::is_same_v<T, msg::FileStart>) return v.name.size();
        else if constexpr (std::is_same_v<T, msg::FileChunk> || std::is_same_v<T, msg::FrameChunk> ||
                           std::is_same_v<T, msg::ImageChunk>) return v.data.size();
        else if constexpr (std::is_same_v<T, msg::PairRequest>) return v.name.size() + v.id.size();
        else if constexpr (std::is_same_v<T, msg::PairDecision>) return v.name.size();
        else return 0;
      },
      m);
}

}  // namespace

std::vector<std::uint8_t> encode_message(const PeerMessage& message) {
  std::vector<std::uint8_t> out;
  // Header 4, kind 1, at most 40 of fixed fields, plus the variable bytes: the writes below fit
  // without reallocating.
  out.reserve(4 + 1 + 40 + variable_size(message));
  // Placeholder for the length, which is known only once the payload is written.
  out.resize(4);  // the header, filled in below
  Writer w(out);
  w.u8(message_kind(message));
  std::visit([&w](const auto& v) { put(w, v); }, message);
  // N counts the kind byte and the payload but not the header. Example: a Ping makes a 5-byte
  // frame whose header is 01 00 00 00.
  const auto n = static_cast<std::uint32_t>(out.size() - 4);
  for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(n >> (8 * i));
  return out;
}

// Only the three chunk kinds get a head; any other message yields nullopt. The 13-byte head holds
// N, the kind, the id or seq, and the data count, the same bytes encode_message writes before the
// data, so head followed by data forms a whole frame.
std::optional<ChunkFrame> chunk_frame(const PeerMessage& message) {
  std::uint32_t id = 0;
  const std::vector<std::uint8_t>* data = nullptr;
  if (const auto* m = std::get_if<msg::FileChunk>(&message)) {
    id = m->id, data = &m->data;
  } else if (const auto* m = std::get_if<msg::FrameChunk>(&message)) {
    id = m->seq, data = &m->data;
  } else if (const auto* m = std::get_if<msg::ImageChunk>(&message)) {
    id = m->id, data = &m->data;
  } else {
    return std::nullopt;
  }
  ChunkFrame frame{};
  const auto len = static_cast<std::uint32_t>(data->size());
  // Example: a 1000-byte chunk gives N = 1 + 4 + 4 + 1000 = 1009.
  const std::uint32_t n = 1 + 4 + 4 + len;
  // Fills three little-endian u32 fields at offsets 0, 5 and 9; offset 4 takes the kind.
  for (int i = 0; i < 4; ++i) {
    frame.head[i] = static_cast<std::uint8_t>(n >> (8 * i));
    frame.head[5 + i] = static_cast<std::uint8_t>(id >> (8 * i));
    frame.head[9 + i] = static_cast<std::uint8_t>(len >> (8 * i));
  }
  frame.head[4] = message_kind(message);
  frame.data = *data;
  return frame;
}

// ---- decoding ------------------------------------------------------------

namespace {

// The byte travels into the message text, naming the offending kind, button or bool value.
std::unexpected<DecodeError> bad(DecodeErrorKind kind, std::uint8_t byte = 0) {
  return std::unexpected(DecodeError{kind, byte});
}

// Reads the fields of one payload in order. Each read checks, at the moment
// the field is reached, that the remaining bytes hold it.
class Reader {
 public:
  Reader(const std::uint8_t* p, std::size_t n) : p_(p), n_(n) {}

  // Every payload byte consumed; decode_body uses this to reject trailing bytes.
  bool done() const { return pos_ == n_; }

  std::expected<std::uint8_t, DecodeError> u8() {
    // Each read checks the remaining length first, so a frame that ends mid-field gives Truncated
    // instead of reading past it.
    if (!has(1)) return bad(DecodeErrorKind::Truncated);
    return p_[pos_++];
  }
  std::expected<std::uint32_t, DecodeError> u32() {
    if (!has(4)) return bad(DecodeErrorKind::Truncated);
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= std::uint32_t{p_[pos_ + i]} << (8 * i);
    pos_ += 4;
    return v;
  }
  std::expected<std::uint64_t, DecodeError> u64() {
    if (!has(8)) return bad(DecodeErrorKind::Truncated);
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v |= std::uint64_t{p_[pos_ + i]} << (8 * i);
    pos_ += 8;
    return v;
  }
  std::expected<double, DecodeError> f64() {
    auto bits = u64();
    if (!bits) return std::unexpected(bits.error());
    double v;
    std::memcpy(&v, &*bits, sizeof v);
    return v;
  }
  std::expected<bool, DecodeError> boolean() {
    auto b = u8();
    if (!b) return std::unexpected(b.error());
    // Only 0 and 1 are accepted; any other byte is reported with its value.
    if (*b > 1) return bad(DecodeErrorKind::InvalidBool, *b);
    return *b == 1;
  }
  std::expected<std::string, DecodeError> text() {
    auto span = counted();
    if (!span) return std::unexpected(span.error());
    const std::string_view s(reinterpret_cast<const char*>(span->data()), span->size());
    // A text that is not valid UTF-8 rejects the whole frame.
    if (!is_valid_utf8(s)) return bad(DecodeErrorKind::InvalidUtf8);
    return std::string(s);
  }
  std::expected<std::vector<std::uint8_t>, DecodeError> bytes() {
    auto span = counted();
    if (!span) return std::unexpected(span.error());
    return std::vector<std::uint8_t>(span->begin(), span->end());
  }
  template <std::size_t N>
  std::expected<std::array<std::uint8_t, N>, DecodeError> fixed() {
    if (!has(N)) return bad(DecodeErrorKind::Truncated);
    std::array<std::uint8_t, N> a;
    std::memcpy(a.data(), p_ + pos_, N);
    pos_ += N;
    return a;
  }

 private:
  // Written as a subtraction, since pos_ never exceeds n_, so a huge k such as a 32-bit count off
  // the wire cannot overflow a sum.
  bool has(std::size_t k) const { return n_ - pos_ >= k; }
  // A u32 length, then that many bytes.
  std::expected<std::span<const std::uint8_t>, DecodeError> counted() {
    auto len = u32();
    if (!len) return std::unexpected(len.error());
    // The count is checked against the bytes left before the span is formed, so a count larger
    // than the frame gives Truncated.
    if (!has(*len)) return bad(DecodeErrorKind::Truncated);
    std::span<const std::uint8_t> s(p_ + pos_, *len);
    pos_ += *len;
    return s;
  }

  const std::uint8_t* p_;
  std::size_t n_;
  std::size_t pos_ = 0;
};

// Evaluates expr, returns its DecodeError as the enclosing function's Fault on failure, and
// otherwise binds var to the value. It only works inside functions returning Fault.
#define BW_FIELD(var, expr)                     \
  auto var##_field = (expr);                    \
  if (!var##_field) return var##_field.error(); \
  auto var = std::move(*var##_field)

using Fault = std::optional<DecodeError>;

// Builds the decoded alternative in place in the caller's message.
template <class T>
Fault set(PeerMessage& out, T&& value) {
  // Constructs the alternative in the caller's variant, and nullopt tells the caller there was no
  // fault.
  out.template emplace<std::decay_t<T>>(std::forward<T>(value));
  return std::nullopt;
}

// Reads the payload of `kind` into `out`; the fault, if any.
Fault read_payload(std::uint8_t kind, Reader& r, PeerMessage& out) {
  // Each case number is the kind byte, and each case reads its fields in the order put writes
  // them. Any read failure returns at once, leaving out without the new alternative.
  switch (kind) {
    case 1: {
      BW_FIELD(dx, r.f64());
      BW_FIELD(dy, r.f64());
      return set(out, msg::MouseMove{dx, dy});
    }
    case 2: {
      BW_FIELD(button, r.u8());
      // A button above 4 is rejected before the pressed byte is read.
      if (button > 4) return DecodeError{DecodeErrorKind::UnknownButton, button};
      BW_FIELD(pressed, r.boolean());
      return set(out, msg::MouseButton{static_cast<MouseButtonKind>(button), pressed});
    }
    case 3: {
      BW_FIELD(dx, r.f64());
      BW_FIELD(dy, r.f64());
      return set(out, msg::MouseWheel{dx, dy});
    }
    case 4: {
      BW_FIELD(code, r.u32());
      BW_FIELD(pressed, r.boolean());
      BW_FIELD(modifiers, r.u8());
      return set(out, msg::Key{code, pressed, modifiers});
    }
    case 5: {
      BW_FIELD(text, r.text());
      return set(out, msg::ClipboardText{std::move(text)});
    }
    case 6: {
      BW_FIELD(x, r.f64());
      BW_FIELD(y, r.f64());
      return set(out, msg::FocusEnter{x, y});
    }
    case 7: {
      BW_FIELD(digest, r.fixed<32>());
      return set(out, msg::Auth{digest});
    }
    case 8: {
      BW_FIELD(nonce, r.fixed<8>());
      return set(out, msg::PairHello{nonce});
    }
    // These kinds read no fields, so any extra payload byte fails afterwards as LengthMismatch in
    // decode_body.
    case 9: return set(out, msg::PairConfirm{});
    case 10: return set(out, msg::AuthOk{});
    case 11: {
      BW_FIELD(reason, r.u8());
      return set(out, msg::AuthReject{reason});
    }
    case 12: return set(out, msg::Ping{});
    case 13: return set(out, msg::Pong{});
    case 14: return set(out, msg::Probe{});
    case 15: return set(out, msg::ProbeAck{});
    case 16: {
      BW_FIELD(res_w, r.u32());
      BW_FIELD(res_h, r.u32());
      BW_FIELD(os, r.u8());
      return set(out, msg::PairInfo{res_w, res_h, os});
    }
    case 17: {
      BW_FIELD(id, r.u32());
      BW_FIELD(name, r.text());
      BW_FIELD(size, r.u64());
      return set(out, msg::FileStart{id, std::move(name), size});
    }
    case 18: {
      BW_FIELD(id, r.u32());
      BW_FIELD(data, r.bytes());
      return set(out, msg::FileChunk{id, std::move(data)});
    }
    case 19: {
      BW_FIELD(id, r.u32());
      BW_FIELD(digest, r.fixed<32>());
      return set(out, msg::FileEnd{id, digest});
    }
    case 20: {
      BW_FIELD(count, r.u32());
      return set(out, msg::FileBatch{count});
    }
    case 21: {
      BW_FIELD(action, r.u8());
      return set(out, msg::ScreenCtl{action});
    }
    case 22: {
      BW_FIELD(seq, r.u32());
      BW_FIELD(w, r.u32());
      BW_FIELD(h, r.u32());
      BW_FIELD(flags, r.u8());
      BW_FIELD(len, r.u32());
      return set(out, msg::FrameStart{seq, w, h, flags, len});
    }
    case 23: {
      BW_FIELD(seq, r.u32());
      BW_FIELD(data, r.bytes());
      return set(out, msg::FrameChunk{seq, std::move(data)});
    }
    case 24: {
      BW_FIELD(seq, r.u32());
      return set(out, msg::FrameEnd{seq});
    }
    case 25: {
      BW_FIELD(id, r.u32());
      BW_FIELD(size, r.u64());
      return set(out, msg::ImageStart{id, size});
    }
    case 26: {
      BW_FIELD(id, r.u32());
      BW_FIELD(data, r.bytes());
      return set(out, msg::ImageChunk{id, std::move(data)});
    }
    case 27: {
      BW_FIELD(id, r.u32());
      BW_FIELD(digest, r.fixed<32>());
      return set(out, msg::ImageEnd{id, digest});
    }
    case 28: {
      BW_FIELD(name, r.text());
      BW_FIELD(id, r.text());
      return set(out, msg::PairRequest{std::move(name), std::move(id)});
    }
    case 29: {
      BW_FIELD(verdict, r.u8());
      BW_FIELD(name, r.text());
      return set(out, msg::PairDecision{verdict, std::move(name)});
    }
    default:
      return DecodeError{DecodeErrorKind::UnknownKind, kind};
  }
}

#undef BW_FIELD

// One whole frame body (kind byte and payload, N bytes) into `out`.
Fault decode_body(const std::uint8_t* body, std::size_t n, PeerMessage& out) {
  // A header announcing 0 bytes has no kind byte, which is reported as Truncated.
  if (n == 0) return DecodeError{DecodeErrorKind::Truncated};
  const std::uint8_t kind = body[0];
  // Kind 0 and kinds above 29 are rejected before the payload is read.
  if (kind == 0 || kind > 29) return DecodeError{DecodeErrorKind::UnknownKind, kind};
  Reader r(body + 1, n - 1);
  if (Fault f = read_payload(kind, r, out)) return f;
  // Example: a Ping frame with N = 2 reads no field, leaves one byte, and fails here.
  if (!r.done()) return DecodeError{DecodeErrorKind::LengthMismatch};
  return std::nullopt;
}

}  // namespace

// Three outcomes: an empty optional when the frame is not yet whole (the buffer is left
// untouched), a message, or an error. Oversized is judged from the header alone, so a too-large
// frame fails before its body is waited for, and the buffer is not consumed then.
std::expected<std::optional<PeerMessage>, FrameError> decode_frame(FrameBuffer& buffer, std::uint32_t max_payload) {
  // One result object, decoded into in place: messages are not moved around.
  std::expected<std::optional<PeerMessage>, FrameError> result;
  const auto in = buffer.bytes();
  // The default-constructed result already holds an empty optional, meaning more bytes are needed.
  if (in.size() < 4) return result;
  // Example: header bytes 10 27 00 00 give N = 10000.
  const std::uint32_t n = std::uint32_t{in[0]} | std::uint32_t{in[1]} << 8 | std::uint32_t{in[2]} << 16 |
                          std::uint32_t{in[3]} << 24;
  if (n > max_payload) {
    result = std::unexpected(FrameError{FrameErrorKind::Oversized, n, {}, max_payload});
    return result;
  }
  // in.size() is at least 4 here, so the subtraction cannot wrap, as n + 4 could.
  if (in.size() - 4 < n) return result;
  // The frame is consumed whatever its content. Decoding reads straight from
  // the buffer's storage, which consume() does not move.
  PeerMessage& out = result->emplace();
  const Fault fault = decode_body(in.data() + 4, n, out);
  buffer.consume(4 + std::size_t{n});
  // A protocol error announces 0 and keeps the decode detail for its message. The frame is already
  // consumed, so a later decode starts at the next frame.
  if (fault) result = std::unexpected(FrameError{FrameErrorKind::Protocol, 0, *fault});
  return result;
}

std::string fmt_decode_error(const DecodeError& error) {
  switch (error.kind) {
    case DecodeErrorKind::Truncated: return "frame truncated";
    case DecodeErrorKind::LengthMismatch: return "frame length mismatch";
    case DecodeErrorKind::UnknownKind: {
      char hex[8];
      // "0x", two hex digits and the terminator fit in 8; example: kind 30 prints 0x1e.
      std::snprintf(hex, sizeof hex, "0x%02x", unsigned{error.byte});
      return std::string("unknown event kind ") + hex;
    }
    case DecodeErrorKind::UnknownButton: return "unknown mouse button " + std::to_string(error.byte);
    case DecodeErrorKind::InvalidBool: return "invalid bool byte " + std::to_string(error.byte);
    case DecodeErrorKind::InvalidUtf8: return "clipboard text is not valid UTF-8";
  }
  // Reached only for a kind value outside the listed cases.
  return "frame truncated";
}

std::string fmt_frame_error(const FrameError& error) {
  if (error.kind == FrameErrorKind::Oversized) {
    // Example: a header of 70000 against a limit of 65536 reads "frame payload 70000 exceeds max
    // 65536".
    return "frame payload " + std::to_string(error.announced) + " exceeds max " + std::to_string(error.limit);
  }
  return "protocol error: " + fmt_decode_error(error.decode);
}

// Every frame error, oversized or protocol, becomes InvalidData carrying that same text.
Error frame_error_to_io(const FrameError& error) { return Error{ErrorKind::InvalidData, fmt_frame_error(error)}; }

}  // namespace bw
