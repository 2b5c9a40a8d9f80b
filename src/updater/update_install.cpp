/*
 * Downloads and checks a new version, then hands over to the update helper. start_update_install
 * lets one worker thread run at a time; the worker runs run_update_install, which fetches the
 * manifest, picks the package, downloads it with curl while emitting progress, checks its size and
 * SHA-256 digest, and starts the helper with the package and bundle paths. On success the worker
 * waits the hand-over delay and asks the application to exit so the helper can proceed; any
 * failure is logged and emitted as an "error" state instead. A failed check deletes the package.
 */
#include "updater/update_install.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "foundation/file_io.h"
#include "foundation/json.h"
#include "foundation/sha256.h"
#include "foundation/subprocess.h"
#include "foundation/system_calls.h"
#include "foundation/text.h"
#include "updater/manifest_fetch.h"
#include "updater/trim.h"
#include "updater/update_helper.h"

namespace bw {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

// Set by the exchange in start_update_install and cleared when the worker thread ends; while set,
// further starts are refused.
std::atomic<bool> g_install_running{false};

std::unexpected<std::string> failed(std::string text) { return std::unexpected(std::move(text)); }

std::optional<std::uint64_t> size_of_file(const fs::path& path, std::string* error = nullptr) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  if (ec) {
    if (error) *error = error_from_errno(ec.value()).text;
    return std::nullopt;
  }
  return size;
}

void remove_file(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

// The digest of the file, read in pieces so the package never has to fit in
// memory at once.
std::expected<std::string, std::string> file_sha256_hex(const fs::path& path) {
  // O_CLOEXEC keeps the descriptor out of processes spawned meanwhile.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return failed(error_from_errno(errno).text);
  Sha256Context ctx;
  std::vector<std::uint8_t> buf(1 << 20);
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    // A read cut short by a signal is retried.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return failed(error_from_errno(err).text);
    }
    if (n == 0) break;
    sha256_update(ctx, std::span<const std::uint8_t>(buf.data(), static_cast<std::size_t>(n)));
  }
  ::close(fd);
  const Digest digest = sha256_finalize(ctx);
  // Compared with the manifest's digest as text, so the letter case must match too.
  return hex_encode(digest.data(), digest.size());
}

// curl's message as kept: a cut may have split the last character, which
// would make the whole text fail the UTF-8 test.
std::string kept_message(std::string text) {
  // A cut inside a character leaves at most three of its bytes, so three removals are enough; a
  // text still invalid after them is dropped as a whole.
  for (int i = 0; i < 3 && !text.empty() && !is_valid_utf8(text); ++i) text.pop_back();
  return is_valid_utf8(text) ? text : std::string();
}

struct Download {
  ExitStatus status;
  // Set only when the size check below stopped curl.
  bool overran = false;  // grew past the manifest's size; curl was stopped
  std::string stderr_text;
};

// Runs curl and watches it: progress at the pacing, curl's standard error
// drained all along, a package growing past its announced size cut short.
std::expected<Download, std::string> watch_download(const UpdaterOptions& options, const UpdaterHooks& hooks,
                                                    const std::string& url, const fs::path& file, std::uint64_t total) {
  SpawnOptions spawn;
  spawn.argv = download_curl_command(url, file, options);
  spawn.stderr_mode = StdioMode::Pipe;
  auto child = Subprocess::spawn(spawn);
  if (!child) return failed(update_server_unreachable());

  Download d;
  // Set back past the interval so the very first pass reports at once.
  auto last_report = updater_now(options) - options.progress_interval - milliseconds(50);
  for (;;) {
    (void)child->read_available(OutputStream::Stderr, d.stderr_text, CURL_STDERR_KEEP);
    auto ended = child->try_wait();
    // Failure to learn curl's state: curl is killed and reaped, and the partial file removed.
    if (!ended) {
      (void)child->kill(SIGKILL);
      (void)child->wait();
      remove_file(file);
      return failed("下载出错：" + ended.error().text);
    }
    if (*ended) {
      d.status = **ended;
      break;
    }
    const auto now = updater_now(options);
    if (now - last_report >= options.progress_interval) {
      const std::uint64_t size = size_of_file(file).value_or(0);
      emit_update_progress(hooks, size, total);
      last_report = now;
      // Checked only at report times: when a 1000-byte package shows 1200 bytes, curl is killed;
      // run_update_install then skips the curl-failure branch and the exact size check removes the
      // file.
      if (size > total) {
        (void)child->kill(SIGKILL);
        auto st = child->wait();
        // A failed wait leaves a default status.
        d.status = st.value_or(ExitStatus{});
        d.overran = true;
        break;
      }
    }
    updater_sleep(options, options.poll_interval);
  }
  // What is left in the pipe once curl has ended (bounded: its write end is
  // closed, so this reaches the end quickly).
  for (int i = 0; i < 50; ++i) {
    // At most 50 reads, each bounded by the given wait; an error or the reported end stops it.
    auto done = child->read_available(OutputStream::Stderr, d.stderr_text, CURL_STDERR_KEEP, 100);
    if (!done || *done) break;
  }
  return d;
}

}  // namespace

