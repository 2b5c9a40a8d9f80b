// What the engine is doing, for the pages: the `EngineStatus` record, its JSON
// form (also mirrored into `engine-status.json` in the configuration
// directory), the status cell that holds the current record, and `NETSTAT`,
// the process-wide cell of ping round-trip statistics that the JSON carries
// while the phase is "connected".
//
// Threads and locks: any thread may publish, snapshot or touch the statistics.
// A StatusCell's lock is held only to copy or replace its record; NETSTAT's
// lock only to read or write its four fields. No function here holds both:
// the JSON (with its NETSTAT reading) is made before the status cell is locked.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace bw {

struct EngineStatus {
  std::string phase;   // "starting", "listening", "connecting", "connected", "pairing", "error", "offline", "stopped"
  std::string detail;  // a line for the user
  std::optional<std::string> peer_id;
  std::optional<std::string> peer_name;
  std::optional<std::string> path;           // "lan" or "relay"
  std::optional<std::string> controlled_by;  // who controls this computer
  std::optional<std::string> perm_hint;      // missing permission, e.g. "accessibility"
  std::uint64_t events = 0;                  // input events forwarded in the session
  bool repair = false;                       // the pairing is no longer valid

  bool operator==(const EngineStatus&) const = default;
};

// That phase, an empty detail, every optional text absent, no events, no repair.
EngineStatus engine_status_new(std::string_view phase);

// The current record of one engine, behind its own lock. The engine's shared
// state owns one; it starts as "starting" (not published).
struct StatusCell {
  StatusCell() : status(engine_status_new("starting")) {}
  explicit StatusCell(EngineStatus initial) : status(std::move(initial)) {}

  mutable std::mutex mutex;
  EngineStatus status;
};

using SteadyClock = std::chrono::steady_clock;

// The round-trip statistics of the controller's link.
struct NetStats {
  std::optional<SteadyClock::duration> rtt;  // of the last answered ping
  SteadyClock::time_point rtt_at{};          // when rtt was taken
  std::optional<SteadyClock::time_point> last_pong;
  bool pong_seen = false;  // a pong arrived since the last reset
};

struct NetStatCell {
  std::mutex mutex;
  NetStats stats;
};

// The process-wide statistics cell: written by the controller's reader,
// reset by the controller pump at the start of each session, read by
// engine_status_json.
extern NetStatCell NETSTAT;

// A pong answered the pending ping sent at `ping_sent`: rtt = now - ping_sent
// (zero if the clock says otherwise), rtt_at and last_pong = now, pong_seen.
// A pong without a pending ping must not be recorded.
void netstat_record_pong(SteadyClock::time_point ping_sent, SteadyClock::time_point now = SteadyClock::now());

// Clears rtt and last_pong and pong_seen; rtt_at is left as it was.
void netstat_reset();

// A copy of the four fields.
NetStats netstat_snapshot();

// rtt_ms is given only within this age of the sample (inclusive).
inline constexpr std::chrono::seconds NETSTAT_RTT_MAX_AGE{10};
inline constexpr std::uint64_t NETSTAT_RTT_MS_CAP = 4294967295u;

// The status as the JSON object of engine-status.json: eleven keys in fixed
// order, absent texts as null, and for phase "connected" rtt_ms and
// pong_age_ms from NETSTAT as of `now` (null otherwise, NETSTAT not touched).
std::string engine_status_json(const EngineStatus& status, SteadyClock::time_point now);
std::string engine_status_json(const EngineStatus& status);

// The name of the status file inside the configuration directory.
inline constexpr std::string_view ENGINE_STATUS_FILE = "engine-status.json";

// Writes the status's JSON to `config_dir`/engine-status.json (creating the
// directory, owner-only, when missing), then makes it the cell's record.
// Never fails for the caller: a folder or file error leaves the file stale and
// the cell is replaced all the same. Callers pass config_dir() normally.
void publish_engine_status(StatusCell& cell, const std::filesystem::path& config_dir, EngineStatus status);

// Publishes phase "connecting" for the peer machine with this id and name and
// the given detail; everything else as engine_status_new gives it.
void publish_status_connecting(StatusCell& cell, const std::filesystem::path& config_dir, std::string_view peer_id,
                               std::string_view peer_name, std::string_view detail);

// A copy of the cell's current record, taken under its lock.
EngineStatus engine_status_snapshot(const StatusCell& cell);

}  // namespace bw
