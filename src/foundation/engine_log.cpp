/*
 * Appends timestamped, control-escaped lines to the engine log, rotating the file by renaming once
 * it reaches the size limit, and sorts log texts into display categories and levels by lower-cased
 * keyword matches. elog_append supplies the configuration log path and the current time, then
 * hands off to elog_append_at, which creates the directory, checks the size for rotation and does
 * one open-write-close per line.
 */
#include "foundation/engine_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <initializer_list>
#include <string>

#include "foundation/file_io.h"
#include "foundation/paths.h"
#include "foundation/text.h"

namespace bw {
namespace {

void rotate(const std::filesystem::path& log_path) {
  const auto gen = [&](int n) {
    std::filesystem::path p = log_path;
    if (n > 0) p += "." + std::to_string(n);
    return p;
  };
  for (int n = ENGINE_LOG_GENERATIONS; n >= 1; --n) {
    std::remove(gen(n).c_str());
    std::rename(gen(n - 1).c_str(), gen(n).c_str());
  }
}

bool contains_any(std::string_view text, std::initializer_list<std::string_view> words) {
  for (const std::string_view w : words) {
    if (text.find(w) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace

void elog_append_at(const std::filesystem::path& log_path, std::int64_t unix_seconds, std::string_view message) {
  // A directory error is ignored here; it only shows as the open below failing, which drops the
  // line.
  if (log_path.has_parent_path()) (void)create_dir_all(log_path.parent_path());

  struct stat st;
  // Checked before each append, so a log can pass the limit by one line; a stat failure (no file
  // yet) skips rotation.
  if (::stat(log_path.c_str(), &st) == 0 && static_cast<std::uint64_t>(st.st_size) >= ENGINE_LOG_ROTATE_BYTES) {
    rotate(log_path);
  }

  // A negative time prints as 0, e.g. -5 gives "[0] ".
  std::string line = "[" + std::to_string(unix_seconds < 0 ? 0 : unix_seconds) + "] ";
  line += escape_control(message);
  line += '\n';

  // O_APPEND puts each single write at the current end even when several processes append at once.
  const int fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  if (fd < 0) return;
  (void)!::write(fd, line.data(), line.size());
  ::close(fd);
}

void elog_append(std::string_view message) {
  // The configuration directory holds secrets: when the log is the first
  // thing written there, create it owner-only rather than with default bits.
  (void)ensure_config_dir();
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  elog_append_at(engine_log_path(), std::chrono::duration_cast<std::chrono::seconds>(now).count(), message);
}

std::string_view log_category(std::string_view text) {
  const std::string t = unicode_lower(text);
  // Tests run in this order and the first match wins, so "relay session failed" is "relay", not
  // "session".
  if (contains_any(t, {"relay"})) return "relay";
  if (contains_any(t, {"update"})) return "update";
  if (contains_any(t, {"pairing", "paired", "pair "})) return "pairing";
  if (contains_any(t, {"permission", "accessibility", "input monitoring"})) return "permission";
  if (contains_any(t, {"devices_connect", "devices_", "preauth", "apply_grants", "auth"})) return "account";
  if (contains_any(t, {"controller", "session", "connect"})) return "session";
  if (contains_any(t, {"engine", "listening", "worker"})) return "engine";
  return "system";
}

std::string_view log_level(std::string_view text) {
  const std::string t = unicode_lower(text);
  // Error words are tested first, so "retry failed" is "error", not "warn".
  if (contains_any(t, {"failed", "failure", "error", "panicked", "refused", "denied"})) return "error";
  if (contains_any(t, {"missing", "not granted", "timed out", "timeout", "will reconnect", "retry"})) return "warn";
  return "info";
}

}  // namespace bw
