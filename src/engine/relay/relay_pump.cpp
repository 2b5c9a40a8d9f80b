#include "engine/relay/relay_pump.h"

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <optional>
#include <thread>

#include "engine/relay/relay_threads.h"
#include "foundation/engine_log.h"
#include "foundation/system_calls.h"

namespace bw {

namespace {

// What the engine writes waits in the local connection's receive buffer for
// sealing, all of it ahead of the next heartbeat; the system would let it
// grow to megabytes on a loopback connection. Sized by what the relay link
// drains in a few hundred milliseconds, a slow relay holds back the engine's
// writer instead, which lets heartbeats and input go before the next chunk
// of a file. A refusal leaves the system's choice.
void size_local_receive_buffer(const Socket& local, std::size_t budget) {
  const int bytes = static_cast<int>(relay_local_receive_buffer(budget));
  (void)::setsockopt(local.fd(), SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
}

}  // namespace

std::size_t relay_local_receive_buffer(std::size_t budget) {
  return budget >= RELAY_LOCAL_RECEIVE_BUFFER_GROW_AT ? RELAY_LOCAL_RECEIVE_BUFFER_BYTES
                                                      : RELAY_LOCAL_RECEIVE_BUFFER_MIN_BYTES;
}

void relay_pump_encrypt_loop(Socket local, StopFlag stop, std::shared_ptr<RelayConnection> relay,
                             RelaySealer sealer, std::chrono::milliseconds send_retry) {
  relay_guarded("encrypt loop", [&] {
    std::array<std::uint8_t, RELAY_PUMP_PIECE_BYTES> buffer{};
    std::size_t sized_for = relay_send_budget(*relay);
    while (!raised(stop)) {
      // Grown only, never shrunk: the engine's side has been told the
      // larger window already, and segments that no longer fit a smaller
      // buffer are dropped and sent again only after the retransmission
      // timeout (a fifth of a second each), which stalls a fast link.
      if (const std::size_t budget = relay_send_budget(*relay);
          relay_local_receive_buffer(budget) > relay_local_receive_buffer(sized_for)) {
        size_local_receive_buffer(local, budget);
        sized_for = budget;
      }
      // Read only once the queue has room for the record: one sealed and
      // held while it waits would be a record more ahead of the next
      // heartbeat, on top of what the local connection holds.
      if (!relay_wait_for_room(*relay, RELAY_PUMP_RECORD_BYTES, send_retry)) {
        if (!relay->alive()) break;
        continue;
      }
      auto n = local.read_some(buffer);
      if (!n) {
        if (n.error().kind == ErrorKind::WouldBlock || n.error().kind == ErrorKind::TimedOut) continue;
        break;
      }
      if (*n == 0) break;
      std::vector<std::uint8_t> record = relay_spare_buffer(*relay);
      sealer.seal_into(std::span<const std::uint8_t>(buffer.data(), *n), record);
      if (raised(stop)) break;
      bool sent = false;
      for (;;) {
        // The record's buffer itself goes into the queue; a refusal leaves it here.
        auto queued = relay_try_send_owned_data(*relay, record);
        if (queued) {
          sent = true;
          break;
        }
        if (queued.error().kind != ErrorKind::WouldBlock || raised(stop)) break;
        // Offered again as soon as the io thread has made room (at the
        // latest after `send_retry`, to look at the stop flag): a fixed
        // pause would leave a fast link idle once the small queue is sent.
        (void)relay_wait_for_room(*relay, record.size(), send_retry);
      }
      if (!sent) break;
    }
  });
  relay_close(*relay);
}

void relay_pump_session(Socket local, std::shared_ptr<RelayConnection> relay, RelayCryptoState crypto,
                        StopFlag stop, const RelayPathOptions& options) {
  bool unused = false;
  relay_pump_session_noting(std::move(local), std::move(relay), std::move(crypto), std::move(stop), options, unused);
}

void relay_pump_session_noting(Socket local, std::shared_ptr<RelayConnection> relay, RelayCryptoState crypto,
                               StopFlag stop, const RelayPathOptions& options, bool& peer_record_opened) {
  relay_guarded("pump", [&] {
    (void)local.set_read_timeout(options.copy_read_timeout);
    size_local_receive_buffer(local, relay_send_budget(*relay));
    auto dup = local.try_clone();
    if (!dup) return;
    // Whatever ends this direction (an exception included), the sealing
    // thread is told to end and joined before the frame goes: the local
    // connection's end stops its reads, the relay's close its sends.
    std::optional<CompanionThread> sealing;
    try {
      sealing.emplace(
          [dup = std::move(*dup), stop, relay, sealer = std::move(crypto.sealer), retry = options.send_retry]() mutable {
            (void)set_thread_name("relay-seal");
            relay_pump_encrypt_loop(std::move(dup), stop, relay, std::move(sealer), retry);
          },
          [&local, relay] {
            (void)local.shutdown_both();
            relay_close(*relay);
          });
    } catch (const std::system_error&) {
      relay_close(*relay);
      return;
    }
    RelayOpener& opener = crypto.opener;
    while (!raised(stop)) {
      std::optional<RelayEvent> event = relay_recv_event(*relay, options.pump_event_wait);
      if (!event) continue;
      const auto kind = event->kind;
      if (kind == RelayEvent::Kind::Data) {
        auto plain = opener.open_in_place(event->bytes);
        if (!plain) {
          elog_append("relay bridge: decryption FAILED, dropping the stream: " + fmt_relay_crypto_error(plain.error()));
          break;
        }
        peer_record_opened = true;
        if (!plain->empty() && !local.write_all(*plain)) break;
        relay_return_buffer(*relay, std::move(event->bytes));
      } else if (kind == RelayEvent::Kind::PeerGone || kind == RelayEvent::Kind::Replaced ||
                 kind == RelayEvent::Kind::Closed) {
        break;
      }
    }
    sealing->join();
  });
}

void relay_pump_accept_thread(Socket listener, StopFlag stop, std::shared_ptr<RelayConnection> relay,
                              RelayCryptoState crypto, RelayPathOptions options) {
  relay_guarded("bridge thread", [&] {
    std::optional<Socket> local = accept_local_polling(listener, stop, options.accept_poll);
    listener.close();
    if (!local) {
      relay_close(*relay);
      return;
    }
    relay_pump_session(std::move(*local), relay, std::move(crypto), stop, options);
  });
}

}  // namespace bw
