// Waiting in the account client's background threads (presence heartbeat,
// incoming code-pairing poll) and in the code-pairing job: a monotonic clock
// and a sleeper that tests replace, a stop signal, and deadlines that saturate
// instead of overflowing.
//
// Plain functions; any thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "foundation/stop_signal.h"

namespace bw {

using AccountClock = std::function<std::chrono::steady_clock::time_point()>;
// Sleeps for the given time. Tests hand in one that advances their own clock.
using AccountSleeper = std::function<void(std::chrono::milliseconds)>;
// Requested to end a background thread; null for a thread that runs until
// the process ends.
using AccountStopFlag = std::shared_ptr<StopSignal>;

std::chrono::steady_clock::time_point steady_now();

bool stop_requested(const AccountStopFlag& stop);

// Waits `wait` unless the stop is requested; false when it is (before or
// during the wait). Without a sleeper the thread sleeps through the whole
// wait and a stop ends it at once; a given sleeper is called once.
bool pause_unless_stopped(std::chrono::milliseconds wait, const AccountStopFlag& stop, const AccountSleeper& sleeper);

// `start` + `wait`, saturated at the clock's end instead of overflowing; a
// negative wait counts as none.
std::chrono::steady_clock::time_point saturating_deadline(std::chrono::steady_clock::time_point start,
                                                          std::chrono::milliseconds wait);

}  // namespace bw
