/*
 * Runs a WebSocket relay for tests, plain or over TLS, on a single io thread. Each accepted
 * connection becomes a SessionT: TLS handshake if configured, then the WebSocket accept, then a
 * read loop that hands every message to Impl::on_message. The first message must be the auth
 * message; admit checks it, sends the welcome and pairs two devices that name each other. After
 * that, after_welcome forwards signals and binaries to the peer's write queue. Test threads change
 * switches and read the record under mu_, waking wait_until through cv_. Actions on sessions are
 * posted to the io thread with act, since sessions_ and pending_signals_ are touched only there.
 */
#include "support/fake_relay.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "foundation/json.h"
#include "transport/relay/relay_control.h"

namespace bw::test {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;

namespace {

struct Stream;

// One thing for a session to do: write a text or binary message, send a ping, start the close
// handshake, drop the connection, reset it, or write messages generated by a Stream.
struct Out {
  enum class Kind { Text, Binary, Ping, Close, Abrupt, Reset, Stream };
  Kind kind;
  std::string data;
  // Set only for Kind::Stream; write_next keeps the entry at the queue front and pulls one message
  // from it per write.
  std::shared_ptr<Stream> stream = {};  // Kind::Stream
};

// Messages made one at a time as the connection takes them.
struct Stream {
  // Binary messages come from FakeRelay::streamed_binary; any other kind gets a signal message
  // padded to about `bytes`.
  Out::Kind kind = Out::Kind::Binary;
  // Number of the next message to make; making stops when it reaches `count`, and every message is
  // about `bytes` long.
  std::size_t index = 0;
  std::size_t count = 0;
  std::size_t bytes = 0;
  std::function<void()> on_made;  // told after each message is made
  // Makes message number `index` and advances it. With count 3 it yields indexes 0, 1 and 2, and
  // on_made runs after each one.
  Out next() {
    Out out{kind, kind == Out::Kind::Binary ? FakeRelay::streamed_binary(index, bytes) : signal_text(bytes)};
    ++index;
    if (on_made) on_made();
    return out;
  }
  // Appends "0," until another one would pass `bytes`, then closes the array. For bytes 40 the
  // 28-character prefix grows to 36 and ends as 39 characters holding five zeros; any bytes of 31
  // or less gives the 31-character {"type":"signal","payload":[0]}.
  static std::string signal_text(std::size_t bytes) {
    std::string text = R"({"type":"signal","payload":[)";
    while (text.size() + 4 < bytes) text += "0,";
    text += "0]}";
    return text;
  }
};

// Builds a relay control message such as {"type":"paired"}, as used for "paired", "replaced" and
// "peer_gone".
std::string control(std::string_view type) {
  JsonValue m = JsonValue::object();
  m.add("type", type);
  return json_to_compact_text(m);
}

// Messages queued for a connection past which the relay stops reading from
// the peer that forwards to it (until half of them have left).
constexpr std::size_t FORWARD_WINDOW = 64;

// With no code the message is just {"type":"error"}; refuse() with an empty optional uses that
// form.
std::string error_message(const std::optional<std::string>& code) {
  JsonValue m = JsonValue::object();
  m.add("type", "error");
  if (code) m.add("code", *code);
  return json_to_compact_text(m);
}

}  // namespace

// One connection. Lives on the io thread; its handlers keep it alive.
class Session : public std::enable_shared_from_this<Session> {
 public:
  virtual ~Session() = default;
  // Begins the TLS handshake (if any), then the WebSocket accept, then reading.
  virtual void start() = 0;
  // io thread only. Appends to the write queue and starts writing when idle; Abrupt acts at once
  // instead.
  virtual void queue(Out out) = 0;
  // Messages waiting to be written to this connection.
  virtual std::size_t backlog() const = 0;
  // Reads again after a pause for a peer's backlog.
  virtual void resume_reading() = 0;

  // Connections whose reading waits for this one's backlog to shrink.
  std::vector<std::weak_ptr<Session>> held_readers;

  // Set by admit only once the claims are accepted and the welcome is not withheld; on_pong and
  // on_end ignore sessions where it is still empty.
  std::string device_id;  // empty until admitted
  std::string peer_device_id;
  std::string remote;  // "<ip>:<port>" as seen
  // Until set, on_message drops every message after the first, so a session whose welcome was
  // withheld just waits.
  bool welcomed = false;
  // The first message is the auth message: it is recorded and checked exactly once.
  bool first = true;
  // Marks closes the relay caused, so on_end does not count them in disconnects_.
  bool closed_by_relay = false;
  // Set once by end(); queue, write_next and resume_reading do nothing afterwards.
  bool ended = false;
};

// Owns the io context, both listeners and the io thread, plus the switches and record that
// FakeRelay reads and writes through mu_.
class FakeRelay::Impl {
 public:
  // TLS is used only when both a certificate chain and a private key are given. Both listeners
  // start accepting before the thread starts, so run() has work from the start.
  explicit Impl(FakeRelayOptions options) : options_(std::move(options)) {
    if (!options_.cert_chain_pem.empty() && !options_.private_key_pem.empty()) {
      tls_ = std::make_unique<ssl::context>(ssl::context::tls_server);
      tls_->use_certificate_chain(net::buffer(options_.cert_chain_pem));
      tls_->use_private_key(net::buffer(options_.private_key_pem), ssl::context::pem);
    }
    const tcp::endpoint at(net::ip::make_address(options_.bind_address), options_.port);
    acceptor_.open(at.protocol());
    acceptor_.set_option(net::socket_base::reuse_address(true));
    acceptor_.bind(at);
    // Set on the listening socket before listen() so that accepted sockets inherit it; a failure
    // is ignored.
    if (options_.max_segment != 0) {
      // Announced in the handshake of every connection accepted.
      const int segment = static_cast<int>(options_.max_segment);
      (void)::setsockopt(acceptor_.native_handle(), IPPROTO_TCP, TCP_MAXSEG, &segment, sizeof segment);
    }
    acceptor_.listen();
    // A port of 0 in the options lets the system pick one, so the real port is read back after
    // listen().
    port_ = acceptor_.local_endpoint().port();
    accept();
    const tcp::endpoint own_at(net::ip::make_address(options_.bind_address), 0);
    own_.open(own_at.protocol());
    own_.bind(own_at);
    own_.listen();
    own_address_ = options_.bind_address + ":" + std::to_string(own_.local_endpoint().port());
    accept_own();
    // An exception from a handler leaves run(), and the loop calls run() again; only a normal
    // return (after stop, or with no work left) ends the thread.
    thread_ = std::thread([this] {
      for (;;) {
        try {
          ioc_.run();
          return;
        } catch (...) {
          // A handler failed: keep serving the others.
        }
      }
    });
  }

