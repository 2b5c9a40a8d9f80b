// The controlling side of an engine: the session loop that serves the one
// paired peer of the canvas.
//
// controller_session_loop picks the peer once (the first machine, other than
// the local one, with a pair token and an address), then runs controller
// sessions (engine/controller_pump.h) against it over and over: it reloads
// the peer's record from settings.json before each attempt, publishes
// "connecting", counts failed attempts (a busy peer is not counted; a refused
// pairing ends in "error" with repair; three failures without auto-reconnect
// end in "error", ten in "offline"), waits 3 to 30 s between attempts while
// watching `stop`, turns each failure into a hint for the user, and looks for
// the peer at another address (address healing) when a LAN-path peer did
// not answer.
//
// One thread per engine (started by the supervisor, detached); it runs the
// pump on itself. It shares only EngineShared (the stop flag, the status
// through the engine's publisher) and the files it reads (settings.json in
// the engine's configuration directory, the account sign-in). Waits and the
// clock come from EngineShared::options.controller.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/engine_shared.h"
#include "foundation/engine_status.h"
#include "foundation/error.h"
#include "foundation/settings.h"

namespace bw {

// The thread body: runs until the engine stops, the peer leaves the canvas or
// the rules give up. Catches nothing itself (spawn_engine_thread does).
void controller_session_loop(Settings settings, std::shared_ptr<EngineShared> shared);

// The peer this computer serves: the first machine, in list order, whose id
// differs from `self_id` and which has a pair token and an address. With
// `same_as`, only a machine with that record's token or id qualifies (the
// peer found again in reloaded settings).
const Machine* find_served_peer(const std::vector<Machine>& machines, const std::string& self_id,
                                const Machine* same_as = nullptr);

// The hint shown to the user for a failed attempt (first matching test on the
// lower-cased error text: injection probe, timeout, capture, missing peer
// machine, refused; else the general hint with the error's text).
std::string connect_failure_hint(const Error& error);

// The back-off before the next attempt after `attempts` failures in a row
// (3, 6, 12, 24 s, then 30 s with the shipped options).
std::chrono::milliseconds backoff_wait(std::uint32_t attempts, const ControllerOptions& options);

// How an attempt ended: the error (none for a normal end), whether the peer
// passed the injection probe, and how long the attempt lasted.
struct AttemptOutcome {
  std::optional<Error> error;
  bool passed = false;
  std::chrono::steady_clock::duration lasted{};
};

// What the loop does after an attempt (the engine not stopping).
struct AttemptVerdict {
  bool end = false;                     // the loop ends (after publishing)
  std::optional<EngineStatus> publish;  // published with the engine's publisher
  bool heal = false;                    // look for the peer at another address
  std::vector<std::string> log;         // engine log lines, in order
};

// The counting rules. `attempts` (failures in a row) is updated: a busy peer
// leaves it, a good session (probe passed, 10 s or more) restarts it at 1 (at
// 0 after a normal end), every other failure raises it; three failures
// without auto-reconnect end in "error" with the hint, ten in "offline"; an
// authentication rejection ends in "error" with repair. A normal end without
// auto-reconnect ends in "offline", so the status does not stay "connected".
// Healing follows a counted failure of a peer that did not pass the probe,
// unless the peer is reached through the relay (path "relay").
AttemptVerdict judge_attempt(std::uint32_t& attempts, const Machine& record, bool auto_reconnect,
                             const AttemptOutcome& outcome, const ControllerOptions& options);

// True for the refusal of a peer that another computer controls: permission
// denied with "(code 3)" in the text.
bool is_busy_peer(const Error& error);

}  // namespace bw
