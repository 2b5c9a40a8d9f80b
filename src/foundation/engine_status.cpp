/*
 * Builds, serialises and publishes the engine's status record, and keeps the process-wide ping
 * statistics that the record's JSON reports while connected. netstat_record_pong and netstat_reset
 * write NETSTAT under its lock; engine_status_json takes a snapshot of it and turns it into rtt_ms
 * and pong_age_ms; publish_engine_status makes that JSON and writes it to the status file before
 * it locks the cell and replaces its record.
 */
#include "foundation/engine_status.h"

#include <algorithm>

#include "foundation/file_io.h"
#include "foundation/json.h"

namespace bw {

// constinit makes the cell constant-initialised, so it is ready before any dynamic initialiser
// could touch it.
constinit NetStatCell NETSTAT{};

EngineStatus engine_status_new(std::string_view phase) {
  EngineStatus status;
  status.phase = std::string(phase);
  return status;
}

void netstat_record_pong(SteadyClock::time_point ping_sent, SteadyClock::time_point now) {
  // Clamped: a ping_sent later than now gives a zero round trip rather than a negative duration.
  const auto rtt = std::max(now - ping_sent, SteadyClock::duration::zero());
  std::lock_guard lock(NETSTAT.mutex);
  NETSTAT.stats.rtt = rtt;
  NETSTAT.stats.rtt_at = now;
  NETSTAT.stats.last_pong = now;
  NETSTAT.stats.pong_seen = true;
}

void netstat_reset() {
  std::lock_guard lock(NETSTAT.mutex);
  // With rtt cleared, the JSON never looks at rtt_at, so leaving it stale has no effect.
  NETSTAT.stats.rtt.reset();
  NETSTAT.stats.last_pong.reset();
  NETSTAT.stats.pong_seen = false;
}

NetStats netstat_snapshot() {
  std::lock_guard lock(NETSTAT.mutex);
  return NETSTAT.stats;
}

namespace {

// Whole milliseconds, rounded down; an interval the clock reports as negative
// counts as zero.
std::uint64_t whole_ms(SteadyClock::duration d) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

JsonValue opt_text(const std::optional<std::string>& text) { return text ? JsonValue(*text) : JsonValue(); }

}  // namespace

std::string engine_status_json(const EngineStatus& status, SteadyClock::time_point now) {
  JsonValue rtt_ms;
  JsonValue pong_age_ms;
  if (status.phase == "connected") {
    const NetStats stats = netstat_snapshot();
    // A sample older than NETSTAT_RTT_MAX_AGE gives null: a round trip measured 12 s ago yields
    // rtt_ms null while pong_age_ms still reports about 12000.
    if (stats.rtt && now - stats.rtt_at <= NETSTAT_RTT_MAX_AGE) {
      // Capped at NETSTAT_RTT_MS_CAP, the largest 32-bit unsigned value.
      rtt_ms = JsonValue(std::min(whole_ms(*stats.rtt), NETSTAT_RTT_MS_CAP));
    }
    // Both the flag and the time are needed; after netstat_reset both are cleared, so pong_age_ms
    // stays null until the next recorded pong.
    if (stats.pong_seen && stats.last_pong) pong_age_ms = JsonValue(whole_ms(now - *stats.last_pong));
  }
  JsonValue obj = JsonValue::object();
  // Keys are added in this fixed order, so an equal status and equal statistics give the same
  // text.
  obj.add("phase", status.phase)
      .add("peer_id", opt_text(status.peer_id))
      .add("peer_name", opt_text(status.peer_name))
      .add("detail", status.detail)
      .add("events", status.events)
      .add("repair", status.repair)
      .add("path", opt_text(status.path))
      .add("controlled_by", opt_text(status.controlled_by))
      .add("perm_hint", opt_text(status.perm_hint))
      .add("rtt_ms", std::move(rtt_ms))
      .add("pong_age_ms", std::move(pong_age_ms));
  return json_to_text(obj);
}

std::string engine_status_json(const EngineStatus& status) { return engine_status_json(status, SteadyClock::now()); }

void publish_engine_status(StatusCell& cell, const std::filesystem::path& config_dir, EngineStatus status) {
  // The file first, so a reader of the cell never sees a status the file has
  // not been given. Errors only leave the file stale.
  const std::string text = engine_status_json(status);
  // The file is written only when the directory exists or can be made; any failure leaves the old
  // file, and the cell is still replaced below.
  if (create_private_dir_all(config_dir)) {
    (void)write_text_file(config_dir / ENGINE_STATUS_FILE, text);
  }
  std::lock_guard lock(cell.mutex);
  cell.status = std::move(status);
}

void publish_status_connecting(StatusCell& cell, const std::filesystem::path& config_dir, std::string_view peer_id,
                               std::string_view peer_name, std::string_view detail) {
  EngineStatus status = engine_status_new("connecting");
  status.peer_id = std::string(peer_id);
  status.peer_name = std::string(peer_name);
  status.detail = std::string(detail);
  publish_engine_status(cell, config_dir, std::move(status));
}

EngineStatus engine_status_snapshot(const StatusCell& cell) {
  std::lock_guard lock(cell.mutex);
  return cell.status;
}

}  // namespace bw
