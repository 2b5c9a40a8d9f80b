/*
 * Runs both sides of an update hand-over. In the application, start_update_helper copies the
 * running executable and starts the copy with the helper flag; in that copy, update_helper_main
 * reads the mode and options, waits for the old process and installs. Both installs keep one
 * order: the old item is renamed to its sibling backup, the new one is put in place, the program
 * is started, and only then is the backup removed; a failed step restores the backup and starts
 * what is in place. Results reach the engine log only.
 */
#include "updater/update_helper.h"

#include <unistd.h>

#include <climits>
#include <ctime>
#include <exception>
#include <functional>
#include <thread>

#include "foundation/engine_log.h"
#include "foundation/file_io.h"
#include "foundation/paths.h"
#include "foundation/subprocess.h"
#include "foundation/text.h"
#include "updater/code_pages.h"
#include "updater/helper_programs.h"

namespace bw {
namespace {

namespace fs = std::filesystem;

// Shared shorthand for the error side of HelperStatus and of install_file's result.
std::unexpected<std::string> failed(std::string text) { return std::unexpected(std::move(text)); }

// The modes, without the guard and the closing "done" line.
int dispatch_helper_mode(const std::vector<std::string>& args, const HelperOptions& options);

// Reads the code's value as an errno number and takes the foundation's text for it.
std::string os_text(const std::error_code& ec) { return error_from_errno(ec.value()).text; }

void append_log_line(const HelperOptions& options, const std::string& line) {
  // No directory given: the default engine log; otherwise the log under that directory, stamped
  // with the current time.
  if (options.config_dir.empty()) {
    elog_append(line);
  } else {
    elog_append_at(options.config_dir / "logs" / "engine.log", static_cast<std::int64_t>(::time(nullptr)), line);
  }
}

fs::path helper_config_dir(const HelperOptions& options) {
  // Resolved at each call, so a default directory is looked up when it is needed.
  return options.config_dir.empty() ? config_dir() : options.config_dir;
}

bool path_exists(const fs::path& path) {
  std::error_code ec;
  // symlink_status looks at a link itself, so a dangling link still counts; a failed look gives a
  // status that makes exists false.
  return fs::exists(fs::symlink_status(path, ec));
}

bool is_real_directory(const fs::path& path) {
  std::error_code ec;
  // A link to a directory is not a real directory here.
  return fs::is_directory(fs::symlink_status(path, ec));
}

// The new bundle: "Brindlewave.app" when the package has it, else the first
// folder with the extension "app" in listing order.
std::optional<fs::path> find_new_bundle(const fs::path& staging) {
  if (is_real_directory(staging / "Brindlewave.app")) return staging / "Brindlewave.app";
  std::error_code ec;
  // A listing error ends the search quietly with nothing found.
  for (fs::directory_iterator it(staging, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() == ".app" && is_real_directory(it->path())) return it->path();
  }
  return std::nullopt;
}

HelperStatus install_bundle_steps(const fs::path& zip, const fs::path& app, const fs::path& staging,
                                  const HelperOptions& options) {
  if (auto unpacked = unpack_package(zip, staging, options); !unpacked) {
    helper_bundle_log(options, "unpack failed: " + unpacked.error());
    return failed("解压新版安装包失败");
  }
  const auto bundle = find_new_bundle(staging);
  if (!bundle) return failed("安装包里没有找到应用");
  // Only the bundle is moved into place: a link in it that reaches beyond it
  // (even to elsewhere in the staging folder) would point beside or above the
  // installed bundle.
  if (!links_stay_inside(*bundle)) return failed("新版应用里有指向应用以外的链接");

  const fs::path macos_dir = *bundle / "Contents" / "MacOS";
  std::error_code ec;
  fs::directory_iterator it(macos_dir, ec);
  // The iterator is opened before the check, so a missing folder or a MacOS that is only a link
  // fails here.
  if (ec || !is_real_directory(macos_dir)) return failed("新版应用结构不完整（找不到 MacOS 目录）");
  std::optional<fs::path> executable;
  for (fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
    // The first regular file in listing order is taken as the executable; links are skipped, and a
    // failed status look also ends the loop.
    if (fs::is_regular_file(fs::symlink_status(it->path(), ec))) {
      executable = it->path();
      break;
    }
  }
  if (!executable) return failed("新版应用结构不完整（没有可执行文件）");

  auto bytes = read_text_file(*executable);
  if (!bytes) return failed("读不了新版应用：" + bytes.error().text);
  // Gives the count of verified pages, which is logged.
  auto pages = verify_code_pages(*bytes);
  if (!pages) return failed("新版应用的签名校验没通过（" + pages.error() + "）");
  helper_bundle_log(options, "signature ok: " + std::to_string(*pages) + " pages verified");

  const fs::path backup = backup_path(app);
  // A backup left by an earlier run is cleared first so the rename has a free destination.
  remove_path(backup);
  // With no installed bundle there is nothing to back up, and a later restore finds no backup and
  // does nothing.
  if (path_exists(app)) {
    fs::rename(app, backup, ec);
    if (ec) return failed("挪不开旧版本：" + os_text(ec));
  }
  fs::rename(*bundle, app, ec);
  if (ec) {
    const std::string error = os_text(ec);
    helper_bundle_log(options, "bundle move failed: " + error);
    // The new bundle may not be in place, so the backup is put back before reporting.
    restore_backup(app, backup);
    return failed("装入新版本失败，已恢复旧版本：" + error);
  }
  // Relaunching is part of success: a bundle that cannot be started is replaced by the old one
  // again.
  if (auto reopened = reopen_app(app, options); !reopened) {
    helper_bundle_log(options, reopened.error());
    restore_backup(app, backup);
    return failed(reopened.error());
  }
  // Backup and package go only after the relaunch worked.
  remove_path(backup);
  fs::remove(zip, ec);
  return {};
}

}  // namespace

bool is_update_helper_command_line(int argc, const char* const* argv) {
  // A null argv or element 1 counts as no match.
  return argc >= 2 && argv != nullptr && argv[1] != nullptr && std::string_view(argv[1]) == UPDATE_HELPER_FLAG;
}

int run_update_helper(int argc, char** argv) {
  try {
    std::vector<std::string> args;
    // Null elements become empty strings so every option keeps its position.
    for (int i = 0; i < argc; ++i) args.emplace_back(argv[i] ? argv[i] : "");
    (void)update_helper_main(args);
  } catch (...) {
    // update_helper_main has its own guard; this one only catches what
    // happens around it (the copy of the command line, a failed log line).
    elog_append("update-helper: stopped by an unexpected error");
  }
  // The result code is only logged; the exit status stays 0 on every path.
  return 0;
}

std::optional<std::string> helper_option(const std::vector<std::string>& args, std::string_view name) {
  // Every element is a possible name, element 0 and values included: with "--pid --zip a.zip",
  // "--pid" gets "--zip", which parses to 0.
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == name) return args[i + 1];
  }
  return std::nullopt;
}

