// Relay authorisation: before this computer may use the relay service it asks
// the account service for a relay access token that names this device and
// the device it wants to meet. The token then goes into the relay client's
// auth message.
//
// Threads: any (the engine's relay threads and the command tasks); every
// call blocks for a whole request. auth.json and device.json are read
// without a lock, like the other account jobs. Errors are user texts.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "account/account_request.h"
#include "foundation/error.h"

namespace bw {

// "跨网络连接需要先登录账号：先在「关于」页登录，再点一次连接。"
std::string relay_login_required_message();

// Success when auth.json holds tokens; otherwise the login-required text.
Status require_login_for_relay(const std::filesystem::path& dir);

// The relay access token for meeting `target_device_id`: POST
// /api/relay/authorize with {"from_device_id": this device, "to_device_id":
// the target} and the access token. The status alone picks the error text
// (the service's error message is not consulted):
//   200 without a String "token" "服务返回的内容不完整，请稍后再试"
//   400 "本机设备还没登记到账户，稍等几秒（自动登记中）再重试。"
//   401 "登录已失效：重新登录后再试跨网络连接。"
//   404 "对方设备已不在你的账户下，刷新设备列表后重试。"
//   503 "跨网络中继服务还没准备好，请稍后再试。"
//   else "跨网络连接没成功（错误 <status>），请稍后再试"
// Signed out, nothing is sent. A failed request gives its own text.
Result<std::string> relay_authorize(const std::filesystem::path& dir, std::string_view base,
                                    std::string_view target_device_id, const AccountRequestOptions& options = {});

}  // namespace bw
