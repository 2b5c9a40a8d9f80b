/*
 * Builds the replies of the logs page. read_logs_json splits the log text into non-blank lines,
 * keeps the last ones up to a clamped limit and turns each into a JSON entry with timestamp,
 * category, level and escaped text. export_log_copy copies the log file beside itself under a name
 * stamped with the given seconds. The command functions find the engine log path, read the clock
 * or the arguments, and wrap these results in command replies.
 */
#include "shell/log_commands.h"

#include <chrono>
#include <vector>

#include "account/account_text.h"
#include "account/device_identity.h"
#include "foundation/engine_log.h"
#include "foundation/file_io.h"
#include "foundation/paths.h"
#include "foundation/text.h"

namespace bw {

std::string escape_json_text(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size() + 8);
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    // Only the quotation mark, the backslash and control bytes below 0x20 are escaped. Bytes from
    // 0x7f up pass unchanged, so UTF-8 text stays as it is.
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 15];
        } else {
          out += ch;
        }
    }
  }
  return out;
}

namespace {

bool is_blank(std::string_view line) { return trim_unicode_white_space(line).empty(); }

// "[<u64>]" at the start: the seconds and the rest after the ']' without its
// leading white space.
std::optional<std::pair<std::uint64_t, std::string_view>> split_timestamp(std::string_view line) {
  if (line.empty() || line.front() != '[') return std::nullopt;
  const auto close = line.find(']', 1);
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view digits = line.substr(1, close - 1);
  // One leading '+' is accepted, so "[+12] x" gives 12 and "x".
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    // The check rejects any value that would pass UINT64_MAX. The line is then treated as having
    // no timestamp and is kept whole.
    if (value > (UINT64_MAX - d) / 10) return std::nullopt;
    value = value * 10 + d;
  }
  std::string_view rest = line.substr(close + 1);
  // White space at the start: ASCII and the Unicode white-space characters.
  const std::string_view trimmed_both = trim_unicode_white_space(rest);
  // The text is trimmed on both sides, but only the start offset is used, so trailing white space
  // stays in the text. A rest made only of white space becomes empty.
  if (trimmed_both.empty()) {
    rest = rest.substr(rest.size());
  } else {
    rest = rest.substr(static_cast<std::size_t>(trimmed_both.data() - rest.data()));
  }
  return std::make_pair(value, rest);
}

}  // namespace

std::string read_logs_json(const std::filesystem::path& path, std::string_view log, std::optional<std::uint64_t> limit) {
  // An absent limit gives 500, 0 becomes 1, and anything above 2000 becomes 2000.
  std::uint64_t keep = limit.value_or(500);
  if (keep == 0) keep = 1;
  if (keep > 2000) keep = 2000;

  // First pass: count the non-blank lines; second: collect the last `keep`.
  std::vector<std::string_view> lines;
  std::size_t at = 0;
  while (at < log.size()) {
    const auto lf = log.find('\n', at);
    std::string_view line = lf == std::string_view::npos ? log.substr(at) : log.substr(at, lf - at);
    // A trailing '\r' is cut so that CRLF logs split the same way.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Blank lines are neither returned nor counted in "total".
    if (!is_blank(line)) lines.push_back(line);
    if (lf == std::string_view::npos) break;
    at = lf + 1;
  }
  const std::size_t total = lines.size();
  // With 2300 non-blank lines and keep 500, first is 1800. "total" still reports 2300.
  const std::size_t first = total > keep ? total - static_cast<std::size_t>(keep) : 0;

  std::string out;
  out += "{\"path\":\"" + escape_json_text(utf8_lossy(path.string())) + "\",\"total\":" + std::to_string(total) +
         ",\"entries\":[";
  for (std::size_t i = first; i < total; ++i) {
    std::string_view line = lines[i];
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
    // A line without a valid "[digits]" prefix gets ts 0 and keeps its whole text.
    std::uint64_t ts = 0;
    std::string_view text = line;
    if (auto split = split_timestamp(line)) {
      ts = split->first;
      text = split->second;
    }
    if (i != first) out += ',';
    out += "{\"ts\":" + std::to_string(ts) + ",\"category\":\"" + std::string(log_category(text)) +
           "\",\"level\":\"" + std::string(log_level(text)) + "\",\"text\":\"" + escape_json_text(text) + "\"}";
  }
  out += "]}";
  return out;
}

std::expected<std::string, std::string> export_log_copy(const std::filesystem::path& log_path,
                                                        std::int64_t unix_seconds) {
  std::error_code ec;
  (void)std::filesystem::status(log_path, ec);
  // A failing status query and a missing file give the same message.
  if (ec || !std::filesystem::exists(log_path, ec)) {
    return std::unexpected(std::string("引擎日志尚不存在（引擎还没有写过日志）"));
  }
  const std::filesystem::path target =
      log_path.parent_path() / ("engine-export-" + std::to_string(unix_seconds < 0 ? 0 : unix_seconds) + ".log");
  // A second export in the same second overwrites the first copy.
  std::filesystem::copy_file(log_path, target, std::filesystem::copy_options::overwrite_existing, ec);
  if (ec) return std::unexpected("导出失败：" + ec.message());
  return utf8_lossy(target.string());
}

CommandReply cmd_read_logs(CommandEnv&, const DecodedArgs& args) {
  const std::filesystem::path path = engine_log_path();
  std::string text = read_text_file(path).value_or("");
  // A log that cannot be read, or that is not valid UTF-8, is treated as empty. The reply then has
  // total 0 and no entries.
  if (!is_valid_utf8(text)) text.clear();
  return CommandReply::of_text(read_logs_json(path, text, args.whole_number("limit")));
}

CommandReply cmd_export_logs(CommandEnv&, const DecodedArgs&) {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  // Seconds since the epoch of the system clock, which name the copy.
  auto copied = export_log_copy(engine_log_path(), std::chrono::duration_cast<std::chrono::seconds>(now).count());
  if (!copied) return CommandReply::error(copied.error());
  return CommandReply::of_text(*copied);
}

CommandReply cmd_app_version(CommandEnv&, const DecodedArgs&) { return CommandReply::of_text(std::string(APP_VERSION)); }

}  // namespace bw
