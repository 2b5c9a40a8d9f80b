// A framed connection to a peer: the receive side of one socket.
//
// A Connection owns its Socket, a receive buffer (bytes read but not yet taken
// as frames) and a queue of decoded messages not yet handed out. It belongs to
// the one thread that receives on it. Sending is a free operation on a
// Socket: writers on other threads use their own handle (`socket().try_clone()`)
// and, when several threads write one connection, share it behind a lock
// (SharedWriter) so that frames never interleave.
//
// Receive errors: a frame error is reported as InvalidData with the frame
// error's text; the caller must then end the connection. After an oversized
// header the connection stays failed: every later receive returns the same
// error without reading more, so the buffer cannot grow without bound.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "foundation/error.h"
#include "transport/frame_codec.h"
#include "transport/peer_message.h"
#include "transport/socket.h"

namespace bw {

// Send timeout every wrapped connection gets.
inline constexpr std::chrono::seconds CONNECTION_SEND_TIMEOUT{5};

// Bytes a wrapped TCP connection keeps written but unsent at most (about:
// TCP_NOTSENT_LOWAT). A Ping or an input event written after a file's chunks
// waits behind these, the chunk being written and what is on the wire; the
// system would otherwise take megabytes, seconds on a slow link. A fast link
// keeps its speed: the bytes on the wire are not counted, only those waiting
// to go, and the writer refills them as soon as half have gone.
inline constexpr std::size_t CONNECTION_UNSENT_BYTES = 16 * 1024;

// Bytes asked of the socket per read beyond what the frame at the front of the
// buffer still lacks. A read asks for the rest of a large frame at once (a
// file chunk comes in one read, not eight), plus this much of what follows; a
// burst of small frames is thus still decoded out of at most this many bytes.
inline constexpr std::size_t CONNECTION_READ_SIZE = 4096;

class Connection;

// Wraps a connected socket: 5 s send timeout and at most
// CONNECTION_UNSENT_BYTES unsent (failures to set them are ignored), empty
// buffer and queue.
Connection wrap_connection(Socket socket);

// The next message; none at the end of the stream (a partial frame left then
// is dropped); or an I/O error. Takes a queued message first, otherwise reads
// once (the rest of the frame at the front, if its header is in, plus up to
// 4096 bytes) and decodes every complete frame of the buffer.
Result<std::optional<PeerMessage>> recv_message(Connection& conn);

// Like recv_message, but first tries to decode what the buffer already holds
// before reading.
Result<std::optional<PeerMessage>> conn_recv_message(Connection& conn);

// Like conn_recv_message, but the whole wait ends at `deadline`, however the
// bytes trickle in: when no whole message has arrived by then it fails with
// TimedOut ("timed out waiting for a whole message"); the bytes already read
// stay in the buffer for a later call. The socket's own read timeout is not
// used (each read waits in poll first).
Result<std::optional<PeerMessage>> conn_recv_message_by(Connection& conn, std::chrono::steady_clock::time_point deadline);

// Whether an error is a wait that ran out: a read timeout or a passed deadline.
bool is_wait_timeout(const Error& error);

class Connection {
 public:
  Connection(Connection&&) noexcept = default;
  Connection& operator=(Connection&&) noexcept = default;

  const Socket& socket() const { return socket_; }
  // Bytes held that are not yet taken as frames.
  std::size_t buffered_bytes() const { return buffer_.size(); }
  // Decoded messages not yet handed out.
  std::size_t queued_messages() const { return queue_.size() - queue_head_; }

  // Largest frame (N of the header) accepted from now on; a larger header is
  // an Oversized error like one above MAX_FRAME_PAYLOAD. Lets a receiver that
  // expects a small message (the first frame of an unauthenticated peer) keep
  // the buffer small.
  void set_max_frame_payload(std::uint32_t max) { max_payload_ = max; }

 private:
  explicit Connection(Socket socket) : socket_(std::move(socket)) {}
  friend Connection wrap_connection(Socket socket);
  friend Result<std::optional<PeerMessage>> recv_message(Connection& conn);
  friend Result<std::optional<PeerMessage>> conn_recv_message(Connection& conn);
  friend Result<std::optional<PeerMessage>> conn_recv_message_by(Connection& conn,
                                                                 std::chrono::steady_clock::time_point deadline);
  Result<std::optional<PeerMessage>> receive(bool decode_first,
                                             std::optional<std::chrono::steady_clock::time_point> deadline);
  // Bytes to ask of the socket in the next read.
  std::size_t read_size() const;

