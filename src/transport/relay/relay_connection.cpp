#include "transport/relay/relay_connection.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>

#include "foundation/channel.h"
#include "foundation/engine_log.h"
#include "foundation/system_calls.h"
#include "foundation/text.h"
#include "transport/relay/relay_send_budget.h"
#include "transport/relay/relay_url.h"
#include "transport/relay/relay_websocket.h"

namespace bw {

using Clock = std::chrono::steady_clock;

// What an event costs beyond the heap blocks it owns: its place in the
// queue, so that a flood of small events is bounded too.
constexpr std::size_t EVENT_FIXED_COST = sizeof(std::pair<RelayEvent, std::size_t>) + 16;

// The connect thread gives up this long after the caller has, so the caller
// always reports its own time-out and the thread still ends soon after.
constexpr std::chrono::seconds CONNECT_THREAD_GRACE{1};

// Messages taken in between two sent items at most.
constexpr int ARRIVED_PER_PASS = 64;

struct RelayConnection::Shared {
  std::shared_ptr<RelayWebsocket::Waker> waker;
  RelayOutboundQueue outbound{[this] { waker->wake(); }};
  // What each stage may hold of our data at the link's drain rate; measured
  // by the io thread.
  RelaySendBudget budget{RELAY_OUTBOUND_BYTE_LIMIT};

  std::atomic<bool> alive{true};

  // Inbound side.
  std::mutex in_mu;
  std::condition_variable in_cv;
  std::deque<std::pair<RelayEvent, std::size_t>> inbound;  // event, its cost
  std::size_t inbound_bytes = 0;
  std::size_t inbound_peak = 0;
  bool io_ended = false;
  // The io thread has stopped reading until receivers bring inbound_bytes
  // down to low_water; the receiver that does so clears it and wakes the io
  // thread through `drained`.
  bool reading_paused = false;
  std::size_t low_water = 0;
  std::condition_variable drained;
  // Buffers of Data events that receivers have finished with, for the io
  // thread to read the next messages into.
  std::vector<std::vector<std::uint8_t>> spare;
};

namespace {

// The memory an event holds while it waits for a receiver.
std::size_t event_cost(const RelayEvent& event) {
  std::size_t cost = EVENT_FIXED_COST + event.bytes.capacity() + event.text.capacity();
  if (event.kind == RelayEvent::Kind::Signal) cost += relay_json_held_bytes(event.payload) - sizeof(JsonValue);
  return cost;
}

// Short enough for one log line, cut on a UTF-8 boundary.
std::string shown(std::string_view text) {
  constexpr std::size_t limit = 128;
  if (text.size() <= limit) return utf8_lossy(text);
  return utf8_lossy(text.substr(0, limit)) + "...";
}

void log_dropped_text(std::size_t size, std::size_t limit) {
  elog_append("relay: dropped a text message of " + std::to_string(size) + " bytes unread (more than " +
              std::to_string(limit) + ")");
}

class IoThread {
 public:
  IoThread(std::unique_ptr<RelayWebsocket> ws, std::shared_ptr<RelayConnection::Shared> shared,
           std::string peer_device_id, RelayOptions options)
      : ws_(std::move(ws)), s_(std::move(shared)), peer_(std::move(peer_device_id)), opt_(std::move(options)) {}

  void run() {
    try {
      loop();
    } catch (const std::exception& e) {
      elog_append(std::string("relay io thread failed: ") + e.what());
      deliver_final(RelayEvent::closed(std::string("relay io thread failed: ") + e.what()));
    } catch (...) {
      elog_append("relay io thread failed: unknown exception");
      deliver_final(RelayEvent::closed("relay io thread failed"));
    }
    finish();
  }