void emit_update_state(const UpdaterHooks& hooks, std::string_view phase, std::string_view message) {
  if (!hooks.emit) return;
  // Payload {"phase":…, "message":…}, as the pages receive it.
  JsonValue payload = JsonValue::object();
  payload.add("phase", phase);
  payload.add("message", message);
  hooks.emit("update-state", json_to_text(payload));
}

void emit_update_progress(const UpdaterHooks& hooks, std::uint64_t downloaded, std::uint64_t total) {
  if (!hooks.emit) return;
  JsonValue payload = JsonValue::object();
  // Sent as JSON numbers, exact up to 2^53 bytes.
  payload.add("downloaded", static_cast<double>(downloaded));
  payload.add("total", static_cast<double>(total));
  hooks.emit("update-progress", json_to_text(payload));
}

bool package_url_is_allowed(std::string_view url) {
  if (url.starts_with("https://")) return true;
  constexpr std::string_view loopback = "http://127.0.0.1";
  if (!url.starts_with(loopback)) return false;
  std::string_view rest = url.substr(loopback.size());
  if (rest.starts_with(':')) {
    rest.remove_prefix(1);
    std::size_t digits = 0;
    while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
    // One to five port digits; the number itself is not bounded.
    if (digits == 0 || digits > 5) return false;
    rest.remove_prefix(digits);
  }
  return rest.empty() || rest.front() == '/';
}

std::vector<std::string> download_curl_command(std::string_view url, const fs::path& file,
                                               const UpdaterOptions& options) {
  // "-q" first, as for the manifest: no curl configuration file of the user's.
  std::vector<std::string> argv{options.curl_program, "-q", "-fsSL", "--max-time",
                                std::to_string(options.download_max_time_secs)};
  // The redirect rules derived from the address go before the address itself.
  for (std::string& a : redirect_guard_arguments(url)) argv.push_back(std::move(a));
  // The address comes from the manifest: brackets and braces in it are
  // characters, never curl's ranges of many addresses.
  argv.push_back("--globoff");
  argv.push_back("-o");
  argv.push_back(file.string());
  // The address comes last, after the output file.
  argv.emplace_back(url);
  return argv;
}

std::optional<fs::path> application_bundle_path(const fs::path& executable) {
  fs::path p = executable;
  // Three levels up: "/A/X.app/Contents/MacOS/x" gives "/A/X.app"; a path with fewer levels gives
  // none.
  for (int i = 0; i < 3; ++i) {
    if (!p.has_relative_path() || !p.has_parent_path()) return std::nullopt;
    p = p.parent_path();
  }
  return p;
}