  ~Impl() {
    // stop() makes run() return on the io thread so that join() can finish.
    ioc_.stop();
    thread_.join();
  }

  std::uint16_t port() const { return port_; }
  bool tls() const { return tls_ != nullptr; }

  // Runs `fn` on the io thread.
  void post(std::function<void()> fn) { net::post(ioc_, std::move(fn)); }

  // --- called on the io thread by sessions ---
  void on_message(const std::shared_ptr<Session>& s, bool text, std::string data);
  // Pongs are recorded per admitted device; pongs on an unadmitted connection are dropped.
  void on_pong(const std::shared_ptr<Session>& s, std::string payload) {
    if (s->device_id.empty()) return;
    change([&] { pongs_[s->device_id].push_back(std::move(payload)); });
  }
  void on_end(const std::shared_ptr<Session>& s);
  // The rate at which the relay takes `device_id`'s messages after one of
  // `size` bytes; 0: no limit. Counts the bytes towards a change of rate.
  std::size_t paced_rate(const std::string& device_id, std::size_t size) {
    if (device_id.empty()) return 0;
    std::lock_guard lock(mu_);
    auto it = throttle_.find(device_id);
    if (it == throttle_.end()) return 0;
    Throttle& t = it->second;
    const std::size_t rate = t.rate;
    if (t.then) {
      // min() keeps `left` from wrapping below zero when a message is larger than what is left.
      t.left -= std::min(t.left, size);
      if (t.left == 0) {
        t.rate = *t.then;
        t.then.reset();
      }
    }
    return rate;
  }
  // The receive buffer of device connections; 0: the system's.
  std::size_t receive_buffer() const { return options_.receive_buffer; }
  // The paired peer that `s` forwards to, if any; io thread only.
  std::shared_ptr<Session> forward_target(const std::shared_ptr<Session>& s) const;

  // Posts to the io thread, because sessions_ is touched only there; a device with no current
  // session gets nothing. Close-type actions mark the session first so its end is not counted as a
  // disconnect.
  void act(const std::string& device_id, Out out) {
    post([this, device_id, out = std::move(out)]() mutable {
      auto it = sessions_.find(device_id);
      if (it == sessions_.end()) return;
      if (out.kind == Out::Kind::Close || out.kind == Out::Kind::Abrupt || out.kind == Out::Kind::Reset) {
        it->second->closed_by_relay = true;
      }
      it->second->queue(std::move(out));
    });
  }

  // Runs `f` under mu_ and notifies after releasing it, so wait_until wakes to re-check its
  // predicate.
  template <class F>
  void change(F&& f) {
    {
      std::lock_guard lock(mu_);
      f();
    }
    cv_.notify_all();
  }

  // Switches and record, under mu_.
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::map<std::string, RelayTokenClaims> allowed_;
  // Outer optional: whether new auth messages are refused; inner: the error code sent, absent for
  // an error without a code.
  std::optional<std::optional<std::string>> refuse_;
  bool withhold_welcome_ = false;
  bool withhold_paired_ = false;
  // Which observed_endpoint the welcome carries: the connection's remote address, a given text,
  // none, or the address of the own listener.
  enum class Observed { Seen, Given, Omitted, OwnListener } observed_ = Observed::Seen;
  std::string observed_text_;
  // (is_text, bytes) messages queued after a valid auth and before the welcome.
  std::vector<std::pair<bool, std::string>> noise_;
  BinaryFault fault_ = BinaryFault::None;
  // Number of forwarded binaries still to receive fault_; fault_ goes back to None when it reaches
  // zero.
  int fault_count_ = 0;
  std::vector<std::string> auths_;
  std::map<std::string, std::vector<std::string>> texts_, binaries_, pongs_;
  // stream_left_ counts messages streams still have to make; binary_bytes_ sums the sizes of
  // binaries received from a device, kept or not.
  std::map<std::string, std::size_t> pings_, disconnects_, stream_left_, binary_bytes_;
  struct Throttle {
    std::size_t rate = 0;
    std::size_t left = 0;  // bytes still taken at `rate` before `then`
    std::optional<std::size_t> then;
  };
  std::map<std::string, Throttle> throttle_;
  std::size_t own_connections_ = 0;
  std::string own_bytes_;
  // True while the device's current session is registered; lookup gives false for a device never
  // seen.
  std::map<std::string, bool> connected_;

