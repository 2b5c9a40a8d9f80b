#include "transport/connection.h"

#include <poll.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>

#include "foundation/system_calls.h"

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
  // Not a TCP socket (a local pair in tests), or a system without the
  // option: the system's own buffering stays.
  (void)limit_unsent_bytes(socket.fd(), CONNECTION_UNSENT_BYTES);
  return Connection(std::move(socket));
}

std::size_t Connection::read_size() const {
  const auto held = buffer_.bytes();
  if (held.size() < 4) return CONNECTION_READ_SIZE;
  const std::uint32_t n = std::uint32_t{held[0]} | std::uint32_t{held[1]} << 8 | std::uint32_t{held[2]} << 16 |
                          std::uint32_t{held[3]} << 24;
  // An oversized header never gets here (the connection is failed), but the
  // limit keeps the read bounded whatever the caller did.
  if (n > max_payload_) return CONNECTION_READ_SIZE;
  const std::size_t frame = 4 + std::size_t{n};
  const std::size_t missing = frame > held.size() ? frame - held.size() : 0;
  return missing + CONNECTION_READ_SIZE;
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
    auto area = buffer_.prepare(read_size());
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

namespace {

// Writes `head` then `body` with as few calls as the socket allows.
Status write_two(const Socket& socket, std::span<const std::uint8_t> head, std::span<const std::uint8_t> body) {
  while (!head.empty()) {
    iovec parts[2] = {{const_cast<std::uint8_t*>(head.data()), head.size()},
                      {const_cast<std::uint8_t*>(body.data()), body.size()}};
    const ssize_t n = send_parts_no_signal(socket.fd(), parts, body.empty() ? 1 : 2);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(error_from_errno(errno));
    }
    if (n == 0) return fail(ErrorKind::Other, "failed to write whole buffer");
    const auto sent = static_cast<std::size_t>(n);
    if (sent < head.size()) {
      head = head.subspan(sent);
    } else {
      body = body.subspan(sent - head.size());
      head = {};
    }
  }
  return body.empty() ? Status{} : socket.write_all(body);
}

}  // namespace

Status SharedWriter::send_bulk(const PeerMessage& message) {
  if (!socket_.wait_writable(std::chrono::duration_cast<std::chrono::milliseconds>(CONNECTION_SEND_TIMEOUT))) {
    return std::unexpected(error_from_errno(EWOULDBLOCK));
  }
  return send_as(message, false);
}

Status send_message(const Socket& socket, const PeerMessage& message) {
  // A chunk's data (file, image and screen transfers) goes out from where it
  // is, not from a copy: these frames are most of the bytes ever sent.
  if (const auto chunk = chunk_frame(message)) return write_two(socket, chunk->head, chunk->data);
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
