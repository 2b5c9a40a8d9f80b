/*
 * Writes or removes the login item. sync_autostart finds the running executable's path and passes
 * it to apply. apply builds the platform's login item file under HOME, writing it when on and
 * deleting it when off. Failures go to the engine log instead of being returned.
 */
#include "shell/login_item_sync.h"

#include <cstdlib>
#include <filesystem>

#include "foundation/engine_log.h"
#include "foundation/file_io.h"
#include "foundation/text.h"
#include "platform/login_item.h"

namespace bw {

namespace {

Status apply(bool on, std::string_view bundle_id, const std::string& exe) {
  const char* home = std::getenv("HOME");
  // A missing or non-UTF-8 HOME fails before any file is touched.
  if (home == nullptr || !is_valid_utf8(home)) return fail(ErrorKind::NotFound, "no HOME");
  const LoginItemFile item = login_item_file(home, bundle_id, exe);
  if (on) {
    if (auto made = create_dir_all(item.path.parent_path()); !made) return made;
    return write_text_file(item.path, item.content);
  }
  std::error_code ec;
  // Turning off with no file present is a success.
  if (!std::filesystem::exists(item.path, ec)) return {};
  // A remove that reports false without an error code also counts as done.
  if (!std::filesystem::remove(item.path, ec) && ec) return fail(ErrorKind::Other, ec.message());
  return {};
}

}  // namespace

void sync_autostart(bool on, std::string_view bundle_id) {
  auto exe = current_executable_path();
  if (!exe) {
    elog_append("autostart: no exe path: " + exe.error().text);
    return;
  }
  if (auto done = apply(on, bundle_id, utf8_lossy(exe->string())); !done) {
    elog_append(std::string("autostart sync(") + (on ? "true" : "false") + ") failed: " + done.error().text);
  }
}

}  // namespace bw