 private:
  void accept();
  void accept_own();
  void admit(const std::shared_ptr<Session>& s, const std::string& text);
  void after_welcome(const std::shared_ptr<Session>& s, bool text, std::string data);
  void forward_binary(const std::shared_ptr<Session>& to, std::string data);

  FakeRelayOptions options_;
  // A concurrency hint of 1, matching the single thread that runs it.
  net::io_context ioc_{1};
  std::unique_ptr<ssl::context> tls_;
  tcp::acceptor acceptor_{ioc_};
  std::uint16_t port_ = 0;

 public:
  // The listener name_own_listener names; open from the start.
  tcp::acceptor own_{ioc_};
  // "<bind address>:<port>" of the own listener, sent in the welcome under Observed::OwnListener.
  std::string own_address_;

 private:
  std::thread thread_;
  // io thread only
  std::map<std::string, std::shared_ptr<Session>> sessions_;
  // Signals addressed to a device not yet connected, keyed by that device; admit delivers them
  // before any "paired".
  std::map<std::string, std::vector<std::string>> pending_signals_;

 public:
  // Every accepted session, held weakly; expired entries are pruned on each accept.
  // hang_up_unwelcomed walks it.
  std::vector<std::weak_ptr<Session>> all_;  // io thread only
};

namespace {

template <class Ws>
class SessionT final : public Session {
  // True for every stream type other than the plain TCP one, which selects the TLS handshake in
  // start().
  static constexpr bool kTls = !std::is_same_v<Ws, websocket::stream<beast::tcp_stream>>;

 public:
  // The arguments build the WebSocket stream: a socket, or a socket and the TLS context. The
  // pacing timer shares its executor.
  template <class... Args>
  SessionT(FakeRelay::Impl& relay, Args&&... args)
      : relay_(relay), ws_(std::forward<Args>(args)...), pace_(ws_.get_executor()) {}

  // The remote endpoint is taken before any handshake; IPv6 addresses are bracketed, as in
  // "[::1]:5000", and on error `remote` stays empty. Every handler holds `self`, which keeps the
  // session alive.
  void start() override {
    beast::error_code ec;
    const auto ep = beast::get_lowest_layer(ws_).socket().remote_endpoint(ec);
    if (!ec) {
      remote = ep.address().is_v6() ? "[" + ep.address().to_string() + "]:" + std::to_string(ep.port())
                                    : ep.address().to_string() + ":" + std::to_string(ep.port());
    }
    auto self = std::static_pointer_cast<SessionT>(shared_from_this());
    if constexpr (kTls) {
      ws_.next_layer().async_handshake(ssl::stream_base::server, [self](const beast::error_code& e) {
        if (e) return self->end();
        self->accept_ws();
      });
    } else {
      accept_ws();
    }
  }

  // Close is queued behind earlier messages; writing starts only when this entry is alone and no
  // write is in flight, otherwise the write handler picks it up.
  void queue(Out out) override {
    if (ended) return;
    if (out.kind == Out::Kind::Abrupt) {
      // Whatever is queued is thrown away: the connection just stops.
      queue_.clear();
      beast::error_code ec;
      beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ec);
      beast::get_lowest_layer(ws_).socket().close(ec);
      // Readers paused for this connection's backlog are resumed so they do not stay paused after
      // it is gone.
      release_held_readers();
      resume_reading();  // a paused read notices the close and ends the session
      return;
    }
    // A closing connection reads again, so that the end of the handshake
    // reaches its read and ends the session as usual.
    if (out.kind == Out::Kind::Close) resume_reading();
    queue_.push_back(std::move(out));
    if (queue_.size() == 1 && !writing_) write_next();
  }