std::uint32_t parse_helper_pid(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return 0;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Checked after each digit, so the value never exceeds 4294967295·10+9 and cannot overflow:
    // "4294967296" gives 0 at its last digit, "+123" gives 123, "12a" gives 0.
    if (value > 4294967295u) return 0;
  }
  return static_cast<std::uint32_t>(value);
}

int run_helper_guarded(const HelperOptions& options, const std::function<int()>& dispatch) {
  // Starts at 1 so that a thrown exception leaves code 1.
  int code = 1;
  try {
    code = dispatch();
  } catch (const std::exception& e) {
    helper_log(options, std::string("stopped by an unexpected error: ") + e.what());
  } catch (...) {
    helper_log(options, "stopped by an unexpected error");
  }
  helper_log(options, "done code=" + std::to_string(code));
  return code;
}

int update_helper_main(const std::vector<std::string>& args, const HelperOptions& options) {
  return run_helper_guarded(options, [&] { return dispatch_helper_mode(args, options); });
}

namespace {

int dispatch_helper_mode(const std::vector<std::string>& args, const HelperOptions& options) {
  // Element 2 is the mode; a line shorter than that gives an empty mode, logged as unknown with
  // code 2.
  const std::string mode = args.size() > 2 ? args[2] : std::string();
  // No "--pid" parses "" to 0, and the wait is then skipped.
  const std::uint32_t pid = parse_helper_pid(helper_option(args, "--pid").value_or(""));
  helper_log(options, "started mode=" + mode + " pid=" + std::to_string(pid));
  // Stays 2 when a needed option is missing.
  int code = 2;
  if (mode == "bundle") {
    const auto zip = helper_option(args, "--zip");
    const auto app = helper_option(args, "--app");
    if (zip && app) {
      // Waits first, so the files are replaced only after the old process has ended or the wait
      // limit has run out.
      wait_for_pid_exit(pid, options);
      if (auto done = install_bundle(*zip, *app, options); done) {
        code = 0;
      } else {
        helper_log(options, done.error());
        code = 1;
      }
    }
  } else if (mode == "file") {
    const auto new_file = helper_option(args, "--new");
    const auto target = helper_option(args, "--target");
    if (new_file && target) {
      wait_for_pid_exit(pid, options);
      auto installed = install_file(*new_file, *target);
      // install_file has already put the backup back; the target is started either way.
      if (!installed) {
        helper_log(options, installed.error());
        (void)spawn_detached(*target);
        code = 1;
      } else {
        std::error_code ec;
        // The new file was copied, not moved, so it is removed here once in place.
        fs::remove(*new_file, ec);
        if (auto started = spawn_detached(*target); started) {
          // The returned backup is removed only after the new program started.
          remove_path(*installed);
          code = 0;
        } else {
          helper_log(options, started.error());
          // The new file failed to start, so the old one is put back and started instead.
          restore_backup(*target, *installed);
          (void)spawn_detached(*target);
          code = 1;
        }
      }
    }
  } else {
    helper_log(options, "unknown mode");
  }
  return code;
}

}  // namespace