  Socket socket_;
  FrameBuffer buffer_;
  // First-in first-out: messages from queue_head_ on are waiting. Emptied
  // (capacity kept) once drained, so a steady stream allocates nothing.
  std::vector<PeerMessage> queue_;
  std::size_t queue_head_ = 0;
  std::optional<FrameError> failed_;  // set by an oversized header; sticky
  std::uint32_t max_payload_ = MAX_FRAME_PAYLOAD;
};

// Encodes the message and writes the whole frame; a chunk frame goes out as its
// head and its data in one sendmsg, without a copy of the data. The result is
// the write's error, if any (a write blocked past the send timeout fails).
// Takes no lock: threads sharing a connection serialise frames themselves.
Status send_message(const Socket& socket, const PeerMessage& message);

// Resolves `address` ("<ip>:<port>" or "<host>:<port>"), tries each address
// in the resolver's order with `timeout`, turns no-delay on for the first that
// connects and wraps it. Fails with "address resolved to nothing"
// (InvalidInput) for an empty resolution, otherwise with the last attempt's
// error.
Result<Connection> connect_peer(std::string_view address, std::chrono::nanoseconds timeout);

// The same over addresses already resolved.
Result<Connection> connect_peer_addresses(std::span<const SocketAddress> addresses,
                                          std::chrono::nanoseconds timeout);

// A socket handle behind the session's write lock, for the threads that write
// one session (the session thread, clipboard watcher, screen stream, bulk
// worker; on the controller, the pump and its bulk worker). Each send holds
// the writer for exactly one frame, so other frames interleave between the
// chunks of a long transfer. Share it through a shared_ptr; any thread.
//
// Two kinds of send. `send` is for control frames (heartbeat, probe answer,
// input, clipboard text, screen switch): it goes next, ahead of every bulk
// frame still waiting. `send_bulk` is for the frames of long transfers
// (screen frames, files, images): it waits while a control frame waits, so a
// stream that sends chunk after chunk yields the writer between two chunks
// and a Pong never queues behind the rest of a frame or a file. A frame
// already being written is never cut: a control frame waits for at most the
// bulk frame in flight (which the send timeout bounds).
//
// A bulk frame takes its turn only once the socket would take it: on a slow
// link the socket stays full, and a bulk sender that waited inside its write
// held the writer, so a heartbeat queued meanwhile went out behind that
// whole frame, another 32 KiB ahead of it (a third of a second at 100 kB/s).
// A socket that takes nothing for the send timeout fails the bulk send as a
// blocked write would.
class SharedWriter {
 public:
  explicit SharedWriter(Socket socket) : socket_(std::move(socket)) {}
  Status send(const PeerMessage& message) { return send_as(message, true); }
  Status send_bulk(const PeerMessage& message);
  // Ends the connection for every handle (errors ignored). Takes no lock, so
  // it also wakes a writer blocked in a send.
  void shutdown() { (void)socket_.shutdown_both(); }
  // Control frames waiting for their turn right now (for tests).
  std::size_t control_waiting() const {
    std::lock_guard lock(turn_mutex_);
    return control_waiting_;
  }

 private:
  Status send_as(const PeerMessage& message, bool control) {
    {
      std::unique_lock lock(turn_mutex_);
      if (control) {
        ++control_waiting_;
        turn_.wait(lock, [this] { return !writing_; });
        --control_waiting_;
      } else {
        turn_.wait(lock, [this] { return !writing_ && control_waiting_ == 0; });
      }
      writing_ = true;
    }
    struct Done {
      SharedWriter& writer;
      ~Done() {
        {
          std::lock_guard lock(writer.turn_mutex_);
          writer.writing_ = false;
        }
        writer.turn_.notify_all();
      }
    } done{*this};
    return send_message(socket_, message);
  }

  mutable std::mutex turn_mutex_;  // guards the three fields below, never held across a write
  std::condition_variable turn_;
  bool writing_ = false;             // a frame is being written
  std::size_t control_waiting_ = 0;  // control frames waiting for the writer
  Socket socket_;
};

}  // namespace bw