 private:
  // Handshake limited to 10 s, with no idle timeout and no automatic pings, so the only pings a
  // device sees are those sent with send_ping. Pongs reach the record through the control
  // callback.
  void accept_ws() {
    auto self = std::static_pointer_cast<SessionT>(shared_from_this());
    websocket::stream_base::timeout limits{};
    limits.handshake_timeout = std::chrono::seconds(10);
    limits.idle_timeout = websocket::stream_base::none();
    limits.keep_alive_pings = false;
    ws_.set_option(limits);
    // Messages up to 64 KiB (every relay record) leave as one frame; larger
    // ones are still cut into frames of that size.
    ws_.write_buffer_bytes(64 * 1024);
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
      if (kind == websocket::frame_type::pong) {
        relay_.on_pong(shared_from_this(), std::string(payload));
      }
    });
    ws_.async_accept([self](const beast::error_code& e) {
      if (e) return self->end();
      self->read();
    });
  }

  std::size_t backlog() const override { return queue_.size(); }

  // Only a paused session reads again, which keeps a second read from being started while one is
  // pending.
  void resume_reading() override {
    if (!paused_ || ended) return;
    paused_ = false;
    read();
  }

  // A whole message is copied out and the buffer emptied before on_message, which may queue to
  // other sessions. When the peer already holds 64 or more queued messages, the session pauses
  // with no read pending and waits in the peer's held_readers until that queue drops to 32 or the
  // peer ends.
  void read() {
    auto self = std::static_pointer_cast<SessionT>(shared_from_this());
    ws_.async_read(buffer_, [self](const beast::error_code& e, std::size_t) {
      if (e) return self->end();
      std::string data = beast::buffers_to_string(self->buffer_.data());
      self->buffer_.consume(self->buffer_.size());
      const std::size_t size = data.size();
      self->relay_.on_message(self, self->ws_.got_text(), std::move(data));
      // Like a real relay, take no more from a sender than its peer can keep
      // up with: the sender's own socket then pushes back, and the messages
      // held here stay few.
      if (auto peer = self->relay_.forward_target(self); peer && peer->backlog() >= FORWARD_WINDOW) {
        self->paused_ = true;
        peer->held_readers.push_back(self);
        return;
      }
      self->read_paced(size);
    });
  }

  // Reads the next message once `size` more bytes fit the device's rate.
  void read_paced(std::size_t size) {
    const std::size_t rate = relay_.paced_rate(device_id, size);
    if (rate == 0 && small_receive_buffer_) {
      // Unthrottled again: a buffer as large as the system gives, since on
      // loopback a small one stalls the sender far below any link's rate.
      small_receive_buffer_ = false;
      // The configured receive buffer, or 4 MiB (4 << 20) when none is set.
      const int bytes = relay_.receive_buffer() != 0 ? static_cast<int>(relay_.receive_buffer()) : 4 << 20;
      (void)::setsockopt(beast::get_lowest_layer(ws_).socket().native_handle(), SOL_SOCKET, SO_RCVBUF, &bytes,
                         sizeof bytes);
    }
    if (rate == 0) return read();
    if (!small_receive_buffer_) {
      // Like a slow uplink, which holds the sender's bytes unacknowledged
      // in the modem's queue: the relay's socket acknowledges little ahead
      // of what it reads, instead of a whole default receive buffer (a
      // second and more at these rates) that no sender could bound.
      small_receive_buffer_ = true;
      const int bytes = 16 * 1024;
      (void)::setsockopt(beast::get_lowest_layer(ws_).socket().native_handle(), SOL_SOCKET, SO_RCVBUF, &bytes,
                         sizeof bytes);
    }
    const auto now = std::chrono::steady_clock::now();
    next_read_ = std::max(next_read_, now) + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                 std::chrono::duration<double>(static_cast<double>(size) / rate));
    if (next_read_ <= now) return read();
    pace_.expires_at(next_read_);
    auto self = std::static_pointer_cast<SessionT>(shared_from_this());
    pace_.async_wait([self](const beast::error_code& e) {
      if (e || self->ended) return;
      self->read();
    });
  }

  // Takes the whole list before resuming, so a reader that pauses again later lands in a fresh
  // list.
  void release_held_readers() {
    if (held_readers.empty()) return;
    auto held = std::move(held_readers);
    held_readers.clear();
    for (const auto& weak : held) {
      if (auto reader = weak.lock()) reader->resume_reading();
    }
  }

  // Keeps one write in flight. A Stream entry at the front puts its next message before itself and
  // is dropped once exhausted. The done handler pops the written message, resumes held readers
  // once the queue is down to 32, and writes the next entry; after an error it only releases the
  // readers and writes nothing more.
  void write_next() {
    if (queue_.empty() || ended) return;
    while (queue_.front().kind == Out::Kind::Stream) {
      Stream& stream = *queue_.front().stream;
      if (stream.index < stream.count) {
        queue_.push_front(stream.next());
        break;
      }
      queue_.pop_front();
      if (queue_.empty()) return;
    }
    writing_ = true;
    auto self = std::static_pointer_cast<SessionT>(shared_from_this());
    Out& out = queue_.front();
    auto done = [self](const beast::error_code& e, std::size_t = 0) {
      self->writing_ = false;
      // The check covers a queue cleared by Abrupt while a write was in flight.
      if (!self->queue_.empty()) self->queue_.pop_front();
      if (e) return self->release_held_readers();
      if (self->queue_.size() <= FORWARD_WINDOW / 2) self->release_held_readers();
      self->write_next();
    };
    // Reached only after everything queued before it was written; a linger of zero makes close()
    // send a reset instead of the end of the stream.
    if (out.kind == Out::Kind::Reset) {
      // After everything queued before it has been written: no linger, so
      // the close sends a reset instead of the end of the stream.
      writing_ = false;
      queue_.clear();
      beast::error_code ec;
      auto& socket = beast::get_lowest_layer(ws_).socket();
      socket.set_option(net::socket_base::linger(true, 0), ec);
      socket.close(ec);
      release_held_readers();
      resume_reading();
      return;
    }
    switch (out.kind) {
      case Out::Kind::Text:
      case Out::Kind::Binary:
        ws_.text(out.kind == Out::Kind::Text);
        ws_.async_write(net::buffer(out.data), done);
        break;
      case Out::Kind::Ping:
        // WebSocket control frames carry at most 125 bytes, so a longer payload is cut.
        ws_.async_ping(websocket::ping_data(out.data.substr(0, 125)),
                       [done](const beast::error_code& e) { done(e); });
        break;
      case Out::Kind::Close:
        ws_.async_close(websocket::close_code::normal, [done](const beast::error_code& e) { done(e); });
        break;
      // Never written here: Abrupt is handled in queue, Reset above, and Stream entries are
      // expanded at the top.
      case Out::Kind::Abrupt:
      case Out::Kind::Reset:
      case Out::Kind::Stream:
        break;
    }
  }

  // Runs once: the cancelled timer's handler sees `ended`, the socket is closed, held readers are
  // resumed and the relay drops the session.
  void end() {
    if (ended) return;
    ended = true;
    pace_.cancel();
    beast::error_code ec;
    beast::get_lowest_layer(ws_).socket().close(ec);
    release_held_readers();
    relay_.on_end(shared_from_this());
  }

  FakeRelay::Impl& relay_;
  Ws ws_;
  beast::flat_buffer buffer_;
  std::deque<Out> queue_;
  net::steady_timer pace_;  // a throttled device's next read
  std::chrono::steady_clock::time_point next_read_{};
  bool writing_ = false;
  // With no read pending, resume_reading is the only way reading restarts.
  bool paused_ = false;  // no read pending: waiting for a peer's backlog
  bool small_receive_buffer_ = false;  // set once the device is throttled
};

