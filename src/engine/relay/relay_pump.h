// The relay pump: one session's bytes between a local TCP connection and the
// relay, sealed into records on the way out and opened on the way in.
//
// relay_pump_session runs the opening direction on its caller's thread and
// starts relay_pump_encrypt_loop for the sealing direction; the two share
// only the stop flag, the relay connection and the local connection through
// separate handles. Whichever side stops first closes the relay connection,
// so a relay connection serves one pumped session only. Any record that
// fails to open ends the whole stream (logged once).
#pragma once

#include <cstddef>
#include <memory>

#include "engine/relay/relay_path_options.h"
#include "engine/relay/relay_records.h"
#include "engine/relay/relay_splice.h"
#include "transport/relay/relay_connection.h"
#include "transport/socket.h"

namespace bw {

// What the sealing direction reads from the local connection at most, one
// record's worth, and the largest record it makes of it.
inline constexpr std::size_t RELAY_PUMP_PIECE_BYTES = 16 * 1024;
inline constexpr std::size_t RELAY_PUMP_RECORD_BYTES = RELAY_PUMP_PIECE_BYTES + RELAY_RECORD_MIN_SIZE;

// The receive buffer asked for on the pump's local connection (the system
// doubles it for its own bookkeeping, and the connection then holds about
// twice as much). Everything in it waits ahead of the engine's next
// heartbeat, and it can only grow on a live connection, so it stays at
// RELAY_LOCAL_RECEIVE_BUFFER_MIN_BYTES (two of the engine's segments) and
// grows to RELAY_LOCAL_RECEIVE_BUFFER_BYTES (four) only once the relay
// connection's send budget (relay_send_budget) reaches
// RELAY_LOCAL_RECEIVE_BUFFER_GROW_AT, a link of several megabytes a second
// that drains it in milliseconds, and still in a tenth of a second after a
// tenfold drop. A link that slow keeps the buffer small: the outbound
// queue, which follows the budget both ways, holds the rest.
inline constexpr std::size_t RELAY_LOCAL_RECEIVE_BUFFER_BYTES = 32 * 1024;
inline constexpr std::size_t RELAY_LOCAL_RECEIVE_BUFFER_MIN_BYTES = 16 * 1024;
inline constexpr std::size_t RELAY_LOCAL_RECEIVE_BUFFER_GROW_AT = 128 * 1024;

// The largest segment the engine sends the pump on their local connection,
// announced by the pump's end (the bridge's listener, the responder's
// connect). Unasked, a loopback connection sends segments of 32 to 64 KiB,
// and one that does not fit a small receive buffer is dropped and sent again
// only after the retransmission timeout, again and again: a 16 MiB stream
// into a 16 KiB buffer took 27 s instead of 0.7, and on a slow relay link
// the dropped segment waited ahead of every heartbeat. Segments of 16 KiB
// (one relay record's worth) keep a fast link as fast as larger ones did.
inline constexpr std::size_t RELAY_LOCAL_MAX_SEGMENT = 16 * 1024;

// The receive buffer for the pump's local connection at a send budget of
// `budget` bytes.
std::size_t relay_local_receive_buffer(std::size_t budget);

// Pumps until either side ends or the stop flag is raised, then shuts the
// local connection down, closes the relay connection, waits for the sealing
// direction and closes the local connection.
void relay_pump_session(Socket local, std::shared_ptr<RelayConnection> relay, RelayCryptoState crypto,
                        StopFlag stop, const RelayPathOptions& options = {});

// The same, setting `peer_record_opened` once a record of the peer has
// opened: only then has the peer shown that it holds the key (the handshake
// frame before it anyone can forge).
void relay_pump_session_noting(Socket local, std::shared_ptr<RelayConnection> relay, RelayCryptoState crypto,
                               StopFlag stop, const RelayPathOptions& options, bool& peer_record_opened);

// The sealing direction: once the relay's queue has room for a record
// (looking at the stop flag at least every `send_retry`), reads up to
// 16 KiB from `local` (which has a read timeout), seals the read into one
// record and queues it (offered again as soon as there is room, should
// another sender have taken it), until the stop flag is raised. Closes the
// relay connection when it ends.
void relay_pump_encrypt_loop(Socket local, StopFlag stop, std::shared_ptr<RelayConnection> relay,
                             RelaySealer sealer, std::chrono::milliseconds send_retry = std::chrono::milliseconds(5));

// The controlling side's bridge thread on the relay route: accepts the one
// local connection and pumps it; the stop flag raised first closes the
// listener and the relay connection.
void relay_pump_accept_thread(Socket listener, StopFlag stop, std::shared_ptr<RelayConnection> relay,
                              RelayCryptoState crypto, RelayPathOptions options);

}  // namespace bw
