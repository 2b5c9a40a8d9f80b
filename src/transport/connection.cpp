#include "transport/connection.h"

namespace bw {

Connection wrap_connection(Socket socket) {
  (void)socket.set_write_timeout(CONNECTION_SEND_TIMEOUT);
  return Connection(std::move(socket));
}

Result<std::optional<PeerMessage>> Connection::receive(bool decode_first) {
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
      auto r = decode_frame(buffer_);
      if (!r) return frame_failure(r.error());
      if (*r) return std::move(*r);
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
      auto r = decode_frame(buffer_);
      if (!r) return frame_failure(r.error());
      if (*r) return std::move(*r);
      buffer_.clear();
      return std::nullopt;
    }

    for (;;) {
      auto r = decode_frame(buffer_);
      if (!r) return frame_failure(r.error());
      if (!*r) break;
      queue_.push_back(std::move(**r));
    }
  }
}

Result<std::optional<PeerMessage>> recv_message(Connection& conn) { return conn.receive(false); }

Result<std::optional<PeerMessage>> conn_recv_message(Connection& conn) { return conn.receive(true); }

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