using PlainSession = SessionT<websocket::stream<beast::tcp_stream>>;
using TlsSession = SessionT<websocket::stream<beast::ssl_stream<beast::tcp_stream>>>;

}  // namespace

// Accepting goes on after any error except operation_aborted, which comes when the io context
// stops. The receive buffer is set before the session takes the socket, and tls_ decides the
// session type.
void FakeRelay::Impl::accept() {
  acceptor_.async_accept([this](const beast::error_code& ec, tcp::socket socket) {
    if (ec) {
      if (ec != net::error::operation_aborted) accept();
      return;
    }
    if (options_.receive_buffer != 0) {
      beast::error_code ignored;
      socket.set_option(net::socket_base::receive_buffer_size(static_cast<int>(options_.receive_buffer)), ignored);
    }
    std::shared_ptr<Session> s;
    if (tls_) {
      s = std::make_shared<TlsSession>(*this, std::move(socket), *tls_);
    } else {
      s = std::make_shared<PlainSession>(*this, std::move(socket));
    }
    std::erase_if(all_, [](const std::weak_ptr<Session>& w) { return w.expired(); });
    all_.push_back(s);
    s->start();
    accept();
  });
}

// Plain TCP with no WebSocket: each connection is counted and all its bytes are appended to
// own_bytes_, from every connection in arrival order.
void FakeRelay::Impl::accept_own() {
  own_.async_accept([this](const beast::error_code& ec, tcp::socket socket) {
    if (ec) {
      if (ec != net::error::operation_aborted) accept_own();
      return;
    }
    change([&] { ++own_connections_; });
    // Reads until the other end closes, keeping every byte.
    struct Reader : std::enable_shared_from_this<Reader> {
      Reader(Impl& impl, tcp::socket s) : impl(impl), socket(std::move(s)) {}
      void read() {
        // The handler's copy of shared_from_this keeps the Reader alive until a read fails, end of
        // stream included.
        socket.async_read_some(net::buffer(buffer), [self = shared_from_this()](const beast::error_code& e, std::size_t n) {
          // Bytes are kept even when the same callback also reports an error.
          if (n > 0) self->impl.change([&] { self->impl.own_bytes_.append(self->buffer.data(), n); });
          if (!e) self->read();
        });
      }
      Impl& impl;
      tcp::socket socket;
      std::array<char, 4096> buffer{};
    };
    std::make_shared<Reader>(*this, std::move(socket))->read();
    accept_own();
  });
}

// The first message is recorded in auths_ whatever it is; a binary one is refused with "bad_auth"
// and a close.
void FakeRelay::Impl::on_message(const std::shared_ptr<Session>& s, bool text, std::string data) {
  if (s->first) {
    s->first = false;
    change([&] { auths_.push_back(data); });
    if (!text) {
      s->closed_by_relay = true;
      s->queue({Out::Kind::Text, error_message("bad_auth")});
      s->queue({Out::Kind::Close, {}});
      return;
    }
    admit(s, data);
    return;
  }
  if (!s->welcomed) return;  // withheld welcome: the connection just waits
  after_welcome(s, text, std::move(data));
}

