#include "transport/relay/relay_websocket.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <optional>
#include <type_traits>

#include "foundation/system_calls.h"
#include "transport/relay/relay_trust_anchors.h"

namespace bw {
namespace {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;
using Clock = std::chrono::steady_clock;

using PlainWs = websocket::stream<beast::tcp_stream>;
using TlsWs = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

// A closing handshake the relay starts must finish within this time, or the
// read fails instead of waiting for the relay's end of it forever.
constexpr std::chrono::seconds CLOSE_HANDSHAKE_LIMIT{5};

// The masking buffer of outgoing messages: larger than one full relay
// record (16 KiB of payload, nonce and tag).
constexpr std::size_t WRITE_BUFFER_BYTES = 32 * 1024;

// The read buffer keeps at most this much between messages (a relay record
// is about 16 KiB); a larger message's buffer is given back after it.
constexpr std::size_t READ_BUFFER_KEPT_BYTES = 256 * 1024;

// Messages read ahead of read() hold at most about this much (and one
// message more, which may be as large as the largest accepted), besides
// RELAY_READ_AHEAD_MESSAGES at most.
constexpr std::size_t READ_AHEAD_BYTES = 256 * 1024;

// Set on a thread once it has used the TLS library.
thread_local bool t_used_tls = false;

Error error_from(const beast::error_code& ec) {
  ErrorKind kind = ErrorKind::Other;
  if (ec == net::error::timed_out) {
    kind = ErrorKind::TimedOut;
  } else if (ec == net::error::eof || ec == net::ssl::error::stream_truncated) {
    kind = ErrorKind::UnexpectedEnd;
  } else if (ec.category() == boost::system::system_category()) {
    kind = error_kind_from_errno(ec.value());
  }
  return Error{kind, ec.message()};
}

// What a pending operation reports back; shared with its handler so that a
// caller that gives up waiting never leaves the handler a dangling reference.
struct OpState {
  bool done = false;
  beast::error_code ec;
};

struct WakeState {
  std::atomic<bool> posted{false};
  bool woken = false;  // touched only by the thread running the loop
};

class LoopWaker final : public RelayWebsocket::Waker {
 public:
  LoopWaker(std::weak_ptr<net::io_context> ioc, std::shared_ptr<WakeState> state)
      : ioc_(std::move(ioc)), state_(std::move(state)) {}
  void wake() override {
    if (state_->posted.exchange(true)) return;  // one wake-up in flight is enough
    if (auto ioc = ioc_.lock()) {
      net::post(*ioc, [state = state_] {
        state->posted = false;
        state->woken = true;
      });
    }
  }

 private:
  std::weak_ptr<net::io_context> ioc_;
  std::shared_ptr<WakeState> state_;
};

template <class Ws>
class WsImpl final : public RelayWebsocket {
  static constexpr bool kTls = std::is_same_v<Ws, TlsWs>;

 public:
  WsImpl(std::shared_ptr<net::io_context> ioc, std::unique_ptr<ssl::context> tls, std::size_t max_message_bytes,
         std::size_t max_text_bytes)
      : ioc_(std::move(ioc)), tls_(std::move(tls)), ws_(make_stream()), max_text_(max_text_bytes) {
    ws_.read_message_max(max_message_bytes);
    ws_.auto_fragment(false);
    // Masking needs a copy of the payload; a buffer that holds a whole
    // record lets each message leave in one write instead of 4 KiB pieces.
    ws_.write_buffer_bytes(WRITE_BUFFER_BYTES);
  }

  ~WsImpl() override {
    // Let the aborted operations finish while this object still exists.
    beast::error_code ec;
    beast::get_lowest_layer(ws_).socket().close(ec);
    ioc_->restart();
    ioc_->poll();
  }

  Ws& stream() { return ws_; }