std::expected<void, std::string> run_update_install(const UpdaterOptions& options, const UpdaterHooks& hooks) {
  auto manifest = fetch_update_manifest(options);
  if (!manifest) return failed(manifest.error());
  if (!is_newer_version(manifest->version, options.running_version)) {
    return failed("已经是最新版本 " + options.running_version + "，不用更新");
  }
  const auto package = find_macos_package(manifest->packages);
  if (!package) return failed("更新清单里没有这个系统的安装包");

  // Emitted before the address check, so a refused address shows "downloading" followed by
  // "error".
  emit_update_state(hooks, "downloading", "正在下载安装包…");
  if (!package_url_is_allowed(package->url)) return failed("更新包地址不是安全的 https，已拒绝下载");

  const fs::path dir = updates_dir(options);
  if (auto made = create_dir_all(dir); !made) return failed("建不了下载目录：" + made.error().text);
  const fs::path file = dir / ("Brindlewave-" + manifest->version + ".zip");
  // A package of the same version left by an earlier attempt is removed before downloading.
  remove_file(file);

  auto download = watch_download(options, hooks, package->url, file, package->size);
  if (!download) return failed(download.error());
  if (!download->overran && !download->status.success()) {
    // Below the keep limit the text is whole, used only if valid UTF-8; at the limit it may have
    // been cut and is repaired by kept_message.
    const std::string text = download->stderr_text.size() < CURL_STDERR_KEEP
                                 ? (is_valid_utf8(download->stderr_text) ? download->stderr_text : std::string())
                                 : kept_message(download->stderr_text);
    remove_file(file);
    updater_log(options, "update download failed: " + std::string(trim_unicode_whitespace(text)));
    // The details go to the log; the page gets the fixed unreachable text.
    return failed(update_server_unreachable());
  }

  const auto downloaded = size_of_file(file);
  emit_update_progress(hooks, downloaded.value_or(0), package->size);
  // A missing file counts as empty and is reported the same way.
  if (!downloaded || *downloaded == 0) {
    remove_file(file);
    return failed("下载到的安装包是空的，已删掉，当前版本没有被改动");
  }

  emit_update_state(hooks, "verifying", "正在校验安装包…");
  std::string error;
  const auto size = size_of_file(file, &error);
  if (!size) return failed("读不了下载的文件：" + error);
  // Must match exactly; a longer file from an overrun ends here.
  if (*size != package->size) {
    remove_file(file);
    return failed("下载的安装包大小对不上（应为 " + std::to_string(package->size) + " 字节，实际 " +
                  std::to_string(*size) + " 字节）" + std::string(REMOVAL_TAIL));
  }
  auto digest = file_sha256_hex(file);
  if (!digest) return failed("读不了下载的文件：" + digest.error());
  // Mismatch removes the package; a failed read leaves it in place.
  if (*digest != package->sha256) {
    remove_file(file);
    return failed("下载的安装包校验没通过（内容可能损坏或被篡改）" + std::string(REMOVAL_TAIL));
  }

  emit_update_state(hooks, "installing", "校验通过，正在重启并完成安装…");
  if (!options.executable_path) return failed(std::string(UNKNOWN_EXECUTABLE_TEXT));
  auto executable = options.executable_path();
  // The system's words alone would reach the page in English: ours first.
  if (!executable) return failed(std::string(UNKNOWN_EXECUTABLE_TEXT) + "：" + executable.error().text);
  const auto bundle = application_bundle_path(*executable);
  if (!bundle) return failed("找不到应用所在位置");
  // The same choice of pid as start_update_helper uses for the copy's name.
  const pid_t pid = options.handover_pid > 0 ? options.handover_pid : ::getpid();
  // Element 0 is the flag; start_update_helper puts the copy's path before it.
  const std::vector<std::string> args{std::string(UPDATE_HELPER_FLAG), "bundle",
                                      "--pid", std::to_string(pid),
                                      "--zip", utf8_lossy(file.string()),
                                      "--app", utf8_lossy(bundle->string())};
  if (auto started = start_update_helper(args, options); !started) return failed(started.error());
  return {};
}

void report_update_install_failure(const UpdaterOptions& options, const UpdaterHooks& hooks, std::string_view text) {
  updater_log(options, "update install failed: " + std::string(text));
  // The same text reaches the log and the page's "error" state.
  emit_update_state(hooks, "error", text);
}

void update_install_worker(const UpdaterOptions& options, const UpdaterHooks& hooks) {
  auto done = run_update_install(options, hooks);
  if (!done) {
    report_update_install_failure(options, hooks, done.error());
    return;
  }
  // The helper waits for this process to end; exit_app is what ends it, after the delay.
  updater_sleep(options, options.handover_delay);
  if (hooks.exit_app) hooks.exit_app(0);
}

bool start_update_install(UpdaterOptions options, UpdaterHooks hooks) {
  // exchange returns the previous value: true means an install is already running and nothing is
  // started.
  if (g_install_running.exchange(true)) return false;
  try {
    // Options and hooks are moved into the thread, which owns them for its whole run.
    std::thread([options = std::move(options), hooks = std::move(hooks)] {
      (void)set_thread_name("update-install");
      try {
        update_install_worker(options, hooks);
      } catch (...) {
        // Any exception is reported as the fixed unexpected-failure text.
        report_update_install_failure(options, hooks, UPDATE_INSTALL_UNEXPECTED);
      }
      // Cleared whether the worker returned or threw, so a later start is allowed.
      g_install_running = false;
    }).detach();
  } catch (...) {
    std::fputs("failed to spawn thread\n", stderr);
    // Failure to create the thread stops the process.
    std::abort();
  }
  return true;
}

}  // namespace bw