 private:
  void loop() {
    last_ping_ = Clock::now();
    apply_budget();
    for (;;) {
      // 1. Everything queued leaves, one item at a time, and whatever the
      // relay has sent meanwhile is taken in after each item: on a slow
      // link the senders keep the queue full, and a heartbeat's answer must
      // not wait for the queue to run dry.
      for (;;) {
        auto [item, owner_gone] = s_->outbound.take();
        if (!item) {
          if (owner_gone) return;
          break;
        }
        switch (item->kind) {
          case RelayOutbound::Kind::Data: {
            const auto began = Clock::now();
            if (!ws_->send_binary(item->bytes, send_deadline())) return end_after_failed_send("relay send failed");
            const auto ended = Clock::now();
            if (s_->budget.sent(item->bytes.size(), ended - began, ended)) apply_budget();
            s_->outbound.recycle(std::move(item->bytes));
            break;
          }
          case RelayOutbound::Kind::Signal:
            if (!ws_->send_text(relay_signal_message(peer_, item->payload), send_deadline())) {
              return end_after_failed_send("relay send failed");
            }
            break;
          case RelayOutbound::Kind::Close:
            return;
        }
        if (!take_in_arrived()) return;
        // The keep-alive goes out on time even while senders keep the
        // queue from ever running dry.
        if (!ping_if_due()) return;
      }
      // 2. Keep-alive, whatever the traffic.
      if (!ping_if_due()) return;
      // 3. While the receivers are behind, read nothing: the relay's TCP
      // connection fills and slows the sender, and nothing is lost. Queued
      // items and pings still leave (steps 1 and 2) every read wait.
      if (paused(opt_.read_wait)) continue;
      // One message, or nothing within the read wait (sooner when something
      // is queued).
      if (!take(read_one(opt_.read_wait))) return;
    }
  }

  // Sends the keep-alive once ping_interval has passed since the last;
  // false when that failed (the session ended).
  bool ping_if_due() {
    if (Clock::now() - last_ping_ < opt_.ping_interval) return true;
    if (!ws_->send_text(RELAY_PING_MESSAGE, send_deadline())) {
      end_after_failed_send("relay ping failed");
      return false;
    }
    last_ping_ = Clock::now();
    return true;
  }

  // Gives the queue and the socket's unsent bytes what the link drains in
  // the budget's time. What the socket has sent and the network not yet
  // acknowledged is left to the system: capping it caps the rate at the cap
  // over the round trip, and since the budget is measured from that rate, a
  // link with a long round trip would be held down to the least budget
  // (16 KiB a round trip) for good.
  void apply_budget() {
    const std::size_t bytes = s_->budget.bytes();
    s_->outbound.set_byte_limit(bytes);
    ws_->limit_unsent(relay_socket_unsent_limit(bytes));
  }

  // A send failed: the relay reset the connection, or took nothing in time.
  // What it said before that has been read during the send ("replaced",
  // "peer_gone"; RelayWebsocket reads ahead while a send waits): those
  // words, not the failed send, say why the session ended, so they are
  // delivered first. The websocket reads nothing after a failed write, so
  // this takes what it holds (a bounded number), with no wait.
  void end_after_failed_send(const char* what) {
    for (std::size_t i = 0; i <= RELAY_READ_AHEAD_MESSAGES; ++i) {
      RelayRead read = ws_->read(Clock::duration::zero());
      if (read.kind != RelayRead::Kind::Text && read.kind != RelayRead::Kind::Binary &&
          read.kind != RelayRead::Kind::TextTooLong) {
        break;
      }
      if (!take(std::move(read))) return;
    }
    deliver_final(RelayEvent::closed(what));
  }

  // Takes in, without waiting, the messages that have already arrived (a
  // bounded number, so a relay that sends without pause cannot hold up the
  // queue); false when the session ended.
  bool take_in_arrived() {
    for (int i = 0; i < ARRIVED_PER_PASS; ++i) {
      if (paused(Clock::duration::zero())) return true;
      RelayRead read = read_one(Clock::duration::zero());
      if (read.kind == RelayRead::Kind::Nothing) return true;
      if (!take(std::move(read))) return false;
    }
    return true;
  }

