// The relay's websocket, over plain TCP (ws) or TLS (wss), for one thread at
// a time: opened on the connect thread, used for the welcome by the caller of
// relay_connect, then owned by the connection's io thread. Nothing here is
// shared except the Waker, which any thread may use.
//
// Design: each websocket has its own event loop (an asio io_context) that
// runs only inside the calls below, on the calling thread, for as long as the
// call may wait. A read is always pending once the first read() is made, so
// a ping from the relay is answered with a pong whenever the loop runs, and a
// read that finds nothing within its wait returns "nothing yet" without
// disturbing the stream. Writes wait for their completion (or their
// deadline) the same way. Boost.Beast and OpenSSL stay inside the .cpp.
//
// TLS: the server's chain is checked against the given trust anchors (the
// built-in set unless a caller hands in others) and its name against the
// URL's host (DNS name or IP address). There is no switch to turn that off.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/error.h"
#include "transport/relay/relay_send_budget.h"
#include "transport/relay/relay_url.h"

namespace bw {

// The relay socket keeps at most about this many bytes of our messages
// unsent (where the system can bound it), so that a message written behind
// a file's records waits for little more than this on a slow link; the io
// thread lowers it to what the link drains in the send budget's time
// (limit_unsent, relay_socket_unsent_limit), down to
// RELAY_SOCKET_UNSENT_MIN_BYTES: the io thread refills the socket within
// microseconds once it holds less than half of that, and the last half takes
// a 1 MB/s link four milliseconds to drain.
inline constexpr std::size_t RELAY_SOCKET_UNSENT_BYTES = 128 * 1024;
inline constexpr std::size_t RELAY_SOCKET_UNSENT_MIN_BYTES = 8 * 1024;

// The relay socket's unsent limit at a send budget of `budget` bytes: the
// budget less one message, since a message goes into the socket whole as
// long as it holds less than the limit.
constexpr std::size_t relay_socket_unsent_limit(std::size_t budget) {
  return std::clamp(budget > RELAY_BUDGET_MIN_BYTES ? budget - RELAY_BUDGET_MIN_BYTES : 0,
                    RELAY_SOCKET_UNSENT_MIN_BYTES, RELAY_SOCKET_UNSENT_BYTES);
}

// Messages the websocket reads ahead of read() at most: it reads on as they
// arrive, also while a send waits, and a failed write ends all reading.
inline constexpr std::size_t RELAY_READ_AHEAD_MESSAGES = 64;

struct RelayRead {
  enum class Kind {
    Nothing,  // the wait passed (or a waker fired) with no message
    Text,
    TextTooLong,  // a text message longer than the text limit, dropped unread: `size`
    Binary,
    Closed,  // a close message, or the websocket reporting the connection closed
    Failed,  // any other failure: `error`
  };
  Kind kind = Kind::Nothing;
  std::string data;                 // Text
  std::vector<std::uint8_t> bytes;  // Binary
  std::size_t size = 0;             // TextTooLong
  Error error;                      // Failed
};

class RelayWebsocket {
 public:
  // Wakes a read that is waiting, from any thread; harmless once the
  // websocket has gone.
  class Waker {
   public:
    virtual ~Waker() = default;
    virtual void wake() = 0;
  };

  virtual ~RelayWebsocket() = default;

  // TCP connect (each resolved address in turn), TLS handshake for wss, and
  // the websocket opening handshake, all before `deadline`; past it, fails
  // with TimedOut. `trust_anchors_pem` empty means the built-in set.
  // `max_message_bytes` bounds one received message (a longer one is a
  // read failure); a text message longer than `max_text_bytes` is not copied
  // out of the read buffer but reported as TextTooLong.
  static Result<std::unique_ptr<RelayWebsocket>> open(const RelayUrl& url, std::string_view trust_anchors_pem,
                                                      std::size_t max_message_bytes, std::size_t max_text_bytes,
                                                      std::chrono::steady_clock::time_point deadline);

  // Sends one message, waiting until it is written or `deadline` has passed
  // (TimedOut; the websocket is unusable after any failure).
  virtual Status send_text(std::string_view text, std::chrono::steady_clock::time_point deadline) = 0;
  virtual Status send_binary(std::span<const std::uint8_t> bytes, std::chrono::steady_clock::time_point deadline) = 0;

  // The next message, waiting at most `wait` (less when woken); a message
  // that has already arrived is given even when `wait` is zero. After Closed
  // or Failed every later call gives the same outcome again. Messages are
  // read as they arrive, whenever the websocket's loop runs (also during a
  // send), up to RELAY_READ_AHEAD_MESSAGES of them ahead of this call, so
  // what the relay said before a reset that failed a send is still given.
  virtual RelayRead read(std::chrono::steady_clock::duration wait) = 0;

  virtual std::shared_ptr<Waker> waker() = 0;

  // Keeps at most about `bytes` of our messages unsent in the socket
  // (TCP_NOTSENT_LOWAT; RELAY_SOCKET_UNSENT_BYTES when opened). Ignored where
  // the system refuses.
  virtual void limit_unsent(std::size_t bytes) = 0;

  // A used buffer for the bytes of the next binary message, so that the read
  // needs no fresh allocation; ignored while one is already held.
  virtual void offer_buffer(std::vector<std::uint8_t> buffer) = 0;
  virtual bool holds_buffer() const = 0;

  // Frees what the TLS library keeps for the calling thread (its error
  // queue). Threads that used a websocket call it just before they signal
  // that they are done, so nothing of theirs is left when the process ends
  // right after; a later use on the thread simply starts afresh.
  static void release_thread_state();
};

}  // namespace bw
