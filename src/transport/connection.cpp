#include "transport/connection.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>

namespace bw {
namespace {

// Waits until the socket has something to read or `deadline` passes; false
// (with errno set to ETIMEDOUT, or the error of poll) when it did not.
bool wait_readable(const Socket& socket, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) {
      errno = ETIMEDOUT;
      return false;
    }
    // Whole milliseconds, rounded up so the wait never ends early.
    const auto ms = std::min<long long>(std::chrono::ceil<std::chrono::milliseconds>(left).count(), 1 << 30);
    pollfd pfd{socket.fd(), POLLIN, 0};
    const int rc = ::poll(&pfd, 1, static_cast<int>(ms));
    if (rc > 0) return true;
    if (rc < 0 && errno != EINTR) return false;
  }
}

}  // namespace

Connection wrap_connection(Socket socket) {
  (void)socket.set_write_timeout(CONNECTION_SEND_TIMEOUT);
  return Connection(std::move(socket));
}

Result<std::optional<PeerMessage>> Connection::receive(bool decode_first,
                                                      std::optional<std::chrono::steady_clock::time_point> deadline) {
  // Records an oversized header so that the connection stays failed.
  auto frame_failure = [this](const FrameError& e) {
    if (e.kind == FrameErrorKind::Oversized) failed_ = e;
    return std::unexpected(frame_error_to_io(e));
  };

  for (bool first = true;; first = false) {
    if (queue_head_ < queue_.size()) {
      Result<std::optional<PeerMessage>> out(std::in_place, std::in_place, std::move(queue_[queue_head_++]));
      if (queue_head_ == queue_.size()) {
        queue_.clear();
        queue_head_ = 0;
      }
      return out;
    }
    if (failed_) return std::unexpected(frame_error_to_io(*failed_));

    if (decode_first && first) {
      auto r = decode_frame(buffer_, max_payload_);
      if (!r) return frame_failure(r.error());
      if (*r) return std::move(*r);
    }

    if (deadline && !wait_readable(socket_, *deadline)) {
      if (errno == ETIMEDOUT) return fail(ErrorKind::TimedOut, "timed out waiting for a whole message");
      return std::unexpected(error_from_errno(errno));
    }
    auto area = buffer_.prepare(CONNECTION_READ_SIZE);
    auto n = socket_.read_some(area);
    if (!n) {
      buffer_.commit(0);
      return std::unexpected(n.error());
    }
    buffer_.commit(*n);

    if (*n == 0) {
      // End of stream. A frame still complete in the buffer (one left behind
      // an earlier error) is handed out rather than lost; a partial frame is
      // dropped silently.
      auto r = decode_frame(buffer_, max_payload_);
      if (!r) return frame_failure(r.error());
      if (*r) return std::move(*r);
      buffer_.clear();
      return std::nullopt;
    }

    for (;;) {
      auto r = decode_frame(buffer_, max_payload_);
      if (!r) return frame_failure(r.error());
      if (!*r) break;
      queue_.push_back(std::move(**r));
    }
  }
}

Result<std::optional<PeerMessage>> recv_message(Connection& conn) { return conn.receive(false, std::nullopt); }

Result<std::optional<PeerMessage>> conn_recv_message(Connection& conn) { return conn.receive(true, std::nullopt); }

Result<std::optional<PeerMessage>> conn_recv_message_by(Connection& conn,
                                                        std::chrono::steady_clock::time_point deadline) {
  return conn.receive(true, deadline);
}

bool is_wait_timeout(const Error& error) {
  return error.kind == ErrorKind::WouldBlock || error.kind == ErrorKind::TimedOut;
}

Status send_message(const Socket& socket, const PeerMessage& message) {
  return socket.write_all(encode_message(message));
}

Result<Connection> connect_peer_addresses(std::span<const SocketAddress> addresses,
                                          std::chrono::nanoseconds timeout) {
  if (addresses.empty()) return fail(ErrorKind::InvalidInput, "address resolved to nothing");
  Error last;
  for (const auto& addr : addresses) {
    auto s = connect_with_timeout(addr, timeout);
    if (!s) {
      last = s.error();
      continue;
    }
    if (auto nd = s->set_nodelay(true); !nd) return std::unexpected(nd.error());  // s closes here
    return wrap_connection(std::move(*s));
  }
  return std::unexpected(last);
}

Result<Connection> connect_peer(std::string_view address, std::chrono::nanoseconds timeout) {
  auto addrs = resolve_socket_addresses(address);
  if (!addrs) return std::unexpected(addrs.error());
  return connect_peer_addresses(*addrs, timeout);
}

}  // namespace bw