HelperStatus start_update_helper(const std::vector<std::string>& args, const UpdaterOptions& options) {
  // Without the hook there is no way to find the executable to copy.
  if (!options.executable_path) return failed(std::string(UNKNOWN_EXECUTABLE_TEXT));
  auto executable = options.executable_path();
  if (!executable) return failed(std::string(UNKNOWN_EXECUTABLE_TEXT) + "：" + executable.error().text);
  const fs::path dir = updates_dir(options);
  if (auto made = create_dir_all(dir); !made) return failed("建不了更新目录：" + made.error().text);
  // The same choice of pid as run_update_install passes with "--pid", so the copy's name matches
  // the process the helper waits for.
  const pid_t own = options.handover_pid > 0 ? options.handover_pid : ::getpid();
  const fs::path copy = dir / ("bw-helper-" + std::to_string(own));
  std::error_code ec;
  // Overwriting replaces a copy an earlier run left under the same name.
  fs::copy_file(*executable, copy, fs::copy_options::overwrite_existing, ec);
  if (ec) return failed("准备更新助手失败：" + os_text(ec));
  // Sets rwxr-xr-x whatever mode the source had.
  fs::permissions(copy, fs::perms(0755), fs::perm_options::replace, ec);
  SpawnOptions spawn;
  spawn.argv.push_back(copy.string());
  // The copy's path becomes element 0 and args follow, so args[0], the flag, lands at element 1 as
  // is_update_helper_command_line requires.
  spawn.argv.insert(spawn.argv.end(), args.begin(), args.end());
  auto child = Subprocess::spawn(spawn);
  if (!child) return failed("启动更新助手失败：" + child.error().text);
  child->detach();
  return {};
}

