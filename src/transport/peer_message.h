// The peer message set: the 29 kinds two engines exchange, one per
// length-prefixed frame. The same type is the in-process form of input: the
// capture callback produces input messages and the injector consumes them.
//
// Plain data; any thread. The wire layout of each kind is in docs/protocol.md.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "foundation/error.h"
#include "foundation/sha256.h"

namespace bw {

// os_wire_byte sends these values plus one, so renumbering them changes the PairInfo os byte on
// the wire.
enum class OsKind : std::uint8_t { Windows = 0, Macos = 1, Linux = 2 };

enum class MouseButtonKind : std::uint8_t { Left = 0, Right = 1, Middle = 2, Back = 3, Forward = 4 };

// Modifier bits of Key.modifiers.
inline constexpr std::uint8_t MOD_SHIFT = 1;
// The bits combine with OR: Shift with Control is 3, and all four together are 15.
inline constexpr std::uint8_t MOD_CONTROL = 2;
inline constexpr std::uint8_t MOD_ALT = 4;
inline constexpr std::uint8_t MOD_COMMAND = 8;

using Nonce = std::array<std::uint8_t, 8>;

namespace msg {
struct MouseMove { double dx = 0, dy = 0; bool operator==(const MouseMove&) const = default; };
struct MouseButton { MouseButtonKind button = MouseButtonKind::Left; bool pressed = false; bool operator==(const MouseButton&) const = default; };
struct MouseWheel { double dx = 0, dy = 0; bool operator==(const MouseWheel&) const = default; };
// modifiers holds MOD_* bits.
struct Key { std::uint32_t code = 0; bool pressed = false; std::uint8_t modifiers = 0; bool operator==(const Key&) const = default; };
struct ClipboardText { std::string text; bool operator==(const ClipboardText&) const = default; };
struct FocusEnter { double x = 0, y = 0; bool operator==(const FocusEnter&) const = default; };
struct Auth { Digest digest{}; bool operator==(const Auth&) const = default; };
// The nonce is filled by nonce_bytes in the pairing hello.
struct PairHello { Nonce nonce{}; bool operator==(const PairHello&) const = default; };
// Kinds with no fields carry only their kind byte, and any two of the same kind compare equal.
struct PairConfirm { bool operator==(const PairConfirm&) const = default; };
struct AuthOk { bool operator==(const AuthOk&) const = default; };
struct AuthReject { std::uint8_t reason = 0; bool operator==(const AuthReject&) const = default; };
struct Ping { bool operator==(const Ping&) const = default; };
struct Pong { bool operator==(const Pong&) const = default; };
struct Probe { bool operator==(const Probe&) const = default; };
struct ProbeAck { bool operator==(const ProbeAck&) const = default; };
// os is the wire byte: 0 when unknown, 1..3 from os_wire_byte.
struct PairInfo { std::uint32_t res_w = 0, res_h = 0; std::uint8_t os = 0; bool operator==(const PairInfo&) const = default; };
struct FileStart { std::uint32_t id = 0; std::string name; std::uint64_t size = 0; bool operator==(const FileStart&) const = default; };
// FileChunk, FrameChunk and ImageChunk are the kinds that chunk_frame splits into a head and
// borrowed data.
struct FileChunk { std::uint32_t id = 0; std::vector<std::uint8_t> data; bool operator==(const FileChunk&) const = default; };
struct FileEnd { std::uint32_t id = 0; Digest digest{}; bool operator==(const FileEnd&) const = default; };
struct FileBatch { std::uint32_t count = 0; bool operator==(const FileBatch&) const = default; };
struct ScreenCtl { std::uint8_t action = 0; bool operator==(const ScreenCtl&) const = default; };
struct FrameStart { std::uint32_t seq = 0, w = 0, h = 0; std::uint8_t flags = 0; std::uint32_t len = 0; bool operator==(const FrameStart&) const = default; };
struct FrameChunk { std::uint32_t seq = 0; std::vector<std::uint8_t> data; bool operator==(const FrameChunk&) const = default; };
struct FrameEnd { std::uint32_t seq = 0; bool operator==(const FrameEnd&) const = default; };
struct ImageStart { std::uint32_t id = 0; std::uint64_t size = 0; bool operator==(const ImageStart&) const = default; };
struct ImageChunk { std::uint32_t id = 0; std::vector<std::uint8_t> data; bool operator==(const ImageChunk&) const = default; };
struct ImageEnd { std::uint32_t id = 0; Digest digest{}; bool operator==(const ImageEnd&) const = default; };
struct PairRequest { std::string name; std::string id; bool operator==(const PairRequest&) const = default; };
struct PairDecision { std::uint8_t verdict = 0; std::string name; bool operator==(const PairDecision&) const = default; };
}  // namespace msg

// Variant index k is wire kind k + 1.
using PeerMessage = std::variant<
    msg::MouseMove, msg::MouseButton, msg::MouseWheel, msg::Key, msg::ClipboardText, msg::FocusEnter,
    msg::Auth, msg::PairHello, msg::PairConfirm, msg::AuthOk, msg::AuthReject, msg::Ping, msg::Pong,
    msg::Probe, msg::ProbeAck, msg::PairInfo, msg::FileStart, msg::FileChunk, msg::FileEnd, msg::FileBatch,
    msg::ScreenCtl, msg::FrameStart, msg::FrameChunk, msg::FrameEnd, msg::ImageStart, msg::ImageChunk,
    msg::ImageEnd, msg::PairRequest, msg::PairDecision>;

// The kind byte follows the variant order, so MouseMove is 1 and PairDecision is 29. Appending a
// kind keeps the earlier bytes, but inserting or reordering renumbers every later kind on the
// wire.
static_assert(std::variant_size_v<PeerMessage> == 29);

// The wire kind byte (1..29) of a message.
inline std::uint8_t message_kind(const PeerMessage& m) { return static_cast<std::uint8_t>(m.index() + 1); }

// True when `m` holds the alternative T.
template <class T>
bool is(const PeerMessage& m) {
  // Checks only which alternative is held, not its contents.
  return std::holds_alternative<T>(m);
}

}  // namespace bw
