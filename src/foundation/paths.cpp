/*
 * Resolves the configuration, log and receive directories from environment variables read on each
 * call. An unset variable, or one that is not valid UTF-8, counts as absent.
 */
#include "foundation/paths.h"

#include <cstdlib>
#include <string_view>

#include "foundation/file_io.h"
#include "foundation/text.h"

namespace bw {
namespace {

// The variable's value when it is set and valid UTF-8.
const char* env_text(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || !is_valid_utf8(v)) return nullptr;
  return v;
}

}  // namespace

std::filesystem::path config_dir() {
  // An empty override falls through to the HOME-based default rather than giving an empty path.
  if (const char* dir = env_text("BRINDLEWAVE_CONFIG_DIR"); dir != nullptr && *dir != '\0') {
    return std::filesystem::path(dir);
  }
  const char* home = env_text("HOME");
  return std::filesystem::path(home ? home : "") / "Library" / "Application Support" / "Brindlewave";
}

std::filesystem::path engine_log_path() { return config_dir() / "logs" / "engine.log"; }

std::filesystem::path receive_dir() {
  const char* home = env_text("HOME");
  // USERPROFILE is consulted only here; config_dir ignores it.
  if (home == nullptr) home = env_text("USERPROFILE");
  return std::filesystem::path(home ? home : "") / "Downloads" / "Brindlewave";
}

// Only the configuration directory is created; receive_dir is never created here.
Status ensure_config_dir() { return create_private_dir_all(config_dir()); }

}  // namespace bw