// Copies all switches under one lock and then acts without it. A refusal wins over everything; a
// token in allowed_ skips verification, other tokens are checked with the options' token_secret.
// Noise goes out before the welcome; with the welcome withheld the session stays unwelcomed.
void FakeRelay::Impl::admit(const std::shared_ptr<Session>& s, const std::string& text) {
  auto refuse = [&](const std::optional<std::string>& code) {
    s->closed_by_relay = true;
    s->queue({Out::Kind::Text, error_message(code)});
    s->queue({Out::Kind::Close, {}});
  };
  const auto parsed = json_parse(text);
  const auto token = parsed ? json_opt_string(*parsed, "token") : std::nullopt;
  // The client's auth message has one exact spelling.
  if (!token || text != relay_auth_message(*token)) return refuse("bad_auth");

  std::optional<RelayTokenClaims> claims;
  std::vector<std::pair<bool, std::string>> noise;
  bool withhold = false;
  Observed observed;
  std::string observed_text;
  {
    std::lock_guard lock(mu_);
    if (refuse_) {
      const auto code = *refuse_;
      claims.reset();
      s->closed_by_relay = true;
      s->queue({Out::Kind::Text, error_message(code)});
      s->queue({Out::Kind::Close, {}});
      return;
    }
    if (auto it = allowed_.find(*token); it != allowed_.end()) claims = it->second;
    noise = noise_;
    withhold = withhold_welcome_;
    observed = observed_;
    observed_text = observed_text_;
  }
  if (!claims) claims = read_relay_token(options_.token_secret, *token);
  if (!claims) return refuse("bad_token");

  for (auto& [is_text, bytes] : noise) s->queue({is_text ? Out::Kind::Text : Out::Kind::Binary, bytes});
  if (withhold) return;

  s->device_id = claims->device_id;
  s->peer_device_id = claims->peer_device_id;
  s->welcomed = true;
  JsonValue welcome = JsonValue::object();
  welcome.add("type", "welcome");
  welcome.add("device_id", s->device_id);
  welcome.add("peer_device_id", s->peer_device_id);
  if (observed == Observed::Seen) welcome.add("observed_endpoint", s->remote);
  if (observed == Observed::Given) welcome.add("observed_endpoint", observed_text);
  if (observed == Observed::OwnListener) welcome.add("observed_endpoint", own_address_);
  s->queue({Out::Kind::Text, json_to_compact_text(welcome)});

  // A second connection of the same device takes over.
  if (auto old = sessions_.find(s->device_id); old != sessions_.end()) {
    old->second->closed_by_relay = true;
    old->second->queue({Out::Kind::Text, control("replaced")});
    old->second->queue({Out::Kind::Close, {}});
  }
  sessions_[s->device_id] = s;
  change([&] { connected_[s->device_id] = true; });

  // Signals that waited for this device come before its "paired".
  if (auto kept = pending_signals_.find(s->device_id); kept != pending_signals_.end()) {
    for (std::string& m : kept->second) s->queue({Out::Kind::Text, std::move(m)});
    pending_signals_.erase(kept);
  }
  auto peer = sessions_.find(s->peer_device_id);
  bool withhold_paired = false;
  {
    std::lock_guard lock(mu_);
    withhold_paired = withhold_paired_;
  }
  // "paired" goes to both only when each names the other, unless withheld; withheld, it is not
  // sent later for this connection.
  if (peer != sessions_.end() && peer->second->peer_device_id == s->device_id && !withhold_paired) {
    s->queue({Out::Kind::Text, control("paired")});
    peer->second->queue({Out::Kind::Text, control("paired")});
  }
}

// The peer counts only when it names this device back. Binaries are forwarded and then recorded,
// or only counted when keep_binaries is off. Texts are recorded and then parsed; pings are only
// counted. A signal must name this device's peer and carry a payload, and is rebuilt with just
// type and payload; with no mutual peer it waits in pending_signals_.
void FakeRelay::Impl::after_welcome(const std::shared_ptr<Session>& s, bool text, std::string data) {
  auto peer_it = sessions_.find(s->peer_device_id);
  std::shared_ptr<Session> peer = peer_it != sessions_.end() && peer_it->second->peer_device_id == s->device_id
                                      ? peer_it->second
                                      : nullptr;
  if (!text) {
    // Forward first: once a message is in the record, its fault is decided.
    const std::size_t size = data.size();
    if (!options_.keep_binaries) {
      if (peer) forward_binary(peer, std::move(data));
      change([&] { binary_bytes_[s->device_id] += size; });
      return;
    }
    if (peer) forward_binary(peer, data);
    change([&] {
      binary_bytes_[s->device_id] += size;
      binaries_[s->device_id].push_back(std::move(data));
    });
    return;
  }
  change([&] { texts_[s->device_id].push_back(data); });
  const auto parsed = json_parse(data);
  if (!parsed) return s->queue({Out::Kind::Text, error_message("bad_json")});
  const auto type = relay_message_type(*parsed);
  if (type == "ping") {
    change([&] { ++pings_[s->device_id]; });
    return;
  }
  if (type == "signal") {
    const JsonValue* payload = json_get(*parsed, "payload");
    if (json_read_string_or(*parsed, "to_device", "") != s->peer_device_id || payload == nullptr) {
      return s->queue({Out::Kind::Text, error_message("bad_signal")});
    }
    JsonValue m = JsonValue::object();
    m.add("type", "signal");
    m.add("payload", *payload);
    std::string forwarded = json_to_compact_text(m);
    if (peer) {
      peer->queue({Out::Kind::Text, std::move(forwarded)});
    } else {
      pending_signals_[s->peer_device_id].push_back(std::move(forwarded));
    }
    return;
  }
  s->queue({Out::Kind::Text, error_message("unknown_type")});
}

// Unlike the lookup in after_welcome, this also rejects a peer whose session has ended, so a
// reader never pauses for a dead queue.
std::shared_ptr<Session> FakeRelay::Impl::forward_target(const std::shared_ptr<Session>& s) const {
  if (!s->welcomed) return nullptr;
  auto it = sessions_.find(s->peer_device_id);
  if (it == sessions_.end() || it->second->peer_device_id != s->device_id || it->second->ended) return nullptr;
  return it->second;
}