  Status connect(const tcp::resolver::results_type& addresses, Clock::time_point deadline) {
    beast::error_code last = net::error::host_not_found;
    auto& sock = beast::get_lowest_layer(ws_).socket();
    for (const auto& entry : addresses) {
      beast::error_code ec;
      sock.close(ec);
      sock.open(entry.endpoint().protocol(), ec);
      if (ec) {
        last = ec;
        continue;
      }
      ::fcntl(sock.native_handle(), F_SETFD, FD_CLOEXEC);
      auto op = std::make_shared<OpState>();
      sock.async_connect(entry.endpoint(), [op](const beast::error_code& e) {
        op->done = true;
        op->ec = e;
      });
      if (auto waited = wait(op, deadline); !waited) return waited;
      if (!op->ec) {
        sock.set_option(tcp::no_delay(true), ec);  // input events leave at once
        // What we write after a file's records (a heartbeat, an input
        // event) then waits behind little on a slow link, not behind the
        // megabytes the system would otherwise take.
        limit_unsent(RELAY_SOCKET_UNSENT_BYTES);
        return {};
      }
      last = op->ec;
    }
    beast::error_code ignored;
    sock.close(ignored);
    return std::unexpected(error_from(last));
  }

  Status tls_handshake(Clock::time_point deadline) {
    if constexpr (kTls) {
      auto op = std::make_shared<OpState>();
      ws_.next_layer().async_handshake(ssl::stream_base::client, [op](const beast::error_code& e) {
        op->done = true;
        op->ec = e;
      });
      if (auto waited = wait(op, deadline); !waited) return waited;
      if (op->ec) return std::unexpected(error_from(op->ec));
    }
    (void)deadline;
    return {};
  }

  Status ws_handshake(const RelayUrl& url, Clock::time_point deadline) {
    auto op = std::make_shared<OpState>();
    ws_.async_handshake(url.host_header(), url.target, [op](const beast::error_code& e) {
      op->done = true;
      op->ec = e;
    });
    if (auto waited = wait(op, deadline); !waited) return waited;
    if (op->ec) return std::unexpected(error_from(op->ec));
    websocket::stream_base::timeout limits{};
    limits.handshake_timeout = CLOSE_HANDSHAKE_LIMIT;
    limits.idle_timeout = websocket::stream_base::none();
    limits.keep_alive_pings = false;
    ws_.set_option(limits);
    return {};
  }

  Status send_text(std::string_view text, Clock::time_point deadline) override {
    return send(true, net::const_buffer(text.data(), text.size()), deadline);
  }

  Status send_binary(std::span<const std::uint8_t> bytes, Clock::time_point deadline) override {
    return send(false, net::const_buffer(bytes.data(), bytes.size()), deadline);
  }

  RelayRead read(Clock::duration wait_for) override {
    if constexpr (kTls) t_used_tls = true;
    if (arrived_.empty()) {
      if (final_) return *final_;
      if (!reading_) arm_read();
      // What has already arrived is taken even with no time to wait.
      ioc_->restart();
      ioc_->poll();
    }
    const auto deadline = Clock::now() + wait_for;
    while (arrived_.empty()) {
      if (wake_->woken) {
        wake_->woken = false;
        return {};
      }
      if (Clock::now() >= deadline) return {};
      ioc_->restart();
      ioc_->run_one_until(deadline);
    }
    RelayRead out = std::move(arrived_.front());
    arrived_.pop_front();
    arrived_bytes_ -= held_bytes(out);
    if (out.kind == RelayRead::Kind::Closed || out.kind == RelayRead::Kind::Failed) {
      final_ = out;
    } else if (!reading_ && !read_ended_) {
      arm_read();  // keep one read pending: pings are answered whenever the loop runs
    }
    return out;
  }

  std::shared_ptr<Waker> waker() override { return std::make_shared<LoopWaker>(ioc_, wake_); }

  void limit_unsent(std::size_t bytes) override {
    (void)limit_unsent_bytes(beast::get_lowest_layer(ws_).socket().native_handle(), bytes);
  }

  void offer_buffer(std::vector<std::uint8_t> buffer) override {
    if (spare_.capacity() == 0) spare_ = std::move(buffer);
  }
  bool holds_buffer() const override { return spare_.capacity() != 0; }

 private:
  Ws make_stream() {
    if constexpr (kTls) {
      return Ws(*ioc_, *tls_);
    } else {
      return Ws(*ioc_);
    }
  }

