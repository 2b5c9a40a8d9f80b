#include "updater/helper_programs.h"

#include <climits>
#include <deque>
#include <thread>
#include <vector>

#include "foundation/subprocess.h"
#include "updater/update_helper.h"

namespace bw {
namespace {

// An archive's name listing larger than this is refused rather than held.
constexpr std::size_t LISTING_MAX_BYTES = 16u << 20;

std::expected<void, std::string> failed(std::string text) { return std::unexpected(std::move(text)); }

std::expected<ExitStatus, std::string> run_and_wait(std::vector<std::string> argv) {
  SpawnOptions spawn;
  spawn.argv = std::move(argv);
  auto child = Subprocess::spawn(spawn);
  if (!child) return std::unexpected(child.error().text);
  auto status = child->wait();
  if (!status) return std::unexpected(status.error().text);
  return *status;
}

std::string describe(const ExitStatus& status) {
  if (status.signal != 0) return "ended by signal " + std::to_string(status.signal);
  return "exited with status " + std::to_string(status.code);
}

// The most links one resolution follows, the link resolved included: a chain
// of 40 opens, one of 41 does not, as the system counts (Linux stops at 40
// links on one way; macOS already at 32), and a loop of links ends here,
// refused, instead of running for ever.
constexpr int LINK_FOLLOW_MAX = 40;

// The components of a path's text, without the empty ones and ".".
std::vector<std::string> path_parts(const std::filesystem::path& text) {
  std::vector<std::string> parts;
  for (const std::filesystem::path& part : text) {
    std::string s = part.string();
    if (s.empty() || s == "." || s == "/") continue;
    parts.push_back(std::move(s));
  }
  return parts;
}

// Whether a link's text, read from its own folder `depth` levels under the
// root, stays at or under the root at every step. The folder is renamed
// into place later, so its own name seen from inside ("../../Other.app/x")
// would then name a sibling: no step may climb above it, whatever it
// resolves to now.
bool text_stays_inside(const std::vector<std::string>& parts, std::size_t depth) {
  for (const std::string& part : parts) {
    if (part == "..") {
      if (depth == 0) return false;
      --depth;
    } else {
      ++depth;
    }
  }
  return true;
}

// Resolves a link's text from its folder (`at`, the components under the
// root) one component at a time, following every link met on the way as the
// system would, and refuses as soon as a step climbs above the root, a link
// on the way is absolute or the links on the way are too many. A step that
// leaves and comes back in ("b -> ." with "a -> b/../<folder name>/x")
// counts as leaving: once renamed, the way back in leads elsewhere. What does
// not exist (yet), or is no folder, is taken as written.
bool resolution_stays_inside(const std::filesystem::path& root, std::vector<std::string> at,
                             const std::filesystem::path& text) {
  std::vector<std::string> first = path_parts(text);
  std::deque<std::string> pending(first.begin(), first.end());
  int followed = 1;  // the link whose text this is
  while (!pending.empty()) {
    std::string part = std::move(pending.front());
    pending.pop_front();
    if (part == "..") {
      if (at.empty()) return false;
      at.pop_back();
      continue;
    }
    at.push_back(std::move(part));
    std::filesystem::path here = root;
    for (const std::string& p : at) here /= p;
    std::error_code ec;
    if (!std::filesystem::is_symlink(std::filesystem::symlink_status(here, ec))) continue;
    if (++followed > LINK_FOLLOW_MAX) return false;
    const std::filesystem::path target = std::filesystem::read_symlink(here, ec);
    if (ec || target.is_absolute()) return false;
    at.pop_back();
    const std::vector<std::string> more = path_parts(target);
    pending.insert(pending.begin(), more.begin(), more.end());
  }
  return true;
}

}  // namespace

bool archive_name_is_safe(std::string_view name) {
  if (name.empty() || name.front() == '/' || name.find('\\') != std::string_view::npos) return false;
  std::size_t start = 0;
  while (start <= name.size()) {
    const std::size_t slash = name.find('/', start);
    const std::string_view part = name.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (part == "..") return false;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return true;
}

bool links_stay_inside(const std::filesystem::path& folder) {
  std::error_code ec;
  if (!std::filesystem::is_directory(std::filesystem::symlink_status(folder, ec))) return false;
  std::filesystem::recursive_directory_iterator it(folder, ec), end;
  if (ec) return false;
  for (; it != end; it.increment(ec)) {
    if (ec) return false;
    if (!it->is_symlink(ec)) continue;
    const std::filesystem::path target = std::filesystem::read_symlink(it->path(), ec);
    if (ec || target.is_absolute()) return false;
    // The iterator follows no link, so the folders above a link are real.
    const std::vector<std::string> at = path_parts(it->path().lexically_relative(folder).parent_path());
    if (!text_stays_inside(path_parts(target), at.size())) return false;
    if (!resolution_stays_inside(folder, at, target)) return false;
  }
  return true;
}

std::expected<void, std::string> unpack_package(const std::filesystem::path& zip, const std::filesystem::path& staging,
                                                const HelperOptions& options) {
  // First the names, one per line: nothing is written until every one of
  // them stays inside the staging folder.
  SpawnOptions list;
  list.argv = {options.unzip_program, "-Z1", zip.string()};
  list.stdout_mode = StdioMode::Pipe;
  auto child = Subprocess::spawn(list);
  if (!child) return failed(child.error().text);
  std::string names;
  for (;;) {
    auto ended = child->read_available(OutputStream::Stdout, names, LISTING_MAX_BYTES + 1, 200);
    if (!ended) return failed(ended.error().text);
    if (names.size() > LISTING_MAX_BYTES) return failed("archive listing too large");
    if (*ended) break;
  }
  auto listed = child->wait();
  if (!listed) return failed(listed.error().text);
  if (!listed->success()) return failed("listing the archive " + describe(*listed));
  std::size_t start = 0;
  while (start < names.size()) {
    std::size_t end = names.find('\n', start);
    if (end == std::string::npos) end = names.size();
    const std::string_view name(names.data() + start, end - start);
    if (!archive_name_is_safe(name)) return failed("archive entry outside the staging folder");
    start = end + 1;
  }

#ifdef __APPLE__
  auto unpacked = run_and_wait({options.ditto_program, "-x", "-k", zip.string(), staging.string()});
#else
  auto unpacked = run_and_wait({options.unzip_program, "-q", "-o", zip.string(), "-d", staging.string()});
#endif
  if (!unpacked) return failed(unpacked.error());
  if (!unpacked->success()) return failed("unpacking " + describe(*unpacked));
  if (!links_stay_inside(staging)) return failed("archive link pointing outside the staging folder");
  return {};
}

std::expected<void, std::string> launch_bundle(const std::filesystem::path& bundle, const HelperOptions& options) {
  SpawnOptions spawn;
  spawn.argv = {options.open_program, bundle.string()};
  auto child = Subprocess::spawn(spawn);
  if (!child) return failed(child.error().text);
  const auto deadline = std::chrono::steady_clock::now() + options.launch_report_limit;
  for (;;) {
    auto status = child->try_wait();
    if (!status) return failed(status.error().text);
    if (*status) {
      if (!(*status)->success()) return failed(options.open_program + " " + describe(**status));
      return {};
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      // Still busy: it has the bundle; leave it be rather than kill it.
      child->detach();
      return {};
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

bool process_is_running(pid_t pid, const HelperOptions& options) {
  if (pid <= 0) return false;
  auto status = run_and_wait({options.kill_program, "-0", std::to_string(pid)});
  return status && status->success();
}

}  // namespace bw
