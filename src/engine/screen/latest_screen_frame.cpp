/*
 * Keeps the newest decoded frame and its prepared screen_frame reply text in LATEST_SCREEN_FRAME,
 * tied to a numbered frame session. open_frame_session starts a session, store_latest_frame
 * accepts frames only for that number, and close_frame_session or clear_latest_frame end it.
 * Readers copy the frame, its session or a shared reference to the reply under the same mutex.
 * Whatever leaves the cell moves into a Gone value that is destroyed after the mutex is released.
 */
#include "engine/screen/latest_screen_frame.h"

#include <array>
#include <cstring>
#include <utility>

namespace bw {

namespace {

// What a holder takes out of the cell, freed after the lock is released.
struct Gone {
  std::optional<ScreenFrame> frame;
  std::shared_ptr<const std::string> reply;
};

// Call with the mutex held; frame and reply are emptied together, so the reply is null exactly
// when no frame is held.
Gone empty_locked() {
  return Gone{std::exchange(LATEST_SCREEN_FRAME.frame, std::nullopt), std::exchange(LATEST_SCREEN_FRAME.reply, nullptr)};
}

}  // namespace

void clear_latest_frame() {
  Gone gone;
  {
    std::lock_guard lock(LATEST_SCREEN_FRAME.mutex);
    gone = empty_locked();
    LATEST_SCREEN_FRAME.session = 0;
  }
}

std::uint64_t open_frame_session() {
  Gone gone;
  // Here gone is declared before the lock_guard, so it is destroyed after it and the old frame is
  // still freed outside the mutex.
  std::lock_guard lock(LATEST_SCREEN_FRAME.mutex);
  gone = empty_locked();
  // Pre-increment makes the first session 1 and each later call a new number, which leaves 0 to
  // mean that none is open.
  LATEST_SCREEN_FRAME.session = ++LATEST_SCREEN_FRAME.sessions_opened;
  return LATEST_SCREEN_FRAME.session;
}

void close_frame_session(std::uint64_t session) {
  Gone gone;
  {
    std::lock_guard lock(LATEST_SCREEN_FRAME.mutex);
    // A zero or stale number leaves the newer session and its frame untouched.
    if (session == 0 || LATEST_SCREEN_FRAME.session != session) return;
    gone = empty_locked();
    LATEST_SCREEN_FRAME.session = 0;
  }
}

bool store_latest_frame(ScreenFrame frame, std::uint64_t session) {
  // The reply is built before locking, even for a frame that is then dropped, so readers never
  // wait on a whole frame's Base64.
  auto reply = std::make_shared<const std::string>(screen_frame_reply(frame, session));
  Gone old;
  {
    std::lock_guard lock(LATEST_SCREEN_FRAME.mutex);
    if (session == 0 || LATEST_SCREEN_FRAME.session != session) return false;
    old.frame = std::exchange(LATEST_SCREEN_FRAME.frame, std::move(frame));
    old.reply = std::exchange(LATEST_SCREEN_FRAME.reply, std::move(reply));
  }
  return true;
}

std::optional<ScreenFrame> latest_frame_snapshot() {
  std::lock_guard lock(LATEST_SCREEN_FRAME.mutex);
  return LATEST_SCREEN_FRAME.frame;
}

std::uint64_t latest_frame_session() {
  std::lock_guard lock(LATEST_SCREEN_FRAME.mutex);
  // Gives 0 while no frame is held, even when a session is open.
  return LATEST_SCREEN_FRAME.frame ? LATEST_SCREEN_FRAME.session : 0;
}

std::shared_ptr<const std::string> latest_frame_reply() {
  std::lock_guard lock(LATEST_SCREEN_FRAME.mutex);
  // Copying the shared_ptr keeps the text alive for the caller after a newer frame replaces it.
  return LATEST_SCREEN_FRAME.reply;
}

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The two characters of every 12 bits, the first in the low byte (stored as
// a little-endian word they lie in order, as on every target).
constexpr std::array<std::uint16_t, 4096> kPairs = [] {
  // Index v is a 12-bit group: its high six bits pick the first character (low byte) and its low
  // six bits the second; v = 0x041 gives 'B', 'B'.
  std::array<std::uint16_t, 4096> t{};
  for (std::size_t v = 0; v < t.size(); ++v) {
    t[v] = static_cast<std::uint16_t>(static_cast<unsigned char>(kAlphabet[v >> 6]) |
                                      static_cast<unsigned char>(kAlphabet[v & 63]) << 8);
  }
  return t;
}();

// Writes the Base64 of the bytes at `out`, which has room for all of it.
// A frame's reply is megabytes: six bytes at a time go out as eight
// characters, two table lookups of twelve bits per three bytes.
void encode_base64_at(char* out, const std::uint8_t* bytes, std::size_t size) {
  std::size_t o = 0;
  std::size_t i = 0;
  // Each pass reads eight bytes but consumes six, so it stops while eight still remain. For size
  // 10, bytes 0..5 are coded here, 6..8 in the next loop and byte 9 as a padded tail: 8 + 4 + 4 =
  // 16 characters.
  for (; i + 8 <= size; i += 6, o += 8) {
    std::uint64_t x;
    std::memcpy(&x, bytes + i, 8);
    x = __builtin_bswap64(x);  // byte i on top
    const std::uint64_t chars = std::uint64_t{kPairs[(x >> 52) & 0xFFF]} | std::uint64_t{kPairs[(x >> 40) & 0xFFF]} << 16 |
                                std::uint64_t{kPairs[(x >> 28) & 0xFFF]} << 32 |
                                std::uint64_t{kPairs[(x >> 16) & 0xFFF]} << 48;
    std::memcpy(out + o, &chars, 8);
  }
  for (; i + 3 <= size; i += 3) {
    const std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    out[o++] = kAlphabet[(v >> 18) & 63];
    out[o++] = kAlphabet[(v >> 12) & 63];
    out[o++] = kAlphabet[(v >> 6) & 63];
    out[o++] = kAlphabet[v & 63];
  }
  if (const std::size_t rest = size - i; rest > 0) {
    const std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (rest == 2 ? std::uint32_t{bytes[i + 1]} << 8 : 0u);
    out[o++] = kAlphabet[(v >> 18) & 63];
    out[o++] = kAlphabet[(v >> 12) & 63];
    out[o++] = rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out[o++] = '=';
  }
}

// Rounds up to whole groups of three: 4 bytes give (4 + 2) / 3 * 4 = 8 characters, and 0 bytes
// give 0.
std::size_t base64_size(std::size_t size) { return (size + 2) / 3 * 4; }

}  // namespace

std::string base64_encode(const std::uint8_t* bytes, std::size_t size) {
  std::string out(base64_size(size), '\0');
  encode_base64_at(out.data(), bytes, size);
  return out;
}

std::string screen_frame_reply(const ScreenFrame& frame, std::uint64_t session) {
  const std::string head = "{\"w\":" + std::to_string(frame.w) + ",\"h\":" + std::to_string(frame.h) +
                           ",\"seq\":" + std::to_string(frame.seq) + ",\"session\":" + std::to_string(session) +
                           ",\"b64\":\"";
  const std::size_t b64 = base64_size(frame.rgba.size());
  std::string out(head.size() + b64 + 2, '\0');
  head.copy(out.data(), head.size());
  encode_base64_at(out.data() + head.size(), frame.rgba.data(), frame.rgba.size());
  out[out.size() - 2] = '"';
  out[out.size() - 1] = '}';
  return out;
}

}  // namespace bw
