// Starting, stopping and restarting the engine, and its supervisor thread.
//
// `EngineHost` is the part of the shell's state the lifecycle works on: the
// settings lock and the record copied at each start, the engine slot (its
// lock and the optional `EngineHandle`), the callback that stores pairings
// made as the answering side, and what a start needs besides (port, options,
// the detached workers). The shell owns one for the life of the process.
//
// Serialisation: start, stop (stop_engine_in_slot) and restart each hold the
// engine slot's lock for their whole work, so they run one after the other: a
// restart cannot bring back an engine that a stop has just ended, and two
// restarts never leave two engines. Lock order: the slot, then (briefly, to
// copy) the settings lock; the settings lock is never held while the slot's
// is taken. Nothing here waits for engine threads.
//
// engine_supervisor is the body of the supervisor thread: it runs the
// listener and waits only for it; the controller session loop and the relay
// responder run detached and end on their own once they see `stop`.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "engine/engine_shared.h"
#include "foundation/settings.h"

namespace bw {

// The shell's settings behind their lock, shared by reference with the
// engine's pairing callback.
struct SettingsSlot {
  std::mutex mutex;
  Settings settings;
};

struct EngineHost {
  std::shared_ptr<SettingsSlot> settings = std::make_shared<SettingsSlot>();
  // The engine slot.
  std::mutex engine_mutex;
  std::optional<EngineHandle> engine;
  // The shell's on_responder_paired; handed to every engine as its on_paired.
  PairedCallback on_responder_paired;
  std::uint16_t port = ENGINE_PORT;
  EngineOptions options;
  EngineWorkers workers = default_engine_workers();
};

// Builds and starts a new engine with a copy of the current settings and
// stores its handle in the slot; a handle already there is dropped first
// (which stops that engine). Never refuses. Also removes the state files an
// earlier version kept and this one no longer reads (remove_retired_state).
void svc_start_engine(EngineHost& host);

// The list of relayed sessions' peer prefixes that an earlier version kept
// against replay; session keys made it needless.
inline constexpr std::string_view RETIRED_RELAY_SEEN_FILE = "relayseen.json";

// Removes RETIRED_RELAY_SEEN_FILE from the configuration folder `dir` when it
// is there (logged once, "removed relayseen.json: relayed sessions no longer
// need it"); a failure is only logged.
void remove_retired_state(const std::filesystem::path& dir);

// With a handle in the slot: stops that engine and starts a new one with the
// settings as they are now. With an empty slot: nothing (no log line).
void svc_restart_engine(EngineHost& host);

// Takes the handle out of the slot and stops it (the body of the stop
// command). False when the slot was empty: then nothing is logged or published.
bool stop_engine_in_slot(EngineHost& host);

// The supervisor thread's body.
void engine_supervisor(EngineConfig config);

// The hint shown to the user for a listener that failed with `error_text`.
std::string engine_failure_hint(std::string_view error_text, std::uint16_t port);

}  // namespace bw
