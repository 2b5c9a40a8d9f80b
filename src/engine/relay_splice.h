// The bridge thread of a hole-punched relay route: it accepts the one local
// connection of the bridge and copies bytes unchanged between it and the
// punched TCP connection to the peer's engine, one thread per direction.
//
// Ownership: plain_splice_loop owns the listener and the punched socket and
// closes both when it ends; the only state it shares with the bridge's owner
// is the stop flag, noticed within the accept poll while waiting and within
// the copy read timeout while copying.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>

#include "transport/socket.h"

namespace bw {

using StopFlag = std::shared_ptr<std::atomic<bool>>;

// Waits for one connection on the listener (switched to non-blocking) until
// the stop flag is raised, polling every `poll`. The connection is blocking,
// with no-delay (a failure there is ignored). None when the flag was raised
// or accepting failed.
std::optional<Socket> accept_local_polling(const Socket& listener, const StopFlag& stop,
                                           std::chrono::milliseconds poll = std::chrono::milliseconds(100));

// Copies from `from` to `to` in pieces of up to 16 KiB until the stop flag
// is raised, `from` ends or fails, or a write fails. `from` must have a read
// timeout, so the flag is looked at while nothing arrives.
void splice_copy(const Socket& from, const Socket& to, const StopFlag& stop);

// The second direction of a splice: copies bridge side to peer side with
// its own handles, then shuts its destination down and closes them.
void plain_splice_back(StopFlag stop, Socket from, Socket to);

// The thread body: accept, copy both ways, then shut both connections down
// and close everything.
void plain_splice_loop(Socket listener, StopFlag stop, Socket punched,
                       std::chrono::milliseconds poll = std::chrono::milliseconds(100),
                       std::chrono::milliseconds read_timeout = std::chrono::milliseconds(500));

}  // namespace bw