// Only forwarded binaries use up fault_count_: fault_binary(Duplicate, 2) doubles the next two
// forwarded messages, then no more. FlipBit flips the lowest bit of the last byte and leaves an
// empty message unchanged.
void FakeRelay::Impl::forward_binary(const std::shared_ptr<Session>& to, std::string data) {
  BinaryFault fault = BinaryFault::None;
  {
    std::lock_guard lock(mu_);
    if (fault_count_ > 0) {
      fault = fault_;
      if (--fault_count_ == 0) fault_ = BinaryFault::None;
    }
  }
  switch (fault) {
    case BinaryFault::Drop:
      return;
    case BinaryFault::Duplicate:
      to->queue({Out::Kind::Binary, data});
      break;
    case BinaryFault::FlipBit:
      if (!data.empty()) data.back() = static_cast<char>(data.back() ^ 1);
      break;
    case BinaryFault::None:
      break;
  }
  to->queue({Out::Kind::Binary, std::move(data)});
}

// Unadmitted sessions leave no trace. A session no longer registered counts a disconnect only if
// the relay did not close it; the current session is unregistered and its mutual peer is told
// "peer_gone".
void FakeRelay::Impl::on_end(const std::shared_ptr<Session>& s) {
  if (s->device_id.empty()) return;
  auto it = sessions_.find(s->device_id);
  if (it == sessions_.end() || it->second != s) {
    if (!s->closed_by_relay) change([&] { ++disconnects_[s->device_id]; });
    return;  // a replaced session: the device is still here
  }
  sessions_.erase(it);
  change([&] {
    connected_[s->device_id] = false;
    if (!s->closed_by_relay) ++disconnects_[s->device_id];
  });
  auto peer = sessions_.find(s->peer_device_id);
  if (peer != sessions_.end() && peer->second->peer_device_id == s->device_id) {
    peer->second->queue({Out::Kind::Text, control("peer_gone")});
  }
}

// --- FakeRelay ---

FakeRelay::FakeRelay(FakeRelayOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}
FakeRelay::~FakeRelay() = default;

std::uint16_t FakeRelay::port() const { return impl_->port(); }

// The host is the caller's; the scheme follows TLS and the path is "/relay".
std::string FakeRelay::url(std::string_view host) const {
  return std::string(impl_->tls() ? "wss://" : "ws://") + std::string(host) + ":" + std::to_string(port()) + "/relay";
}

// This token is then admitted with these claims without being verified.
void FakeRelay::allow_token(std::string token, std::string device_id, std::string peer_device_id) {
  impl_->change([&] { impl_->allowed_[std::move(token)] = {std::move(device_id), std::move(peer_device_id)}; });
}

// Applies to auth messages from now on until stop_refusing; sessions already admitted stay.
void FakeRelay::refuse(std::optional<std::string> code) {
  impl_->change([&] { impl_->refuse_ = std::move(code); });
}
void FakeRelay::stop_refusing() {
  impl_->change([&] { impl_->refuse_.reset(); });
}
// Read when a session is admitted; turning it off later does not welcome sessions already held.
void FakeRelay::withhold_welcome(bool on) {
  impl_->change([&] { impl_->withhold_welcome_ = on; });
}
void FakeRelay::withhold_paired(bool on) {
  impl_->change([&] { impl_->withhold_paired_ = on; });
}
void FakeRelay::observe_as(std::string endpoint) {
  impl_->change([&] {
    impl_->observed_ = Impl::Observed::Given;
    impl_->observed_text_ = std::move(endpoint);
  });
}
void FakeRelay::omit_observed_endpoint() {
  impl_->change([&] { impl_->observed_ = Impl::Observed::Omitted; });
}
void FakeRelay::name_own_listener() {
  impl_->change([&] { impl_->observed_ = Impl::Observed::OwnListener; });
}

namespace {
// stream_left_ is raised before the post, so stream_left shows the whole count at once; it drops
// as each message is made, which may be before it is written.
void start_stream(FakeRelay::Impl& impl, const std::string& device_id, Out::Kind kind, std::size_t count,
                  std::size_t bytes) {
  impl.change([&] { impl.stream_left_[device_id] += count; });
  auto stream = std::make_shared<Stream>();
  stream->kind = kind;
  stream->count = count;
  stream->bytes = bytes;
  stream->on_made = [&impl, device_id] { impl.change([&] { --impl.stream_left_[device_id]; }); };
  impl.act(device_id, {Out::Kind::Stream, {}, std::move(stream)});
}
}  // namespace

void FakeRelay::stream_binary(const std::string& device_id, std::size_t count, std::size_t bytes) {
  start_stream(*impl_, device_id, Out::Kind::Binary, count, bytes);
}
void FakeRelay::flood_signals(const std::string& device_id, std::size_t count, std::size_t bytes) {
  start_stream(*impl_, device_id, Out::Kind::Text, count, bytes);
}
// The first eight bytes hold the index big-endian, the rest repeat index * 7 + 1 cut to a byte.
// Index 2 with 10 bytes gives 00 00 00 00 00 00 00 02 0F 0F; below eight bytes only the high-order
// bytes of the index appear.
std::string FakeRelay::streamed_binary(std::size_t index, std::size_t bytes) {
  std::string out(bytes, static_cast<char>(index * 7 + 1));
  for (std::size_t i = 0; i < 8 && i < bytes; ++i) out[i] = static_cast<char>(index >> (8 * (7 - i)));
  return out;
}
std::size_t FakeRelay::stream_left(const std::string& device_id) const {
  std::lock_guard lock(impl_->mu_);
  auto it = impl_->stream_left_.find(device_id);
  return it == impl_->stream_left_.end() ? 0 : it->second;
}
void FakeRelay::noise_before_welcome(std::vector<std::pair<bool, std::string>> messages) {
  impl_->change([&] { impl_->noise_ = std::move(messages); });
}
void FakeRelay::fault_binary(BinaryFault fault, int count) {
  impl_->change([&] {
    impl_->fault_ = fault;
    impl_->fault_count_ = count;
  });
}

