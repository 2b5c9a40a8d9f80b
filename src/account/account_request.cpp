/*
 * Performs account service requests by running curl as a child process. account_request checks the
 * base address and writes any bearer token into a CurlConfigFile. It then builds the arguments
 * with curl_arguments, writes the JSON body to curl's input and reads bounded output, which
 * parse_curl_output splits into body and status. Shared state is only the atomic file-name counter
 * and the last refused base, held under a mutex. The remaining functions map service errors to
 * user texts, convert service numbers and percent-encode values.
 */
#include "account/account_request.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <mutex>

#include "account/account_text.h"
#include "account/auth_tokens.h"
#include "foundation/engine_log.h"
#include "foundation/entropy.h"
#include "foundation/subprocess.h"
#include "foundation/text.h"

namespace bw {
namespace {

// Keeps names unique within the process even if two random draws repeat.
std::atomic<std::uint64_t> g_config_counter{0};

bool starts_with_ci(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    if (c != prefix[i]) return false;
  }
  return true;
}

// True for "http://<something>" and "https://<something>" (scheme in any case).
bool is_http_address(std::string_view base) {
  for (std::string_view scheme : {std::string_view("http://"), std::string_view("https://")}) {
    if (starts_with_ci(base, scheme) && base.size() > scheme.size()) return true;
  }
  return false;
}

// The last refused BRINDLEWAVE_AUTH_API value that was logged: the heartbeat
// asks for the base every few seconds, the log hears of a value once.
std::mutex g_refused_mutex;
// Only the latest refused value is remembered, under g_refused_mutex; two values that alternate
// are each logged again on every switch.
std::string g_refused_logged;

void log_refused_base_once(const std::string& value) {
  {
    // The lock is released before elog_append, so logging never runs while other callers wait on
    // it.
    std::lock_guard lock(g_refused_mutex);
    if (g_refused_logged == value) return;
    g_refused_logged = value;
  }
  elog_append("account: BRINDLEWAVE_AUTH_API value '" + log_text_cut(utf8_lossy(value)) +
              "' is not an address; account requests are refused until it is corrected");
}

// The per-request curl configuration file holding the authorization header.
// Its name carries the process id, a process-wide counter and 64 random bits,
// and it is created new (never following or reusing a file of that name),
// owner-only. The destructor removes it, so it is gone on every path.
class CurlConfigFile {
 public:
  static Result<CurlConfigFile> create(std::string_view token) {
    std::error_code ec;
    std::filesystem::path dir = std::filesystem::temp_directory_path(ec);
    // If the temporary directory cannot be determined, /tmp is used.
    if (ec) dir = "/tmp";
    const std::string line = "header = \"Authorization: Bearer " + std::string(token) + "\"\n";
    // Only a name collision (EEXIST) tries a new name; any other open error returns at once, and
    // eight collisions give AddressInUse.
    for (int attempt = 0; attempt < 8; ++attempt) {
      const std::uint64_t random = entropy_u64();
      std::uint8_t bytes[8];
      // The 64 random bits go to hex_encode as eight bytes, low byte first.
      for (int i = 0; i < 8; ++i) bytes[i] = static_cast<std::uint8_t>(random >> (8 * i));
      const std::filesystem::path path =
          dir / ("brindlewave-curl-" + std::to_string(::getpid()) + "-" + std::to_string(g_config_counter.fetch_add(1)) +
                 "-" + hex_encode(bytes, sizeof bytes) + ".conf");
      // O_EXCL with O_CREAT fails on any existing name, O_NOFOLLOW refuses a symbolic link, 0600
      // limits access to the owner, and O_CLOEXEC keeps the descriptor out of curl.
      const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (fd < 0) {
        if (errno == EEXIST) continue;
        return std::unexpected(error_from_errno(errno));
      }
      // The owning object exists before the write, so a failed write still unlinks the file on
      // return.
      CurlConfigFile file(path);
      std::string_view left = line;
      bool ok = true;
      while (!left.empty()) {
        const ssize_t n = ::write(fd, left.data(), left.size());
        // An interrupted write is retried; a zero-byte write counts as failure rather than looping
        // forever.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          ok = false;
          break;
        }
        left.remove_prefix(static_cast<std::size_t>(n));
      }
      // A failed close also fails creation, since the token may not have reached the file.
      if (::close(fd) != 0) ok = false;
      if (!ok) return fail(ErrorKind::Other, "cannot write the curl configuration file");
      return file;
    }
    return fail(ErrorKind::AddressInUse, "no free name for the curl configuration file");
  }

