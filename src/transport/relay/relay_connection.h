// The relay client: one authenticated session with the relay service, over
// which this computer exchanges signals and binary messages with the one
// device its relay access token names.
//
// relay_connect opens the websocket on a connect thread of its own, sends the
// auth message, waits for the welcome and then starts the session's io
// thread, the only user of the websocket from then on. The io thread sends
// what callers queue (data, signals, close), pings the relay, and turns what
// the relay sends into RelayEvents (docs/architecture.md, "Relay client").
//
// Ownership and threads: relay_connect gives a shared RelayConnection; any
// number of threads may queue on it and receive from it at once (the
// outbound queue, its byte counter and the inbound queue have locks or are
// atomic). When the last reference goes away the io thread ends and drops
// the websocket. After connecting, failures never come back from a call:
// they arrive as a final Replaced or Closed event, after which receivers get
// the remaining events and then Closed "relay io thread ended", and senders
// get "relay connection is gone".
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/error.h"
#include "foundation/json.h"
#include "transport/relay/relay_control.h"
#include "transport/relay/relay_event.h"
#include "transport/relay/relay_outbound_queue.h"

namespace bw {

// Waits and limits; the defaults are the product's values, tests shorten
// them and hand in their own trust anchors.
struct RelayOptions {
  std::chrono::milliseconds connect_timeout{12'000};  // websocket open
  std::chrono::milliseconds welcome_timeout{12'000};  // after the auth message
  std::chrono::milliseconds ping_interval{30'000};
  std::chrono::milliseconds read_wait{10};  // longest wait of the io thread for input
  // A send the relay does not take within this time ends the session.
  std::chrono::milliseconds send_timeout{15'000};
  // Events waiting for a receiver are counted by the memory they hold (the
  // capacity of their bytes, the parsed tree of a signal, and a fixed cost
  // per event). Once they hold `inbound_high_water` the io thread stops
  // reading from the relay, so TCP flow control slows the sender, and it
  // reads again once receivers have brought them down to
  // `inbound_low_water`. Queued events thus stay below the high-water mark
  // plus one message; `inbound_limit_bytes` is only a last guard past which
  // the session ends with a Closed event that names the overflow.
  std::size_t inbound_high_water = 8u << 20;
  std::size_t inbound_low_water = 4u << 20;
  std::size_t inbound_limit_bytes = 64u << 20;
  // The largest message accepted from the relay (a longer one is a read
  // failure), and the longest text message read at all (a longer one is
  // dropped unread with one log line).
  std::size_t max_message_bytes = 8u << 20;
  std::size_t max_text_bytes = RELAY_TEXT_MAX_BYTES;
  // PEM certificates a wss relay's chain must lead to; empty means the
  // built-in public roots. Only tests set it.
  std::string trust_anchors_pem;
};

// How often a wait of relay_connect looks at its stop flag.
inline constexpr std::chrono::milliseconds RELAY_STOP_POLL{50};
inline constexpr std::string_view RELAY_CONNECT_STOPPED = "relay connect stopped";

class RelayConnection {
 public:
  struct Shared;  // the queues and flags shared with the io thread

  RelayConnection(RelayWelcome welcome, std::shared_ptr<Shared> shared);
  ~RelayConnection();  // ends the io thread (it notices within read_wait)
  RelayConnection(const RelayConnection&) = delete;
  RelayConnection& operator=(const RelayConnection&) = delete;

  // From the welcome; empty when the relay left them out.
  const std::string& device_id() const { return welcome_.device_id; }
  const std::string& peer_device_id() const { return welcome_.peer_device_id; }
  const std::string& observed_endpoint() const { return welcome_.observed_endpoint; }

  // True until the io thread ends.
  bool alive() const;
  // Bytes of Data items queued and not yet taken by the io thread.
  std::uint64_t queued_bytes() const;
  // The byte budget of the outbound queue now: what the link drains in
  // RELAY_WAIT_AHEAD, measured by the io thread (RelaySendBudget).
  std::uint64_t outbound_byte_limit() const;
  // Memory held by received events no receiver has taken yet (see
  // RelayOptions), and the most it has held at once.
  std::size_t inbound_held_bytes() const;
  std::size_t inbound_held_peak() const;

  Shared& shared() const { return *shared_; }

 private:
  RelayWelcome welcome_;
  std::shared_ptr<Shared> shared_;
};

// Opens the websocket to `url` (ws or wss), authenticates with `token` and
// waits for the welcome. Errors (nothing is retried):
// - "websocket connect to <url> timed out" (TimedOut) when the websocket is
//   not open within connect_timeout; the connect thread ends on its own;
// - the websocket or TLS library's text when opening fails (a certificate
//   that does not verify or names another host included);
// - "relay gave no welcome within 12s" (TimedOut);
// - "relay closed the connection during auth" (UnexpectedEnd);
// - "relay refused the connection: <code>" (PermissionDenied), the code
//   being "error" when the relay gave none;
// - the JSON parser's message (InvalidData) for a text that is not JSON;
// - a send or read failure's own error;
// - RELAY_CONNECT_STOPPED (Other) once `stop` (when given) is raised: every
//   wait here looks at it at least every RELAY_STOP_POLL.
Result<std::shared_ptr<RelayConnection>> relay_connect(std::string_view url, std::string_view token,
                                                       const RelayOptions& options = {},
                                                       const std::atomic<bool>* stop = nullptr);

// Queues one binary message without waiting. WouldBlock "relay outbound
// queue full" when the byte budget or the item queue is full; BrokenPipe
// "relay connection is gone" once the io thread has ended. On failure the
// byte counter is as before.
Status relay_try_send_data(const RelayConnection& connection, std::span<const std::uint8_t> bytes);
// The same without a copy: on success the message's buffer is taken from
// `bytes` (left empty); on failure `bytes` is unchanged, ready to be offered
// again.
Status relay_try_send_owned_data(const RelayConnection& connection, std::vector<std::uint8_t>& bytes);
// A buffer that an already sent message left behind, to build the next one
// in without a fresh allocation; its size and contents are left over (the
// caller resizes it). Empty when none is spare.
std::vector<std::uint8_t> relay_spare_buffer(const RelayConnection& connection);

// Waits until a message of `len` bytes would fit in the outbound queue, at
// most `limit` (see RelayOutboundQueue::wait_for_room): a sender whose data
// was refused as "queue full" offers it again as soon as there is room.
bool relay_wait_for_room(const RelayConnection& connection, std::size_t len, std::chrono::milliseconds limit);

// Bytes that each stage holding our data on its way to the relay may hold
// now (RelaySendBudget): what the link drains in RELAY_WAIT_AHEAD, from
// RELAY_BUDGET_MIN_BYTES up to RELAY_OUTBOUND_BYTE_LIMIT. A sender bounds
// its own buffers by it (the relay pump, its local connection).
std::size_t relay_send_budget(const RelayConnection& connection);

// Queues one signal for the peer, with the same non-blocking failures.
Status relay_try_send_signal(const RelayConnection& connection, JsonValue payload);

// The next event, waiting at most `timeout`; none when it passes without one.
// Closed "relay io thread ended" once the io thread is gone and every event
// has been taken.
std::optional<RelayEvent> relay_recv_event(const RelayConnection& connection, std::chrono::milliseconds timeout);

// Hands back the buffer of a Data event the caller has finished with; the io
// thread reads a later message into it instead of allocating. Optional.
void relay_return_buffer(const RelayConnection& connection, std::vector<std::uint8_t> bytes);

// Asks the io thread to end (it drops the websocket); a full queue or an
// ended io thread is ignored.
void relay_close(const RelayConnection& connection);

}  // namespace bw
