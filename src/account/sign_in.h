// Signing in, creating an account and signing out, and the sign-in state for
// the pages: the blocking jobs behind the account commands, the local check of
// the typed credentials, and the table that turns the service's sign-in error
// messages into user texts.
//
// The jobs block for a whole request (run them off the UI thread); any thread,
// any number at once. Results are JSON texts; errors are user texts.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "account/account_location.h"
#include "account/auth_tokens.h"
#include "foundation/error.h"
#include "foundation/json.h"

namespace bw {

// The e-mail must have a non-empty part before its first '@', a part after it
// that contains '.' and neither begins nor ends with '.', and no Unicode white
// space anywhere ("邮箱格式不对，检查一下再试"); then the password must have at
// least 8 characters, counted as Unicode scalar values ("密码至少要 8 位").
Status validate_credentials(std::string_view email, std::string_view password);

// {"app": "brindlewave", "email": <fully lower-cased>, "password": <as typed>}
JsonValue credentials_body_json(std::string_view email, std::string_view password);

// Reads a 200 reply of login or register, stores the tokens and gives the
// signed-in state. The stored e-mail is the reply's "user"."email" when it is
// a String, otherwise the e-mail as typed.
Result<AuthStatus> parse_login_reply(const std::filesystem::path& dir, std::string_view typed_email,
                                     const JsonValue& body);

// The sign-in message table (whole texts first, then the two prefixes).
std::string auth_error_message(std::uint16_t status, const JsonValue& body);

// Jobs behind the account commands; each works in `location` (unset members:
// config_dir() and account_api_base()).
Result<std::string> auth_login_job(std::string_view email, std::string_view password,
                                   const AccountLocation& location = {});
Result<std::string> auth_register_job(std::string_view email, std::string_view password,
                                      const AccountLocation& location = {});
// Tells the service (result ignored), deletes auth.json and pairsecret.json,
// and ends the account's pre-authorisations (preauth.json): the devices of
// the account must not keep control of this computer after the session that
// granted it. When there were any, `restart_engine` runs (the shell's
// restart: a running engine restarts without them, a stopped one stays
// stopped). Never fails.
std::string auth_logout_job(const std::function<void()>& restart_engine = {}, const AccountLocation& location = {});
// current_auth_status as JSON; never fails.
std::string auth_status_job(const AccountLocation& location = {});

}  // namespace bw
