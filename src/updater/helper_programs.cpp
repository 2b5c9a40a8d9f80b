#include "updater/helper_programs.h"

#include <climits>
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

// Whether `path` is `root` or lies under it (both already resolved).
bool lies_within(const std::filesystem::path& path, const std::filesystem::path& root) {
  const std::filesystem::path rel = path.lexically_relative(root);
  return !rel.empty() && *rel.begin() != ".." && !rel.is_absolute();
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
  const std::filesystem::path root = std::filesystem::canonical(folder, ec);
  if (ec) return false;
  std::filesystem::recursive_directory_iterator it(folder, ec), end;
  if (ec) return false;
  for (; it != end; it.increment(ec)) {
    if (ec) return false;
    if (!it->is_symlink(ec)) continue;
    const std::filesystem::path target = std::filesystem::read_symlink(it->path(), ec);
    if (ec || target.is_absolute()) return false;
    const std::filesystem::path resolved = std::filesystem::weakly_canonical(it->path().parent_path() / target, ec);
    if (ec || !lies_within(resolved, root)) return false;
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