void wait_for_pid_exit(std::uint32_t pid, const HelperOptions& options) {
  // Cast to pid_t below, these ids would turn zero or negative.
  if (pid == 0 || pid > static_cast<std::uint32_t>(INT_MAX)) return;
  const auto start = std::chrono::steady_clock::now();
  // Bounded by the steady clock: with the defaults, 120 s at 200 ms polls is about 600 looks; on
  // time-out it returns as if the process had ended.
  while (std::chrono::steady_clock::now() - start <= options.wait_limit) {
    if (!process_is_running(static_cast<pid_t>(pid), options)) return;
    if (options.sleep) {
      options.sleep(options.wait_poll);
    } else {
      std::this_thread::sleep_for(options.wait_poll);
    }
  }
}

HelperStatus install_bundle(const fs::path& zip, const fs::path& app, const HelperOptions& options) {
  // A folder named after the helper's own pid under the configuration directory; leftovers from an
  // earlier run are cleared before it is made.
  const fs::path staging = fs::path(helper_config_dir(options)) / "updates" / ("staging-" + std::to_string(::getpid()));
  remove_path(staging);
  if (auto made = create_dir_all(staging); !made) return failed("建不了暂存目录：" + made.error().text);
  HelperStatus result = install_bundle_steps(zip, app, staging, options);
  // Removed on success and on failure alike.
  remove_path(staging);
  // Whatever is in place now (the restored old version or the untouched one)
  // is started again after a failure.
  if (!result) (void)reopen_app(app, options);
  return result;
}

std::expected<fs::path, std::string> install_file(const fs::path& new_file, const fs::path& target) {
  const fs::path backup = backup_path(target);
  std::error_code ec;
  fs::remove(backup, ec);
  if (path_exists(target)) {
    fs::rename(target, backup, ec);
    if (ec) return failed("挪不开旧版本文件：" + os_text(ec));
  }
  // A copy, so the new file stays until the caller removes it.
  fs::copy_file(new_file, target, fs::copy_options::overwrite_existing, ec);
  if (ec) {
    const std::string error = os_text(ec);
    std::error_code ignored;
    // Puts the old file back only if one was moved aside.
    if (path_exists(backup)) fs::rename(backup, target, ignored);
    return failed("写入新版本失败，已恢复旧版本：" + error);
  }
  // The new file is made executable; the outcome of this step is not looked at.
  fs::permissions(target, fs::perms(0755), fs::perm_options::replace, ec);
  // Returned so the caller can remove it after a good start or restore it after a failed one.
  return backup;
}

HelperStatus spawn_detached(const fs::path& program) {
  SpawnOptions spawn;
  spawn.argv = {program.string()};
  auto child = Subprocess::spawn(spawn);
  if (!child) return failed("重新启动失败：" + child.error().text);
  child->detach();
  return {};
}

HelperStatus reopen_app(const fs::path& bundle, const HelperOptions& options) {
  if (auto launched = launch_bundle(bundle, options); !launched) return failed("重新打开应用失败：" + launched.error());
  return {};
}

void restore_backup(const fs::path& target, const fs::path& backup) {
  if (!path_exists(backup)) return;
  // The target is removed first because a rename cannot replace a non-empty folder.
  remove_path(target);
  std::error_code ec;
  fs::rename(backup, target, ec);
}

fs::path backup_path(const fs::path& path) {
  fs::path p = path;
  // With a trailing separator, "/A/X.app/" has an empty file name; its parent "/A/X.app" gives
  // "/A/X.app.bwbak".
  if (!p.has_filename() && p.has_parent_path()) p = p.parent_path();
  return p.parent_path() / (utf8_lossy(p.filename().string()) + ".bwbak");
}

void remove_path(const fs::path& path) {
  std::error_code ec;
  // The error code form makes a missing path no error.
  fs::remove_all(path, ec);
}

void helper_log(const HelperOptions& options, std::string_view text) {
  append_log_line(options, "update-helper: " + std::string(text));
}

void helper_bundle_log(const HelperOptions& options, std::string_view text) {
  append_log_line(options, "update-helper(bundle): " + std::string(text));
}

}  // namespace bw
