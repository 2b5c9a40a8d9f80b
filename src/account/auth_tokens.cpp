/*
 * Keeps the signed-in state in auth.json and hands out a usable access token. Every caller reads
 * the file again. authorized_access_token and current_auth_status first check the token's own
 * expiry. Only when it is near do they take the process-wide store lock, read the file again and
 * call refresh_locked, which posts the refresh token and saves the new pair. Functions ending in
 * _locked expect that lock to be held already. That is why the refresh path calls them directly:
 * the locking wrappers would lock the same std::mutex a second time.
 */
#include "account/auth_tokens.h"

#include <chrono>
#include <mutex>

#include "account/sign_in.h"
#include "foundation/file_io.h"
#include "foundation/text.h"

namespace bw {
namespace {

// Serialises every change of auth.json within the process, and the whole
// load-refresh-save sequence, so a second refresh cannot go out with a
// refresh token that the first one has just used up.
std::mutex& auth_store_mutex() {
  // A function-local static, so it is built on first use and shared by every caller in the
  // process.
  static std::mutex m;
  return m;
}

std::filesystem::path auth_path(const std::filesystem::path& dir) { return dir / AUTH_FILE_NAME; }

// Errors keep the kind of the underlying failure and put a user text before its message. The file
// is written only after the directory step succeeds.
Status save_auth_tokens_locked(const std::filesystem::path& dir, const AuthTokens& tokens) {
  if (auto st = create_private_dir_all(dir); !st) {
    return fail(st.error().kind, "配置目录创建失败：" + st.error().text);
  }
  JsonValue doc = JsonValue::object();
  doc.add("email", tokens.email);
  doc.add("access_token", tokens.access_token);
  doc.add("refresh_token", tokens.refresh_token);
  if (auto st = replace_file_atomically(auth_path(dir), json_to_text(doc)); !st) {
    return fail(st.error().kind, "登录状态保存失败：" + st.error().text);
  }
  return {};
}

void delete_auth_tokens_locked(const std::filesystem::path& dir) {
  std::error_code ec;
  // The error_code overload keeps a missing file or a failed removal from throwing; neither
  // outcome is reported.
  std::filesystem::remove(auth_path(dir), ec);
}

// Maps one byte of the URL-safe alphabet to its 6-bit value, for example 'a' gives 26 and '_'
// gives 63. Any other byte, including '+' and '/', gives -1.
int base64url_value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

// One refresh; the caller holds the store lock.
Result<AuthTokens> refresh_locked(const std::filesystem::path& dir, std::string_view base, const AuthTokens& tokens,
                                  const AccountRequestOptions& options) {
  JsonValue body = JsonValue::object();
  body.add("refresh_token", tokens.refresh_token);
  auto reply = account_request(base, "/api/auth/refresh", "POST", std::nullopt, body, options);
  if (!reply) return std::unexpected(reply.error());
  if (reply->status == 200) {
    const std::string* access = non_empty_string_member(reply->body, "access_token");
    const std::string* refresh = non_empty_string_member(reply->body, "refresh_token");
    // Both tokens must be present before anything is saved, so a partial reply leaves the stored
    // pair as it was.
    if (access == nullptr || refresh == nullptr) return fail(ErrorKind::InvalidData, incomplete_reply_message());
    if (!bearer_token_is_safe(*access)) return fail(ErrorKind::InvalidData, unrecognised_reply_message());
    AuthTokens fresh{tokens.email, *access, *refresh};
    if (auto st = save_auth_tokens_locked(dir, fresh); !st) return std::unexpected(st.error());
    return fresh;
  }
  // Callers below compare against this exact text to tell a refused refresh from every other
  // failure.
  if (reply->status == 401) return fail(ErrorKind::PermissionDenied, session_expired_message());
  return fail(ErrorKind::Other, auth_error_message(reply->status, reply->body));
}

// The refused-refresh rule: the service has ended this sign-in, so the stored
// tokens go, unless they have meanwhile been replaced (a new sign-in).
void forget_refused_tokens(const std::filesystem::path& dir, const AuthTokens& refused) {
  // Runs under the lock its callers hold, so this read and the delete cannot interleave with a
  // save.
  const auto now_stored = load_auth_tokens(dir);
  if (now_stored && now_stored->refresh_token == refused.refresh_token) delete_auth_tokens_locked(dir);
}

}  // namespace

std::string not_signed_in_message() { return "还没登录，先登录再管理账户下的电脑"; }
std::string session_expired_message() { return "登录已过期，请重新登录"; }
std::string incomplete_reply_message() { return "服务返回的内容不完整，请稍后再试"; }

std::optional<AuthTokens> load_auth_tokens(const std::filesystem::path& dir) {
  auto text = read_text_file(auth_path(dir));
  if (!text) return std::nullopt;
  auto doc = json_parse(*text);
  if (!doc) return std::nullopt;
  const std::string* email = non_empty_string_member(*doc, "email");
  const std::string* access = non_empty_string_member(*doc, "access_token");
  const std::string* refresh = non_empty_string_member(*doc, "refresh_token");
  if (email == nullptr || access == nullptr || refresh == nullptr) return std::nullopt;
  return AuthTokens{*email, *access, *refresh};
}

Status save_auth_tokens(const std::filesystem::path& dir, const AuthTokens& tokens) {
  std::lock_guard lock(auth_store_mutex());
  return save_auth_tokens_locked(dir, tokens);
}

void delete_auth_tokens(const std::filesystem::path& dir) {
  std::lock_guard lock(auth_store_mutex());
  delete_auth_tokens_locked(dir);
}

std::optional<std::string> base64url_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t bits = 0;
  int nbits = 0;
  for (const char ch : text) {
    if (ch == '=') break;
    const int v = base64url_value(static_cast<unsigned char>(ch));
    if (v < 0) return std::nullopt;
    // Each character adds six bits; once eight or more are pending, the top eight leave as a byte.
    // For example, "QQ" gives 16, then 16<<6|16 = 1040 with 12 bits, so the byte is 1040>>4 = 65
    // and the last 4 bits are dropped.
    bits = (bits << 6) | static_cast<std::uint32_t>(v);
    nbits += 6;
    if (nbits >= 8) {
      nbits -= 8;
      out += static_cast<char>((bits >> nbits) & 0xFF);
    }
  }
  return out;
}

