/*
 * Gets a relay access token from the account service. It first checks that tokens are stored, then
 * posts this device's id and the target's id with the access token. It turns the reply status into
 * either the token or a user text. Every error it makes itself has ErrorKind::Other.
 */
#include "account/relay_authorization.h"

#include "account/auth_tokens.h"
#include "account/device_identity.h"

namespace bw {

namespace {
std::unexpected<Error> user_error(std::string text) { return fail(ErrorKind::Other, std::move(text)); }
}  // namespace

std::string relay_login_required_message() {
  return "跨网络连接需要先登录账号：先在「关于」页登录，再点一次连接。";
}

Status require_login_for_relay(const std::filesystem::path& dir) {
  if (load_auth_tokens(dir)) return {};
  return user_error(relay_login_required_message());
}

Result<std::string> relay_authorize(const std::filesystem::path& dir, std::string_view base,
                                    std::string_view target_device_id, const AccountRequestOptions& options) {
  // Signed out, the request is never sent.
  if (auto signed_in = require_login_for_relay(dir); !signed_in) return std::unexpected(signed_in.error());
  JsonValue body = JsonValue::object();
  body.add("from_device_id", load_or_create_device_id(dir));
  body.add("to_device_id", target_device_id);
  auto reply = authorized_request(dir, base, "/api/relay/authorize", "POST", body, options);
  if (!reply) return std::unexpected(reply.error());
  switch (reply->status) {
    case 200:
      if (const JsonValue* token = json_get(reply->body, "token"); token && token->is_string()) {
        // Only a String "token" counts. A 200 with a missing or non-string token falls through to
        // the incomplete-reply text.
        return *token->if_string();
      }
      return user_error(incomplete_reply_message());
    case 400:
      return user_error("本机设备还没登记到账户，稍等几秒（自动登记中）再重试。");
    case 401:
      return user_error("登录已失效：重新登录后再试跨网络连接。");
    case 404:
      return user_error("对方设备已不在你的账户下，刷新设备列表后重试。");
    case 503:
      return user_error("跨网络中继服务还没准备好，请稍后再试。");
    default:
      // For example, a 502 yields the text containing "（错误 502）".
      return user_error("跨网络连接没成功（错误 " + std::to_string(reply->status) + "），请稍后再试");
  }
}

}  // namespace bw