// A fixed rate for reading the device's messages; 0 means no limit.
void FakeRelay::throttle(const std::string& device_id, std::size_t bytes_per_second) {
  impl_->change([&] { impl_->throttle_[device_id] = {bytes_per_second, 0, std::nullopt}; });
}

// Reads at the first rate until after_bytes have been taken, then at the second.
void FakeRelay::throttle(const std::string& device_id, std::size_t bytes_per_second, std::size_t after_bytes,
                         std::size_t then_bytes_per_second) {
  impl_->change([&] { impl_->throttle_[device_id] = {bytes_per_second, after_bytes, then_bytes_per_second}; });
}

void FakeRelay::send_text(const std::string& device_id, std::string text) {
  impl_->act(device_id, {Out::Kind::Text, std::move(text)});
}
void FakeRelay::send_binary(const std::string& device_id, std::string bytes) {
  impl_->act(device_id, {Out::Kind::Binary, std::move(bytes)});
}
void FakeRelay::send_ping(const std::string& device_id, std::string payload) {
  impl_->act(device_id, {Out::Kind::Ping, std::move(payload)});
}
void FakeRelay::send_error(const std::string& device_id, const std::string& code) {
  send_text(device_id, error_message(code));
}
// Discards what is queued and shuts the socket without a close handshake.
void FakeRelay::close_abruptly(const std::string& device_id) { impl_->act(device_id, {Out::Kind::Abrupt, {}}); }

// Writes what is already queued, then closes with a reset.
void FakeRelay::reset_connection(const std::string& device_id) { impl_->act(device_id, {Out::Kind::Reset, {}}); }
// Starts the WebSocket close handshake after what is already queued.
void FakeRelay::close_cleanly(const std::string& device_id) { impl_->act(device_id, {Out::Kind::Close, {}}); }
// Covers every live session without a welcome: those still before their auth message and those
// whose welcome was withheld.
void FakeRelay::hang_up_unwelcomed(bool abrupt) {
  impl_->post([impl = impl_.get(), abrupt] {
    for (const auto& weak : impl->all_) {
      auto s = weak.lock();
      if (!s || s->welcomed || s->ended) continue;
      s->closed_by_relay = true;
      s->queue({abrupt ? Out::Kind::Abrupt : Out::Kind::Close, {}});
    }
  });
}

std::vector<std::string> FakeRelay::auth_messages() const {
  std::lock_guard lock(impl_->mu_);
  return impl_->auths_;
}

namespace {
// A missing key gives the mapped type's default: an empty vector, 0 or false.
template <class M>
auto lookup(const M& map, const std::string& key) -> typename M::mapped_type {
  auto it = map.find(key);
  return it == map.end() ? typename M::mapped_type{} : it->second;
}
}  // namespace

std::vector<std::string> FakeRelay::texts_from(const std::string& device_id) const {
  std::lock_guard lock(impl_->mu_);
  return lookup(impl_->texts_, device_id);
}
std::vector<std::string> FakeRelay::binaries_from(const std::string& device_id) const {
  std::lock_guard lock(impl_->mu_);
  return lookup(impl_->binaries_, device_id);
}
std::size_t FakeRelay::binary_bytes_from(const std::string& device_id) const {
  std::lock_guard lock(impl_->mu_);
  return lookup(impl_->binary_bytes_, device_id);
}
std::size_t FakeRelay::pings_from(const std::string& device_id) const {
  std::lock_guard lock(impl_->mu_);
  return lookup(impl_->pings_, device_id);
}
std::vector<std::string> FakeRelay::pongs_from(const std::string& device_id) const {
  std::lock_guard lock(impl_->mu_);
  return lookup(impl_->pongs_, device_id);
}
bool FakeRelay::connected(const std::string& device_id) const {
  std::lock_guard lock(impl_->mu_);
  return lookup(impl_->connected_, device_id);
}
std::size_t FakeRelay::disconnects(const std::string& device_id) const {
  std::lock_guard lock(impl_->mu_);
  return lookup(impl_->disconnects_, device_id);
}
std::size_t FakeRelay::own_listener_connections() const {
  std::lock_guard lock(impl_->mu_);
  return impl_->own_connections_;
}
std::string FakeRelay::own_listener_bytes() const {
  std::lock_guard lock(impl_->mu_);
  return impl_->own_bytes_;
}

// The lock is scoped to one pass, so pred runs without mu_ held and can use the accessors that
// take it. Each wait lasts at most 50 ms, so state changed without a notify is also seen; pred is
// checked once more at the deadline.
bool FakeRelay::wait_until(const std::function<bool()>& pred, std::chrono::milliseconds limit) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (pred()) return true;
    std::unique_lock lock(impl_->mu_);
    if (impl_->cv_.wait_until(lock, std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(50))) ==
            std::cv_status::timeout &&
        std::chrono::steady_clock::now() >= deadline) {
      lock.unlock();
      return pred();
    }
  }
}

}  // namespace bw::test