std::optional<std::int64_t> jwt_expiry(std::string_view token) {
  // The payload is the text between the first and second '.', or everything after the first '.'
  // when there is no second one.
  const std::size_t first = token.find('.');
  if (first == std::string_view::npos) return std::nullopt;
  std::string_view payload = token.substr(first + 1);
  if (const std::size_t second = payload.find('.'); second != std::string_view::npos) {
    payload = payload.substr(0, second);
  }
  const auto bytes = base64url_decode(payload);
  // The decoded bytes are arbitrary, so UTF-8 is checked before they are parsed as JSON.
  if (!bytes || !is_valid_utf8(*bytes)) return std::nullopt;
  const auto doc = json_parse(*bytes);
  if (!doc) return std::nullopt;
  const JsonValue* exp = json_get(*doc, "exp");
  const double* number = exp ? exp->if_number() : nullptr;
  if (number == nullptr) return std::nullopt;
  return service_number_to_i64(*number);
}

std::int64_t unix_now_secs() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return secs < 0 ? 0 : static_cast<std::int64_t>(secs);
}

bool token_is_fresh(std::string_view access_token, std::int64_t now) {
  const auto expiry = jwt_expiry(access_token);
  if (!expiry) return false;
  std::int64_t left = 0;
  // When expiry minus now does not fit in 64 bits, only the sign matters. Otherwise, with expiry
  // 1000: now 900 leaves 100 and is fresh, while now 940 leaves exactly 60 and is not.
  if (__builtin_sub_overflow(*expiry, now, &left)) return *expiry > now;
  return left > TOKEN_REFRESH_MARGIN_SECS;
}

Result<AuthTokens> refresh_auth_tokens(const std::filesystem::path& dir, std::string_view base,
                                       const AuthTokens& tokens, const AccountRequestOptions& options) {
  std::lock_guard lock(auth_store_mutex());
  return refresh_locked(dir, base, tokens, options);
}

Result<std::string> authorized_access_token(const std::filesystem::path& dir, std::string_view base,
                                            const AccountRequestOptions& options) {
  auto tokens = load_auth_tokens(dir);
  if (!tokens) return fail(ErrorKind::PermissionDenied, not_signed_in_message());
  if (token_is_fresh(tokens->access_token, unix_now_secs())) return tokens->access_token;

  // The first check runs without the lock, so a fresh token never waits behind a refresh.
  std::lock_guard lock(auth_store_mutex());
  // Another thread may have refreshed (or signed out) while this one waited.
  tokens = load_auth_tokens(dir);
  if (!tokens) return fail(ErrorKind::PermissionDenied, not_signed_in_message());
  if (token_is_fresh(tokens->access_token, unix_now_secs())) return tokens->access_token;

  auto fresh = refresh_locked(dir, base, *tokens, options);
  if (fresh) return fresh->access_token;
  // Only the 401 text counts as a refusal. A network error or another status falls through, and
  // the old token is returned so the request can still try it.
  if (fresh.error().text == session_expired_message()) {
    forget_refused_tokens(dir, *tokens);
    return fail(ErrorKind::PermissionDenied, not_signed_in_message());
  }
  return tokens->access_token;
}

AuthStatus current_auth_status(const std::filesystem::path& dir, std::string_view base,
                               const AccountRequestOptions& options) {
  auto tokens = load_auth_tokens(dir);
  if (!tokens) return AuthStatus{};
  if (token_is_fresh(tokens->access_token, unix_now_secs())) return logged_in_status(tokens->email);

  // Same double check as authorized_access_token, but every outcome becomes a status instead of an
  // error.
  std::lock_guard lock(auth_store_mutex());
  tokens = load_auth_tokens(dir);
  if (!tokens) return AuthStatus{};
  if (token_is_fresh(tokens->access_token, unix_now_secs())) return logged_in_status(tokens->email);

  auto fresh = refresh_locked(dir, base, *tokens, options);
  if (fresh) return logged_in_status(fresh->email);
  if (fresh.error().text == session_expired_message()) {
    forget_refused_tokens(dir, *tokens);
    return AuthStatus{};
  }
  return logged_in_status(tokens->email);
}

std::string auth_status_json(const AuthStatus& status) {
  JsonValue doc = JsonValue::object();
  doc.add("logged_in", status.logged_in);
  // A missing e-mail is written as JSON null, not left out.
  doc.add("email", status.email ? JsonValue(*status.email) : JsonValue());
  return json_to_text(doc);
}

AuthStatus logged_in_status(std::string email) { return AuthStatus{true, std::move(email)}; }

}  // namespace bw