  // The moved-from path is cleared, so exactly one object unlinks the file.
  CurlConfigFile(CurlConfigFile&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
  CurlConfigFile& operator=(CurlConfigFile&&) = delete;
  CurlConfigFile(const CurlConfigFile&) = delete;
  ~CurlConfigFile() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }

  const std::filesystem::path& path() const { return path_; }

 private:
  explicit CurlConfigFile(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
};

// Every transport problem yields ErrorKind::Other with the same user text.
std::unexpected<Error> network_failure() { return fail(ErrorKind::Other, network_failure_message()); }

}  // namespace

std::string network_failure_message() { return "网络不通，连不上登录服务，检查网络后重试"; }

std::string unrecognised_reply_message() { return "服务返回了无法识别的内容"; }

std::string account_address_refused_message() { return "登录服务地址设置有误（BRINDLEWAVE_AUTH_API），请检查后重试"; }

std::string service_fallback_message(std::uint16_t status) {
  return "操作没成功（错误 " + std::to_string(status) + "），请稍后再试";
}

std::string map_service_error(std::uint16_t status, const JsonValue& body, std::span<const ServiceMessage> table) {
  const JsonValue* error = json_get(body, "error");
  const JsonValue* message = error ? json_get(*error, "message") : nullptr;
  const std::string* text = message ? message->if_string() : nullptr;
  // Whole-text rows take precedence over prefix rows wherever they sit in the table; no string
  // message, or no match, falls through to the status fallback.
  if (text != nullptr) {
    for (const ServiceMessage& row : table) {
      if (!row.prefix && *text == row.message) return owned_string(row.text);
    }
    for (const ServiceMessage& row : table) {
      if (row.prefix && text->starts_with(row.message)) return owned_string(row.text);
    }
  }
  return service_fallback_message(status);
}

std::string account_api_base() {
  const char* value = std::getenv("BRINDLEWAVE_AUTH_API");
  // An unset variable gives the built-in address.
  if (value == nullptr) return std::string(ACCOUNT_API_DEFAULT_BASE);
  // Bytes that are not UTF-8 are kept as they are (and refused below).
  const std::string_view trimmed = is_valid_utf8(value) ? trim_unicode_white_space(value) : std::string_view(value);
  if (trimmed.empty()) return std::string(ACCOUNT_API_DEFAULT_BASE);
  // Trailing slashes are dropped so that joining a path beginning with '/' gives one slash.
  std::string base = trim_trailing_slashes(trimmed);
  if (!is_usable_account_base(base)) log_refused_base_once(base);
  return base;
}

bool is_usable_account_base(std::string_view base) {
  // A leading '-' could be read by curl as an option.
  if (base.empty() || !is_valid_utf8(base) || base.front() == '-') return false;
  for (const char ch : base) {
    const auto c = static_cast<unsigned char>(ch);
    // Space, every control byte and DEL are refused.
    if (c <= 0x20 || c == 0x7F) return false;
  }
  if (base.find("://") != std::string_view::npos) return is_http_address(base);
  const auto first = static_cast<unsigned char>(base.front());
  // '[' admits a bracketed IPv6 literal.
  return std::isalnum(first) != 0 || first == '[';
}

bool bearer_token_is_safe(std::string_view token) {
  if (token.empty()) return false;
  for (const char ch : token) {
    const auto c = static_cast<unsigned char>(ch);
    // A quote would end the quoted configuration value and a backslash would escape the next byte,
    // so both are refused.
    if (c < 0x20 || c == 0x7F || c == '"' || c == '\\') return false;
  }
  return true;
}

std::vector<std::string> curl_arguments(std::string_view method, const std::optional<std::filesystem::path>& config_file,
                                        bool has_body, std::string_view url, const AccountRequestOptions& options) {
  std::vector<std::string> args = {"-q", "-sS", "--max-time", std::to_string(options.max_time_secs), "-X",
                                   std::string(method), "-w", "\n%{http_code}"};
  if (config_file) {
    args.push_back("-K");
    args.push_back(config_file->string());
  }
  if (has_body) {
    // "@-" makes curl read the body from its standard input.
    for (const char* a : {"-H", "Content-Type: application/json", "--data-binary", "@-"}) args.push_back(a);
  }
  for (const char* a : {"--proto-default", "http", "--url"}) args.push_back(a);
  args.push_back(std::string(url));
  return args;
}