  // One read of at most `wait`, into a buffer a receiver gave back if any.
  RelayRead read_one(Clock::duration wait) {
    if (!ws_->holds_buffer()) {
      std::vector<std::uint8_t> spare;
      {
        std::lock_guard lock(s_->in_mu);
        if (!s_->spare.empty()) {
          spare = std::move(s_->spare.back());
          s_->spare.pop_back();
        }
      }
      if (spare.capacity() != 0) ws_->offer_buffer(std::move(spare));
    }
    return ws_->read(wait);
  }

  // Turns what was read into events; false when the session ended.
  bool take(RelayRead read) {
    switch (read.kind) {
      case RelayRead::Kind::Nothing:
        break;
      case RelayRead::Kind::Binary:
        return deliver(RelayEvent::data(std::move(read.bytes)));
      case RelayRead::Kind::TextTooLong:
        log_dropped_text(read.size, opt_.max_text_bytes);
        break;
      case RelayRead::Kind::Text: {
        RelaySessionText outcome = relay_read_session_text(read.data);
        if (outcome.event) {
          if (outcome.ends) {
            deliver_final(std::move(*outcome.event));
            return false;
          }
          return deliver(std::move(*outcome.event));
        }
        break;
      }
      case RelayRead::Kind::Closed:
        deliver_final(RelayEvent::closed("relay closed the connection"));
        return false;
      case RelayRead::Kind::Failed:
        deliver_final(RelayEvent::closed("relay read failed: " + read.error.text));
        return false;
    }
    return true;
  }

  Clock::time_point send_deadline() const { return Clock::now() + opt_.send_timeout; }

  // True while reading is paused for the receivers; waits up to `wait` for
  // them to catch up first.
  bool paused(Clock::duration wait) {
    std::unique_lock lock(s_->in_mu);
    if (!s_->reading_paused) return false;
    if (wait <= Clock::duration::zero()) return true;
    s_->drained.wait_for(lock, wait, [&] { return !s_->reading_paused; });
    return s_->reading_paused;
  }

  // Queues an event for the receivers, pausing reading at the high-water
  // mark; false (after queuing the overflow's Closed event) when the last
  // guard is passed all the same.
  bool deliver(RelayEvent event) {
    const std::size_t cost = event_cost(event);
    bool fits = false;
    {
      std::lock_guard lock(s_->in_mu);
      fits = s_->inbound_bytes + cost <= opt_.inbound_limit_bytes;
      if (fits) {
        s_->inbound_bytes += cost;
        s_->inbound_peak = std::max(s_->inbound_peak, s_->inbound_bytes);
        s_->inbound.emplace_back(std::move(event), cost);
        if (s_->inbound_bytes >= opt_.inbound_high_water) s_->reading_paused = true;
      } else {
        s_->inbound.emplace_back(RelayEvent::closed("relay inbound queue overflow: more than " +
                                                    std::to_string(opt_.inbound_limit_bytes) +
                                                    " bytes waiting for the receiver"),
                                 0);
      }
    }
    // One event for one receiver.
    s_->in_cv.notify_one();
    return fits;
  }

  // The last event of the session; never refused.
  void deliver_final(RelayEvent event) {
    {
      std::lock_guard lock(s_->in_mu);
      s_->inbound.emplace_back(std::move(event), 0);
    }
    s_->in_cv.notify_all();
  }

  void finish() {
    s_->outbound.end();  // senders now get "relay connection is gone"
    ws_.reset();  // closes the connection
    RelayWebsocket::release_thread_state();
    s_->alive = false;
    {
      std::lock_guard lock(s_->in_mu);
      s_->io_ended = true;
      s_->spare.clear();
    }
    s_->in_cv.notify_all();
  }

