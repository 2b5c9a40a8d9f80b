/*
 * Handles the account service's pairing requests in both directions. On this device,
 * code_pair_incoming_poll repeats code_pair_poll_round, which fetches requests addressed here and
 * parks the first one in a slot guarded by the caller's mutex. answer_code_pair_request_job then
 * answers it, and store_code_pair_grant saves the returned digest. On the requesting device,
 * start_code_pairing_job sends the code and then polls the request, judging each reply with
 * judge_code_pair_status. It stops on acceptance, on failure or at the deadline. Every non-200
 * reply goes through the message table.
 */
#include "account/code_pairing.h"

#include <array>
#include <thread>

#include "account/account_grants.h"
#include "account/account_text.h"
#include "account/auth_tokens.h"
#include "account/device_identity.h"
#include "account/preauth.h"
#include "foundation/engine_log.h"
#include "foundation/text.h"

namespace bw {
namespace {

// Used both when the service reports "expired" and when the local deadline passes while the
// request is still pending.
constexpr std::string_view kExpiredText = "对方没有在 60 秒内回应，请求已过期。重新输入对方当前的验证码再发一次。";

// Each entry pairs a service message with the user text shown for it; pair_code_error_message
// hands the table to map_service_error.
constexpr std::array<ServiceMessage, 7> kPairCodeMessages = {{
    {"request expired", "对方没有在 60 秒内答复，请求已过期。重新输入对方当前的验证码再发一次。"},
    {"device not found", "本机还没登记到账户，正在自动补登记，稍等几秒再试。"},
    {"request not found", "这条连接请求已不存在（可能已过期），重新输入验证码再发一次。"},
    {"code not recognized", "验证码不对或已过期：确认对方设备页上当前显示的 6 位码（每 60 秒刷新），输对后重试。"},
    {"request already resolved", "这条请求已经被处理过了。"},
    {"too many wrong codes; try again later",
     "输错太多次，验证码连接已被锁定 10 分钟。先用自动检测或 IP 方式连接，稍后再试验证码。"},
    {"that computer is already handling another request", "对方正在处理另一条连接请求，等对方答复完再发一次。"},
}};

std::string string_or_empty(const JsonValue& object, std::string_view key) {
  return json_read_string_or(object, key, "");
}

Result<ApiReply> pair_request(const AccountLocation& location, const std::string& path, std::string_view method,
                              const std::optional<JsonValue>& body) {
  return authorized_request(location.dir(), location.base(), path, method, body);
}

}  // namespace

std::string pair_code_error_message(std::uint16_t status, const JsonValue& body) {
  return map_service_error(status, body, kPairCodeMessages);
}

std::optional<IncomingCodePairRequest> visit_code_pair_request_field(const JsonValue& value) {
  // An element without a String id is skipped; the other fields fall back instead of rejecting it.
  auto id = json_opt_string(value, "id");
  if (!id) return std::nullopt;
  IncomingCodePairRequest request;
  request.id = std::move(*id);
  request.from_name = string_or_empty(value, "from_name");
  request.from_email = string_or_empty(value, "from_email");
  request.from_device_id = string_or_empty(value, "from_device_id");
  // A missing or non-String from_os counts as "windows", not as empty.
  request.from_os = json_read_string_or(value, "from_os", "windows");
  return request;
}

std::vector<IncomingCodePairRequest> incoming_code_pair_requests(const JsonValue& body) {
  std::vector<IncomingCodePairRequest> out;
  const JsonValue* list = json_get(body, "requests");
  if (list == nullptr || !list->is_array()) return out;
  for (const JsonValue& element : *list->if_array()) {
    if (auto request = visit_code_pair_request_field(element)) out.push_back(std::move(*request));
  }
  return out;
}

CodePairStatus judge_code_pair_status(const JsonValue& body) {
  CodePairStatus out;
  const std::optional<std::string> status = json_opt_string(body, "status");
  // A missing status compares unequal to every literal, so it lands in the unrecognised branch.
  // Only "pending" and "accepted" change the state; the other branches keep the default Failed and
  // set only the text.
  if (status == "pending") {
    out.state = CodePairStatus::State::Pending;
  } else if (status == "accepted") {
    out.state = CodePairStatus::State::Accepted;
    out.outcome.token = string_or_empty(body, "token");
    // A missing target leaves the device fields empty while the state is still Accepted.
    if (const JsonValue* target = json_get(body, "target")) {
      out.outcome.device_id = string_or_empty(*target, "device_id");
      out.outcome.name = string_or_empty(*target, "name");
      out.outcome.os = string_or_empty(*target, "os");
      out.outcome.lan_ip = string_or_empty(*target, "lan_ip");
    }
  } else if (status == "rejected") {
    out.error = "对方拒绝了这次连接请求。";
  } else if (status == "expired") {
    out.error = std::string(kExpiredText);
  } else {
    out.error = "服务返回的状态无法识别，请稍后再试";
  }
  return out;
}

bool code_pair_poll_round(const CodePairSlot& slot, const CodePairPollOptions& options) {
  const std::filesystem::path dir = options.location.dir();
  // While signed out, no request is sent at all.
  if (!load_auth_tokens(dir)) return false;
  {
    std::lock_guard lock(slot.mutex);
    // The lock is released before the request and taken again to store the result, so no service
    // call runs under it. A request waiting for an answer turns every round into a no-op.
    if (slot.request.has_value()) return false;
  }
  const std::string path =
      "/api/pair/requests/incoming?device_id=" + percent_encode(load_or_create_device_id(dir));
  auto reply = authorized_request(dir, options.location.base(), path, "GET", std::nullopt);
  if (!reply) {
    elog_append("code pair poll: " + reply.error().text);
    return false;
  }
  if (reply->status != 200) {
    // The text may be the service's own message.
    elog_append("code pair poll: " + log_text_cut(pair_code_error_message(reply->status, reply->body)));
    return false;
  }
  auto requests = incoming_code_pair_requests(reply->body);
  if (requests.empty()) return false;
  std::lock_guard lock(slot.mutex);
  // Only the first request is kept; the rest of the list is dropped.
  slot.request = std::move(requests.front());
  return true;
}

void code_pair_incoming_poll(CodePairSlot slot, AccountStopFlag stop, CodePairPollOptions options) {
  for (;;) {
    // An exception in a round is logged and the loop goes on, so one failure never ends the
    // thread. The sleep comes first, so the first round runs one period after start.
    try {
      if (!pause_unless_stopped(options.period, stop, options.sleep)) return;
      (void)code_pair_poll_round(slot, options);
    } catch (const std::exception& e) {
      elog_append(std::string("code pair poll failed: ") + e.what());
    } catch (...) {
      elog_append("code pair poll failed: unknown exception");
    }
  }
}

Result<CodePairingOutcome> start_code_pairing_job(std::string_view code, const CodePairingOptions& options) {
  const AccountLocation& where = options.location;
  const std::string own_id = load_or_create_device_id(where.dir());
  JsonValue body = JsonValue::object();
  body.add("from_device_id", own_id);
  // Only the ends are trimmed; white space inside the code is sent as typed.
  body.add("code", trim_unicode_white_space(code));
  auto sent = pair_request(where, "/api/pair/code-request", "POST", body);
  if (!sent) return std::unexpected(sent.error());
  if (sent->status != 200) return fail(ErrorKind::Other, pair_code_error_message(sent->status, sent->body));
  const std::string request_id = string_or_empty(sent->body, "request_id");

  // The deadline counts from the code request's reply and is checked only after a pending status,
  // so at least one status request is always made. With the defaults and instant replies, requests
  // go out at 0, 1.5 s, and so on up to 75 s: 51 in all, the last one ending in the expired text.
  const auto deadline = saturating_deadline(options.clock(), options.deadline);
  const std::string status_path =
      "/api/pair/requests/" + percent_encode(request_id) + "?device_id=" + percent_encode(own_id);
  for (;;) {
    auto reply = pair_request(where, status_path, "GET", std::nullopt);
    if (!reply) return std::unexpected(reply.error());
    if (reply->status != 200) return fail(ErrorKind::Other, pair_code_error_message(reply->status, reply->body));
    CodePairStatus status = judge_code_pair_status(reply->body);
    switch (status.state) {
      case CodePairStatus::State::Accepted:
        return std::move(status.outcome);
      case CodePairStatus::State::Failed:
        return fail(ErrorKind::Other, std::move(status.error));
      case CodePairStatus::State::Pending:
        break;
    }
    if (options.clock() >= deadline) return fail(ErrorKind::TimedOut, std::string(kExpiredText));
    // No stop flag is watched here, so the job ends only on an answer, an error or the deadline.
    if (options.sleep) {
      options.sleep(options.status_interval);
    } else {
      std::this_thread::sleep_for(options.status_interval);
    }
  }
}

Result<std::optional<std::string>> answer_code_pair_request_job(std::string_view request_id, bool accept,
                                                                const AccountLocation& location) {
  JsonValue body = JsonValue::object();
  body.add("device_id", load_or_create_device_id(location.dir()));
  body.add("accept", accept);
  auto reply =
      pair_request(location, "/api/pair/requests/" + percent_encode(request_id) + "/respond", "POST", body);
  if (!reply) return std::unexpected(reply.error());
  if (reply->status != 200) return fail(ErrorKind::Other, pair_code_error_message(reply->status, reply->body));
  // A 200 reply without a digest gives an empty optional rather than an error.
  return json_opt_string(reply->body, "token_digest");
}

Status store_code_pair_grant(const std::filesystem::path& dir, std::mutex& settings_mutex, Settings& settings,
                             const IncomingCodePairRequest& request, std::string_view digest,
                             const std::function<void()>& restart_engine) {
  // The pre-authorisation is saved first; when that fails, neither the grants nor the restart
  // happen.
  auto saved = save_preauth(dir, PreauthEntry{request.from_device_id, std::string(digest), request.from_name});
  if (!saved) {
    elog_append("code pair: preauth save failed: " + saved.error().text);
    return fail(saved.error().kind, "同意已发出，但本机保存对方凭据失败：" + saved.error().text);
  }
  // The empty last argument is the LAN address, which an incoming request does not carry.
  apply_grants(settings_mutex, settings, request.from_device_id, request.from_name, request.from_os, "");
  if (restart_engine) restart_engine();
  return {};
}

}  // namespace bw
