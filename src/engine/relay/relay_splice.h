// Plumbing shared by the relay path's local bridge and the test stand-ins:
// waiting for the bridge's one local connection, and copying bytes
// unchanged from one connection to another.
//
// Threads: both calls run on their caller's thread; the only state they
// share with anyone is the stop flag, looked at within the accept poll
// while waiting and within the source's read timeout while copying.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>

#include "transport/socket.h"

namespace bw {

using StopFlag = std::shared_ptr<std::atomic<bool>>;

// Whether the flag is there and raised (no flag: never).
inline bool raised(const StopFlag& stop) { return stop && stop->load(); }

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

}  // namespace bw