Result<ApiReply> parse_curl_output(std::string_view output) {
  if (!is_valid_utf8(output)) return fail(ErrorKind::InvalidData, unrecognised_reply_message());
  // The last line feed is taken, so line feeds inside the body stay in it: "{\"a\":1}\n200" gives
  // body "{\"a\":1}" and status 200.
  const std::size_t lf = output.rfind('\n');
  if (lf == std::string_view::npos) return network_failure();
  const std::string_view body_text = output.substr(0, lf);
  std::string_view status_text = trim_unicode_white_space(output.substr(lf + 1));
  // A single leading '+' before the digits is tolerated.
  if (!status_text.empty() && status_text.front() == '+') status_text.remove_prefix(1);
  if (status_text.empty()) return network_failure();
  std::uint32_t status = 0;
  for (const char c : status_text) {
    if (c < '0' || c > '9') return network_failure();
    status = status * 10 + static_cast<std::uint32_t>(c - '0');
    // Checking after each digit keeps the 32-bit value from overflowing; "70000" fails here.
    if (status > 65535) return network_failure();
  }
  // A status of zero, such as "000", means no HTTP reply arrived.
  if (status == 0) return network_failure();
  ApiReply reply;
  reply.status = static_cast<std::uint16_t>(status);
  // An unparsable body leaves the default Null body while the status is still returned.
  if (auto parsed = json_parse(body_text)) reply.body = std::move(*parsed);
  return reply;
}

Result<ApiReply> account_request(std::string_view base, std::string_view path, std::string_view method,
                                 const std::optional<std::string>& bearer_token, const std::optional<JsonValue>& body,
                                 const AccountRequestOptions& options) {
  // The same trimmed text that builds the URL is checked, so what curl receives is what was
  // judged.
  if (!is_usable_account_base(trim_trailing_slashes(base))) {
    return fail(ErrorKind::InvalidInput, account_address_refused_message());
  }
  const std::string url = trim_trailing_slashes(base) + std::string(path);

  // Declared before the child so it is removed only after curl has ended.
  std::optional<CurlConfigFile> config;
  // An unsafe token is refused before any file is written.
  if (bearer_token) {
    if (!bearer_token_is_safe(*bearer_token)) return fail(ErrorKind::InvalidData, unrecognised_reply_message());
    auto file = CurlConfigFile::create(*bearer_token);
    if (!file) return network_failure();
    config.emplace(std::move(*file));
  }

  SpawnOptions spawn;
  spawn.argv.push_back("curl");
  for (std::string& a : curl_arguments(method, config ? std::optional(config->path()) : std::nullopt,
                                       body.has_value(), url, options)) {
    spawn.argv.push_back(std::move(a));
  }
  // curl's own error text is discarded; every failure reaches the user as the fixed network text.
  spawn.stdin_mode = StdioMode::Pipe;
  spawn.stdout_mode = StdioMode::Pipe;
  spawn.stderr_mode = StdioMode::Null;
  auto child = Subprocess::spawn(spawn);
  if (!child) return network_failure();

  const std::string input = body ? json_to_text(*body) : std::string();
  auto output = child->communicate(input, options.max_reply_bytes);
  // wait runs even when communicate failed, so the child is always collected before the result is
  // judged.
  auto status = child->wait();
  // A curl that stopped reading its body (or whose output could not be read)
  // has not made the request the caller meant.
  if (!output || !status || !status->success()) return network_failure();
  return parse_curl_output(output->out);
}

Result<ApiReply> authorized_request(const std::filesystem::path& dir, std::string_view base, std::string_view path,
                                    std::string_view method, const std::optional<JsonValue>& body,
                                    const AccountRequestOptions& options) {
  // A token failure is passed on with its own error text, and no request is made.
  auto token = authorized_access_token(dir, base, options);
  if (!token) return std::unexpected(token.error());
  return account_request(base, path, method, *token, body, options);
}

const std::string* non_empty_string_member(const JsonValue& object, std::string_view key) {
  const JsonValue* v = json_get(object, key);
  const std::string* s = v ? v->if_string() : nullptr;
  // An empty string is treated the same as a missing member.
  return s != nullptr && !s->empty() ? s : nullptr;
}

std::optional<std::int64_t> service_number_to_i64(double value) {
  if (std::isnan(value)) return std::nullopt;
  // 2^63 is exactly representable; every double below it truncates into range.
  constexpr double limit = 9223372036854775808.0;
  // Values at or above 2^63, +infinity included, give the maximum: 1e19 gives INT64_MAX, while
  // -3.7 truncates to -3.
  if (value >= limit) return std::numeric_limits<std::int64_t>::max();
  if (value <= -limit) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(value);
}

std::string percent_encode(std::string_view text) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out += ch;
    } else {
      out += '%';
      // The high nibble comes first: a space (0x20) becomes "%20".
      out += digits[c >> 4];
      out += digits[c & 0x0F];
    }
  }
  return out;
}

}  // namespace bw