  void arm_read() {
    reading_ = true;
    ws_.async_read(buffer_, [this](const beast::error_code& ec, std::size_t) {
      reading_ = false;
      RelayRead r;
      if (!ec) {
        const auto* first = static_cast<const std::uint8_t*>(buffer_.data().data());
        const auto* last = first + buffer_.size();
        if (ws_.got_text() && buffer_.size() > max_text_) {
          r.kind = RelayRead::Kind::TextTooLong;
          r.size = buffer_.size();
        } else if (ws_.got_text()) {
          r.kind = RelayRead::Kind::Text;
          r.data.assign(first, last);
        } else {
          r.kind = RelayRead::Kind::Binary;
          r.bytes = std::move(spare_);
          spare_.clear();
          r.bytes.assign(first, last);
        }
        buffer_.consume(buffer_.size());
        // One large message must not keep its buffer for the whole session.
        if (buffer_.capacity() > READ_BUFFER_KEPT_BYTES) buffer_.shrink_to_fit();
      } else if (ec == websocket::error::closed) {
        r.kind = RelayRead::Kind::Closed;
      } else {
        r.kind = RelayRead::Kind::Failed;
        r.error = error_from(ec);
      }
      read_ended_ = r.kind == RelayRead::Kind::Closed || r.kind == RelayRead::Kind::Failed;
      arrived_bytes_ += held_bytes(r);
      arrived_.push_back(std::move(r));
      // Read on at once while there is room, also while a send waits (on a
      // slow link the io thread spends most of its time there): a relay
      // that says why it ends the session ("replaced", "peer_gone") and
      // then resets the connection fails that send, and the websocket
      // aborts every read after a failed write, so a word not yet parsed by
      // then is lost, and the user is told of a failed send instead.
      if (!read_ended_ && arrived_.size() < RELAY_READ_AHEAD_MESSAGES && arrived_bytes_ < READ_AHEAD_BYTES) {
        arm_read();
      }
    });
  }

  static std::size_t held_bytes(const RelayRead& r) { return r.data.capacity() + r.bytes.capacity(); }

  Status send(bool text, net::const_buffer bytes, Clock::time_point deadline) {
    if constexpr (kTls) t_used_tls = true;
    if (final_ || broken_) return fail(ErrorKind::BrokenPipe, "websocket is no longer usable");
    // Only once the socket asks for more (it holds less than half its
    // unsent limit): written at once, a message would go in behind all the
    // socket still holds, since the system appends to its last unsent piece
    // whatever the limit, and all of it waits ahead of the next heartbeat.
    auto room = std::make_shared<OpState>();
    beast::get_lowest_layer(ws_).socket().async_wait(tcp::socket::wait_write, [room](const beast::error_code& e) {
      room->done = true;
      room->ec = e;
    });
    if (auto waited = wait(room, deadline); !waited) return waited;
    ws_.text(text);
    auto op = std::make_shared<OpState>();
    ws_.async_write(bytes, [op](const beast::error_code& e, std::size_t) {
      op->done = true;
      op->ec = e;
    });
    if (auto waited = wait(op, deadline); !waited) return waited;
    if (op->ec) {
      broken_ = true;
      return std::unexpected(error_from(op->ec));
    }
    return {};
  }

  // Runs the loop until the operation is done or the deadline passes; past
  // the deadline the connection is closed (which ends the operation) and the
  // stream is not used again.
  Status wait(const std::shared_ptr<OpState>& op, Clock::time_point deadline) {
    while (!op->done) {
      if (Clock::now() >= deadline) {
        broken_ = true;
        beast::error_code ec;
        beast::get_lowest_layer(ws_).socket().close(ec);
        return fail(ErrorKind::TimedOut, "timed out");
      }
      ioc_->restart();
      ioc_->run_one_until(deadline);
    }
    return {};
  }

