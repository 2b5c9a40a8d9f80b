// The token store: the whole signed-in state of the program is auth.json in
// the configuration directory (e-mail, access token, refresh token). Before a
// bearer request the access token's expiry is read from the token itself; a
// token with 60 seconds or less left is renewed with the refresh token first.
// A refresh the service refuses ends the sign-in (the file is deleted); any
// other refresh failure keeps the old token.
//
// Threads: any. Nothing is cached; every call reads the file again. Saving,
// deleting and the check-refresh-save sequence share one process-wide lock,
// so two refreshes never run at once: the second caller finds the token the
// first one saved and sends nothing. (Refresh tokens are single-use at the
// service, so two refreshes with the same token would sign the user out.)
// auth.json is replaced atomically and is readable by its owner only.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "account/account_request.h"
#include "foundation/error.h"

namespace bw {

inline constexpr std::string_view AUTH_FILE_NAME = "auth.json";

// A token with this many seconds or fewer left is refreshed before use.
inline constexpr std::int64_t TOKEN_REFRESH_MARGIN_SECS = 60;

struct AuthTokens {
  std::string email;
  std::string access_token;
  std::string refresh_token;

  bool operator==(const AuthTokens&) const = default;
};

struct AuthStatus {
  bool logged_in = false;
  std::optional<std::string> email;

  bool operator==(const AuthStatus&) const = default;
};

// "还没登录，先登录再管理账户下的电脑"
std::string not_signed_in_message();
// "登录已过期，请重新登录"
std::string session_expired_message();
// "服务返回的内容不完整，请稍后再试"
std::string incomplete_reply_message();

// The tokens when auth.json is readable JSON with all three members as
// non-empty Strings; otherwise none (the file is neither repaired nor deleted).
std::optional<AuthTokens> load_auth_tokens(const std::filesystem::path& dir);

// Creates the directory (owner-only) and writes auth.json (owner-only).
// Errors: "配置目录创建失败：<e>", "登录状态保存失败：<e>".
Status save_auth_tokens(const std::filesystem::path& dir, const AuthTokens& tokens);

// Removes auth.json; failures are ignored.
void delete_auth_tokens(const std::filesystem::path& dir);

// The "exp" claim of a JSON Web Token (signature not checked), truncated
// toward zero and saturated to the signed 64-bit range; none when the token
// has no '.', its payload is not base64url, not UTF-8 JSON, or "exp" is not a
// finite Number.
std::optional<std::int64_t> jwt_expiry(std::string_view token);

// The bytes of a base64url text (RFC 4648 URL-safe alphabet). Decoding stops
// at the first '='; any other byte outside the alphabet gives none. Bits that
// do not fill a whole byte at the end are dropped.
std::optional<std::string> base64url_decode(std::string_view text);

// Current Unix time in whole seconds; 0 before 1970.
std::int64_t unix_now_secs();

// True when the token's expiry is known and more than 60 seconds after `now`.
bool token_is_fresh(std::string_view access_token, std::int64_t now);

// Sends the refresh token; on 200 with two non-empty tokens saves and returns
// the new tokens (same e-mail). 401 gives session_expired_message(); other
// statuses go through auth_error_message. An access token that could not be
// used safely in a request counts as an unrecognised reply.
Result<AuthTokens> refresh_auth_tokens(const std::filesystem::path& dir, std::string_view base,
                                       const AuthTokens& tokens, const AccountRequestOptions& options = {});

// The access token for a bearer request: the stored one when fresh, else a
// refreshed one. A refused refresh deletes auth.json (only when it still
// holds the refresh token that was refused) and gives not_signed_in_message();
// any other refresh failure returns the old token.
Result<std::string> authorized_access_token(const std::filesystem::path& dir, std::string_view base,
                                            const AccountRequestOptions& options = {});

// The signed-in state, refreshing an expiring token on the way; never fails.
AuthStatus current_auth_status(const std::filesystem::path& dir, std::string_view base,
                               const AccountRequestOptions& options = {});

// {"logged_in": Bool, "email": String or Null}
std::string auth_status_json(const AuthStatus& status);
AuthStatus logged_in_status(std::string email);

}  // namespace bw