  std::unique_ptr<RelayWebsocket> ws_;
  std::shared_ptr<RelayConnection::Shared> s_;
  std::string peer_;
  RelayOptions opt_;
  Clock::time_point last_ping_{};
};

using OpenResult = Result<std::unique_ptr<RelayWebsocket>>;

}  // namespace

// The session's io thread (one per connection, the websocket's only user).
void relay_io_loop(std::unique_ptr<RelayWebsocket> ws, std::shared_ptr<RelayConnection::Shared> shared,
                   std::string peer_device_id, RelayOptions options) {
  (void)set_thread_name("relay-io");
  IoThread(std::move(ws), std::move(shared), std::move(peer_device_id), std::move(options)).run();
}

RelayConnection::RelayConnection(RelayWelcome welcome, std::shared_ptr<Shared> shared)
    : welcome_(std::move(welcome)), shared_(std::move(shared)) {}

RelayConnection::~RelayConnection() { shared_->outbound.mark_owner_gone(); }

bool RelayConnection::alive() const { return shared_->alive.load(); }

std::uint64_t RelayConnection::queued_bytes() const { return shared_->outbound.queued_bytes(); }

std::uint64_t RelayConnection::outbound_byte_limit() const { return shared_->outbound.byte_limit(); }

std::size_t relay_send_budget(const RelayConnection& connection) { return connection.shared().budget.bytes(); }

std::size_t RelayConnection::inbound_held_bytes() const {
  std::lock_guard lock(shared_->in_mu);
  return shared_->inbound_bytes;
}

std::size_t RelayConnection::inbound_held_peak() const {
  std::lock_guard lock(shared_->in_mu);
  return shared_->inbound_peak;
}

Result<std::shared_ptr<RelayConnection>> relay_connect(std::string_view url_text, std::string_view token,
                                                       const RelayOptions& options, const std::atomic<bool>* stop) {
  const auto stopped = [stop] { return stop != nullptr && stop->load(); };
  auto url = parse_relay_url(url_text);
  if (!url) return std::unexpected(url.error());

  // 1-2. Open on a thread of its own; wait for it until the connect limit.
  auto [tx, rx] = make_channel<OpenResult>();
  const auto thread_deadline = Clock::now() + options.connect_timeout + CONNECT_THREAD_GRACE;
  try {
    std::thread([tx = std::move(tx), url = *url, anchors = options.trust_anchors_pem,
                 max = options.max_message_bytes, max_text = options.max_text_bytes, thread_deadline]() mutable {
      (void)set_thread_name("relay-open");
      try {
        OpenResult opened = RelayWebsocket::open(url, anchors, max, max_text, thread_deadline);
        RelayWebsocket::release_thread_state();
        // A result nobody waits for any more is dropped, which closes it.
        tx.send(std::move(opened));
      } catch (const std::exception& e) {
        elog_append(std::string("relay connect thread failed: ") + e.what());
      } catch (...) {
        elog_append("relay connect thread failed: unknown exception");
      }
    }).detach();
  } catch (const std::exception& e) {
    return fail(ErrorKind::Other, std::string("cannot start the relay connect thread: ") + e.what());
  }
  const auto open_deadline = Clock::now() + options.connect_timeout;
  std::expected<OpenResult, RecvError> opened = std::unexpected(RecvError::Timeout);
  for (;;) {
    if (stopped()) return fail(ErrorKind::Other, std::string(RELAY_CONNECT_STOPPED));
    const auto now = Clock::now();
    if (now >= open_deadline) break;
    opened = rx.recv_timeout(std::min<Clock::duration>(open_deadline - now, RELAY_STOP_POLL));
    if (opened || opened.error() != RecvError::Timeout) break;
  }
  if (!opened) {
    if (opened.error() == RecvError::Timeout) {
      return fail(ErrorKind::TimedOut, "websocket connect to " + std::string(url_text) + " timed out");
    }
    return fail(ErrorKind::Other, "websocket connect to " + std::string(url_text) + " failed");
  }
  if (!*opened) return std::unexpected(opened->error());
  std::unique_ptr<RelayWebsocket> ws = std::move(**opened);

  // 4. Authenticate.
  if (auto sent = ws->send_text(relay_auth_message(token), Clock::now() + options.send_timeout); !sent) {
    return std::unexpected(sent.error());
  }

  // 5. Wait for the welcome; other messages are not for this phase.
  const auto deadline = Clock::now() + options.welcome_timeout;
  for (;;) {
    const auto now = Clock::now();
    if (now >= deadline) return fail(ErrorKind::TimedOut, "relay gave no welcome within 12s");
    if (stopped()) return fail(ErrorKind::Other, std::string(RELAY_CONNECT_STOPPED));
    RelayRead read = ws->read(std::min<Clock::duration>(deadline - now, RELAY_STOP_POLL));
    switch (read.kind) {
      case RelayRead::Kind::Nothing:
      case RelayRead::Kind::Binary:
        continue;
      case RelayRead::Kind::TextTooLong:
        log_dropped_text(read.size, options.max_text_bytes);
        continue;
      case RelayRead::Kind::Closed:
        return fail(ErrorKind::UnexpectedEnd, "relay closed the connection during auth");
      case RelayRead::Kind::Failed:
        return std::unexpected(read.error);
      case RelayRead::Kind::Text:
        break;
    }
    RelayAuthReply reply = relay_read_auth_reply(read.data);
    switch (reply.kind) {
      case RelayAuthReply::Kind::Ignore:
        continue;
      case RelayAuthReply::Kind::NotJson:
        return fail(ErrorKind::InvalidData, std::move(reply.text));
      case RelayAuthReply::Kind::Refused:
        return fail(ErrorKind::PermissionDenied, "relay refused the connection: " + shown(reply.text));
      case RelayAuthReply::Kind::Welcome:
        break;
    }
    auto shared = std::make_shared<RelayConnection::Shared>();
    shared->waker = ws->waker();
    shared->low_water = options.inbound_low_water;
    shared->outbound.set_byte_limit(shared->budget.bytes());
    auto connection = std::make_shared<RelayConnection>(reply.welcome, shared);
    try {
      std::thread(relay_io_loop, std::move(ws), shared, reply.welcome.peer_device_id, options).detach();
    } catch (const std::exception& e) {
      return fail(ErrorKind::Other, std::string("cannot start the relay io thread: ") + e.what());
    }
    return connection;
  }
}

Status relay_try_send_data(const RelayConnection& connection, std::span<const std::uint8_t> bytes) {
  return connection.shared().outbound.try_send_data(bytes);
}

Status relay_try_send_owned_data(const RelayConnection& connection, std::vector<std::uint8_t>& bytes) {
  return connection.shared().outbound.try_send_owned_data(bytes);
}

std::vector<std::uint8_t> relay_spare_buffer(const RelayConnection& connection) {
  return connection.shared().outbound.spare_buffer();
}

bool relay_wait_for_room(const RelayConnection& connection, std::size_t len, std::chrono::milliseconds limit) {
  return connection.shared().outbound.wait_for_room(len, limit);
}

Status relay_try_send_signal(const RelayConnection& connection, JsonValue payload) {
  return connection.shared().outbound.try_send_signal(std::move(payload));
}

std::optional<RelayEvent> relay_recv_event(const RelayConnection& connection, std::chrono::milliseconds timeout) {
  auto& s = connection.shared();
  std::unique_lock lock(s.in_mu);
  s.in_cv.wait_for(lock, timeout, [&] { return !s.inbound.empty() || s.io_ended; });
  if (!s.inbound.empty()) {
    auto [event, cost] = std::move(s.inbound.front());
    s.inbound.pop_front();
    s.inbound_bytes -= cost;
    const bool resume = s.reading_paused && s.inbound_bytes <= s.low_water;
    if (resume) s.reading_paused = false;
    lock.unlock();
    if (resume) s.drained.notify_one();
    return std::move(event);
  }
  if (s.io_ended) return RelayEvent::closed("relay io thread ended");
  return std::nullopt;
}

void relay_return_buffer(const RelayConnection& connection, std::vector<std::uint8_t> bytes) {
  if (bytes.capacity() == 0 || bytes.capacity() > RELAY_SPARE_BUFFER_MAX_BYTES) return;
  auto& s = connection.shared();
  std::lock_guard lock(s.in_mu);
  if (s.io_ended || s.spare.size() >= RELAY_SPARE_BUFFERS) return;
  s.spare.push_back(std::move(bytes));
}

void relay_close(const RelayConnection& connection) { connection.shared().outbound.push_close(); }

}  // namespace bw
