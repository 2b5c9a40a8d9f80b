#include "updater/manifest_fetch.h"

#include "foundation/subprocess.h"
#include "foundation/text.h"

namespace bw {
namespace {

constexpr std::string_view UNRECOGNISED_REPLY = "更新服务器返回了无法识别的内容";

enum class Outcome { Unreachable, Unrecognised, Text };

// Runs curl for one location; the body when it ended well.
Outcome run_location(const UpdaterOptions& options, std::string_view location, std::string& body) {
  SpawnOptions spawn;
  spawn.argv = manifest_curl_command(location, options);
  spawn.stdout_mode = StdioMode::Pipe;
  // curl's own message on failure is never shown; with nothing reading it, it
  // goes nowhere rather than into a pipe that could fill.
  spawn.stderr_mode = StdioMode::Null;
  auto child = Subprocess::spawn(spawn);
  if (!child) return Outcome::Unreachable;
  for (;;) {
    auto ended = child->read_available(OutputStream::Stdout, body, MANIFEST_MAX_BYTES + 1, 200);
    if (!ended) return Outcome::Unreachable;  // the child is killed and reaped on return
    if (body.size() > MANIFEST_MAX_BYTES) return Outcome::Unrecognised;
    if (*ended) break;
  }
  auto status = child->wait();
  if (!status || !status->success()) return Outcome::Unreachable;
  if (!is_valid_utf8(body)) return Outcome::Unrecognised;
  return Outcome::Text;
}

}  // namespace

std::vector<std::string> redirect_guard_arguments(std::string_view url) {
  if (url.starts_with("https://")) return {"--proto-redir", "=https"};
  return {};
}

std::vector<std::string> manifest_curl_command(std::string_view location, const UpdaterOptions& options) {
  // "-q" first: the user's curl configuration file must not change the
  // request (curl honours "-q" only as the first argument).
  std::vector<std::string> argv{options.curl_program, "-q", "-fsSL", "--max-time",
                                std::to_string(options.manifest_max_time_secs)};
  for (std::string& a : redirect_guard_arguments(location)) argv.push_back(std::move(a));
  argv.emplace_back(location);
  return argv;
}

ManifestResult fetch_update_manifest(const UpdaterOptions& options) {
  std::string error = update_server_unreachable();
  for (const std::string& location : options.manifest_locations) {
    std::string body;
    switch (run_location(options, location, body)) {
      case Outcome::Unreachable:
        error = update_server_unreachable();
        continue;
      case Outcome::Unrecognised:
        error = UNRECOGNISED_REPLY;
        continue;
      case Outcome::Text:
        return parse_update_manifest(body);
    }
  }
  return std::unexpected(std::move(error));
}

}  // namespace bw
