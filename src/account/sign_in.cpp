/*
 * Signs in, creates an account and signs out. Login and register share sign_in_job: the
 * credentials are checked locally, then POSTed, and a non-200 reply becomes a user text through
 * kAuthMessages. A 200 reply has its tokens stored and the signed-in state returned as JSON.
 * Signing out tells the service as best it can, then always deletes the local tokens and pair
 * secret. It restarts the engine only when a preauth.json file was actually removed.
 */
#include "account/sign_in.h"

#include <array>

#include "account/account_request.h"
#include "account/account_text.h"
#include "account/device_identity.h"
#include "account/preauth.h"
#include "foundation/paths.h"
#include "foundation/text.h"

namespace bw {
namespace {

// Pairs of service error text and user text, handed to map_service_error by auth_error_message.
constexpr std::array<ServiceMessage, 7> kAuthMessages = {{
    {"a valid email is required", "邮箱格式不对，检查一下再试"},
    {"email or password is incorrect", "邮箱或密码不正确"},
    {"refresh token is invalid or expired", "登录已过期，请重新登录"},
    {"password must be at least 8 characters", "密码至少要 8 位"},
    {"an account with this email already exists", "这个邮箱已经注册过了，直接登录就行"},
    {"account is disabled", "账号已被停用，暂时不能登录", true},
    {"app must be one of", "登录服务还没有开通 Brindlewave，请稍后再试", true},
}};

Result<std::string> sign_in_job(std::string_view path, std::string_view email, std::string_view password) {
  // Bad credentials are rejected before any request is made.
  if (auto st = validate_credentials(email, password); !st) return std::unexpected(st.error());
  const std::filesystem::path dir = config_dir();
  const std::string base = account_api_base();
  auto reply = account_request(base, path, "POST", std::nullopt, credentials_body_json(email, password));
  if (!reply) return std::unexpected(reply.error());
  // The status alone does not pick the text: the reply body is passed on to the message table.
  if (reply->status != 200) return fail(ErrorKind::Other, auth_error_message(reply->status, reply->body));
  auto status = parse_login_reply(dir, email, reply->body);
  if (!status) return std::unexpected(status.error());
  return auth_status_json(*status);
}

}  // namespace

Status validate_credentials(std::string_view email, std::string_view password) {
  const std::size_t at = email.find('@');
  bool email_ok = at != std::string_view::npos && at > 0;
  if (email_ok) {
    const std::string_view domain = email.substr(at + 1);
    // front() and back() are reached only after find('.') has succeeded, so an empty domain such
    // as in "a@" is never indexed. Examples: "a@b" fails for lack of a dot, and "a@.c" fails on
    // its leading dot.
    email_ok = domain.find('.') != std::string_view::npos && domain.front() != '.' && domain.back() != '.';
  }
  if (!email_ok || contains_unicode_white_space(email)) {
    return fail(ErrorKind::InvalidInput, "邮箱格式不对，检查一下再试");
  }
  // Counted in characters rather than bytes: eight CJK characters pass, while seven fail despite
  // being 21 bytes.
  if (unicode_char_count(password) < 8) return fail(ErrorKind::InvalidInput, "密码至少要 8 位");
  return {};
}

JsonValue credentials_body_json(std::string_view email, std::string_view password) {
  JsonValue body = JsonValue::object();
  body.add("app", "brindlewave");
  // Only the sent e-mail is lower-cased. The stored e-mail stays as typed unless the reply names
  // one.
  body.add("email", unicode_lower(email));
  body.add("password", password);
  return body;
}

Result<AuthStatus> parse_login_reply(const std::filesystem::path& dir, std::string_view typed_email,
                                     const JsonValue& body) {
  // Both tokens must be present as non-empty strings, or nothing is stored.
  const std::string* access = non_empty_string_member(body, "access_token");
  const std::string* refresh = non_empty_string_member(body, "refresh_token");
  if (access == nullptr || refresh == nullptr) return fail(ErrorKind::InvalidData, incomplete_reply_message());
  // The access token later stands in curl's configuration syntax; one that
  // could end the quoted value there is not stored at all.
  if (!bearer_token_is_safe(*access)) return fail(ErrorKind::InvalidData, unrecognised_reply_message());
  std::string email(typed_email);
  // The service's spelling of the e-mail wins over the typed one when the reply carries it as a
  // String.
  if (const JsonValue* user = json_get(body, "user")) {
    if (auto reply_email = json_opt_string(*user, "email")) email = std::move(*reply_email);
  }
  // If storing fails, the whole sign-in fails, even though the service accepted it.
  if (auto st = save_auth_tokens(dir, AuthTokens{email, *access, *refresh}); !st) return std::unexpected(st.error());
  return logged_in_status(std::move(email));
}

std::string auth_error_message(std::uint16_t status, const JsonValue& body) {
  return map_service_error(status, body, kAuthMessages);
}

Result<std::string> auth_login_job(std::string_view email, std::string_view password) {
  return sign_in_job("/api/auth/login", email, password);
}

Result<std::string> auth_register_job(std::string_view email, std::string_view password) {
  return sign_in_job("/api/auth/register", email, password);
}

std::string auth_logout_job(const std::function<void()>& restart_engine) {
  const std::filesystem::path dir = config_dir();
  const std::string base = account_api_base();
  if (auto tokens = load_auth_tokens(dir)) {
    JsonValue body = JsonValue::object();
    body.add("refresh_token", tokens->refresh_token);
    (void)account_request(base, "/api/auth/logout", "POST", std::nullopt, body);
  }
  // Local sign-out happens whether or not tokens were loaded, and whatever the service answered.
  delete_auth_tokens(dir);
  delete_pair_secret(dir);
  // clear_preauth is true only when a file was removed, so signing out with no pre-authorisations
  // never restarts the engine. An empty callback is skipped.
  if (clear_preauth(dir) && restart_engine) restart_engine();
  return auth_status_json(current_auth_status(dir, base));
}

std::string auth_status_job() { return auth_status_json(current_auth_status(config_dir(), account_api_base())); }

}  // namespace bw