  std::shared_ptr<net::io_context> ioc_;  // first: outlives everything below
  std::unique_ptr<ssl::context> tls_;
  Ws ws_;
  beast::flat_buffer buffer_;
  std::vector<std::uint8_t> spare_;  // for the next binary message
  std::size_t max_text_;
  std::shared_ptr<WakeState> wake_ = std::make_shared<WakeState>();
  bool reading_ = false;
  bool read_ended_ = false;  // a read gave Closed or Failed: none follows
  bool broken_ = false;
  // Messages read and not yet taken by read(), oldest first, with the bytes
  // they hold.
  std::deque<RelayRead> arrived_;
  std::size_t arrived_bytes_ = 0;
  std::optional<RelayRead> final_;
};

bool is_ip_literal(const std::string& host) {
  beast::error_code ec;
  net::ip::make_address(host, ec);
  return !ec;
}

Status check_deadline(Clock::time_point deadline) {
  if (Clock::now() >= deadline) return fail(ErrorKind::TimedOut, "timed out");
  return {};
}

}  // namespace

namespace {

// The TLS library must not free its global state while the process exits:
// a detached connect thread may still be inside a handshake then.
void init_tls_library() {
  static std::once_flag once;
  std::call_once(once, [] { OPENSSL_init_ssl(OPENSSL_INIT_NO_ATEXIT, nullptr); });
  t_used_tls = true;
}

}  // namespace

void RelayWebsocket::release_thread_state() {
  if (!t_used_tls) return;
  t_used_tls = false;
  ERR_clear_error();
  OPENSSL_thread_stop();
}

Result<std::unique_ptr<RelayWebsocket>> RelayWebsocket::open(const RelayUrl& url, std::string_view trust_anchors_pem,
                                                             std::size_t max_message_bytes, std::size_t max_text_bytes,
                                                             Clock::time_point deadline) {
  try {
    auto ioc = std::make_shared<net::io_context>(1);
    // Name lookup blocks this thread (the connect thread); the caller waits
    // only until its own deadline.
    tcp::resolver resolver(*ioc);
    beast::error_code ec;
    const auto addresses = resolver.resolve(url.host, std::to_string(url.port), ec);
    if (ec) return std::unexpected(error_from(ec));
    if (auto ok = check_deadline(deadline); !ok) return std::unexpected(ok.error());

    if (!url.tls) {
      auto ws = std::make_unique<WsImpl<PlainWs>>(ioc, nullptr, max_message_bytes, max_text_bytes);
      if (auto ok = ws->connect(addresses, deadline); !ok) return std::unexpected(ok.error());
      if (auto ok = ws->ws_handshake(url, deadline); !ok) return std::unexpected(ok.error());
      return std::unique_ptr<RelayWebsocket>(std::move(ws));
    }

    init_tls_library();
    auto ctx = std::make_unique<ssl::context>(ssl::context::tls_client);
    ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                     ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
    ctx->set_verify_mode(ssl::verify_peer);
    const std::string_view anchors = trust_anchors_pem.empty() ? relay_builtin_trust_anchors() : trust_anchors_pem;
    ctx->add_certificate_authority(net::buffer(anchors.data(), anchors.size()), ec);
    if (ec) return fail(ErrorKind::InvalidData, "trust anchors unusable: " + ec.message());

    auto ws = std::make_unique<WsImpl<TlsWs>>(ioc, std::move(ctx), max_message_bytes, max_text_bytes);
    SSL* ssl_handle = ws->stream().next_layer().native_handle();
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl_handle);
    if (is_ip_literal(url.host)) {
      if (X509_VERIFY_PARAM_set1_ip_asc(param, url.host.c_str()) != 1) {
        return fail(ErrorKind::InvalidInput, "cannot check the certificate against " + url.host);
      }
    } else {
      // Server name indication, and the name the certificate must carry.
      if (SSL_set_tlsext_host_name(ssl_handle, url.host.c_str()) != 1 ||
          (X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS),
           X509_VERIFY_PARAM_set1_host(param, url.host.c_str(), url.host.size()) != 1)) {
        return fail(ErrorKind::InvalidInput, "cannot check the certificate against " + url.host);
      }
    }
    if (auto ok = ws->connect(addresses, deadline); !ok) return std::unexpected(ok.error());
    if (auto ok = ws->tls_handshake(deadline); !ok) return std::unexpected(ok.error());
    if (auto ok = ws->ws_handshake(url, deadline); !ok) return std::unexpected(ok.error());
    return std::unique_ptr<RelayWebsocket>(std::move(ws));
  } catch (const std::exception& e) {
    return fail(ErrorKind::Other, e.what());
  }
}

}  // namespace bw
