/*
 * Runs the asking side of pairing by consent and turns each failure into a user text.
 * request_pairing checks the typed IPv4 address, connects, sends PairRequest and waits for a
 * PairDecision. Only on verdict 0 does it run the pair hello on the same connection. The two job
 * functions only choose the port. persist_requested_peer turns the outcome into a
 * PairedPeerRecord, commits it under the caller's lock, and calls restart_engine once the commit
 * has returned.
 */
#include "account/pairing_request.h"

#include <utility>

#include "account/account_text.h"
#include "account/pair_request_wait.h"
#include "account/paired_peer.h"
#include "foundation/engine_log.h"
#include "foundation/entropy.h"
#include "foundation/json.h"
#include "foundation/local_machine.h"
#include "foundation/text.h"
#include "transport/connection.h"
#include "transport/os_kind.h"

namespace bw {
namespace {

// WouldBlock and TimedOut both take the timeout texts.
bool kind_is_timeout(ErrorKind kind) { return kind == ErrorKind::WouldBlock || kind == ErrorKind::TimedOut; }

std::unexpected<Error> user_error(ErrorKind kind, std::string text) { return fail(kind, std::move(text)); }

// Verdict 0 is acceptance and never reaches here. 1 is a refusal, 2 no answer in time, 3 busy with
// another request, and any other value is shown with its number.
std::string verdict_text(std::uint8_t verdict) {
  switch (verdict) {
    case 1:
      return "对方拒绝了连接请求。确认对方确实想与你配对后，可以再发一次。";
    case 2:
      return "对方在 60 秒内没有回应，请求已超时。确认对方电脑开着 Brindlewave 后再试一次。";
    case 3:
      return "对方正在处理另一个连接请求，请稍后再试。";
    default:
      return "对方回了一个无法识别的结果（" + std::to_string(verdict) +
             "），配对未完成。请让对方更新 Brindlewave 后再试。";
  }
}

// Kept in step with verdict_text, so each verdict's kind matches its text.
ErrorKind verdict_kind(std::uint8_t verdict) {
  switch (verdict) {
    case 1:
      return ErrorKind::PermissionDenied;
    case 2:
      return ErrorKind::TimedOut;
    case 3:
      return ErrorKind::WouldBlock;
    default:
      return ErrorKind::InvalidData;
  }
}

Error connect_failure(const Error& e, std::string_view host, std::uint16_t port) {
  const std::string h(host);
  // A refused connection is recognised from the lowercased error text and checked before the
  // timeout kind.
  if (unicode_lower(e.text).find("refused") != std::string::npos) {
    return Error{e.kind, "对方拒绝了连接：" + h + " 可以到达，但端口 " + std::to_string(port) +
                             " 上没有 Brindlewave 在监听，或连接被对方防火墙拦截。确认对方已打开 Brindlewave "
                             "并启动引擎、防火墙放行 Brindlewave 后重试。"};
  }
  if (kind_is_timeout(e.kind)) {
    return Error{e.kind, "连接超时：" + h +
                             " 没有回应——对方 IP 不通，或对方没有打开 Brindlewave 并启动引擎。确认 IP "
                             "无误、对方已开机联网后重试。"};
  }
  return Error{e.kind, "连不上 " + h + "：" + e.text + "。确认 IP 无误、对方已打开 Brindlewave 并启动引擎后重试。"};
}

// Used when the verdict read ends without a PairDecision: the peer closed the connection or sent
// another message.
const std::string kClosedByPeer =
    "对方没有接受连接请求：连接被对方关闭。对方版本较旧时不支持「请求连接」，请让对方更新 Brindlewave 后再试。";

}  // namespace

PairIdentity pair_identity_of(const Settings& settings) {
  PairIdentity identity;
  if (const Machine* self = find_self_machine(settings)) identity.name = self->name;
  // install_id is preferred; self_id is used only when install_id is empty.
  identity.id = settings.install_id.empty() ? settings.self_id : settings.install_id;
  return identity;
}

PairIdentity local_pair_identity(std::mutex& settings_mutex, const Settings& settings) {
  std::lock_guard lock(settings_mutex);
  return pair_identity_of(settings);
}

msg::PairInfo local_pair_info() {
  const LocalMachineInfo info = local_machine_info();
  return msg::PairInfo{info.width, info.height, os_wire_byte(parse_os_token(info.os))};
}

bool is_dotted_ipv4(std::string_view text) {
  if (text.size() > 15) return false;
  int parts = 0;
  std::size_t at = 0;
  for (;;) {
    std::size_t end = at;
    while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
    const std::size_t digits = end - at;
    if (digits == 0 || digits > 3) return false;
    if (digits > 1 && text[at] == '0') return false;
    int value = 0;
    // At most three digits, so the value is at most 999 and the 255 check sees it without
    // overflow.
    for (std::size_t i = at; i < end; ++i) value = value * 10 + (text[i] - '0');
    if (value > 255) return false;
    ++parts;
    if (end == text.size()) return parts == 4;
    if (text[end] != '.' || parts == 4) return false;
    at = end + 1;
  }
}

Result<PairHelloOutcome> hello_failure_message(Result<PairHelloOutcome> hello, std::string_view address,
                                               std::string_view host) {
  if (hello) return hello;
  const Error& e = hello.error();
  elog_append("request pairing hello with " + std::string(address) + " failed: " + e.text);
  // PermissionDenied from the hello means something answered on the port but failed the handshake
  // check.
  if (e.kind == ErrorKind::PermissionDenied) {
    return user_error(e.kind, "对方端口上有程序应答，但不是 Brindlewave（握手校验失败）。确认 " + std::string(host) +
                                  " 是另一台装了 Brindlewave 的电脑。");
  }
  if (kind_is_timeout(e.kind)) {
    return user_error(e.kind, "对方接通后没有回应（握手超时）。确认对方 Brindlewave 的引擎正在运行后重试。");
  }
  return user_error(e.kind, "与 " + std::string(host) + " 的配对握手失败：" + e.text + "。确认对方引擎正在运行后重试。");
}

Result<PairRequestOutcome> request_pairing(std::string_view host_text, std::uint16_t port, std::string_view own_name,
                                           std::string_view own_id, const PairRequestOptions& options) {
  const std::string host(trim_unicode_white_space(host_text));
  if (!is_dotted_ipv4(host)) {
    return user_error(ErrorKind::InvalidInput,
                      "IP 地址格式不对：「" + host + "」。请输入对方电脑的局域网 IP，形如 192.168.1.23。");
  }
  const std::string address = host + ":" + std::to_string(port);

  auto conn = connect_peer(address, options.connect_timeout);
  if (!conn) {
    elog_append("request pairing connect to " + address + " failed: " + conn.error().text);
    return std::unexpected(connect_failure(conn.error(), host, port));
  }

  if (auto sent = send_message(conn->socket(), msg::PairRequest{std::string(own_name), std::string(own_id)}); !sent) {
    return user_error(sent.error().kind,
                      "连接请求发送失败：" + sent.error().text + "。确认对方已打开 Brindlewave 后重试。");
  }

  // The deadline covers the user's wait plus the margin, e.g. the default 60 s plus 15 s gives 75
  // s from now.
  const std::chrono::milliseconds wait = options.answer_wait.value_or(pair_request_wait());
  auto reply = conn_recv_message_by(*conn, std::chrono::steady_clock::now() + wait + options.answer_margin);
  if (!reply) {
    const Error& e = reply.error();
    // A timeout returns at once without logging; other receive failures are logged first.
    if (kind_is_timeout(e.kind)) {
      return user_error(e.kind,
                        "等待对方回应超时：对方没有在时限内处理这条连接请求。确认对方电脑开着 Brindlewave 后再试一次。");
    }
    elog_append("request pairing with " + address + " failed waiting for verdict: " + e.text);
    return user_error(e.kind,
                      "对方没有接受连接请求：连接中断。对方版本较旧时不支持「请求连接」，请让对方更新 Brindlewave 后再试。");
  }
  // An empty reply (connection closed) or a message of another type both leave decision null.
  const msg::PairDecision* decision = reply->has_value() ? std::get_if<msg::PairDecision>(&**reply) : nullptr;
  if (decision == nullptr) return user_error(ErrorKind::UnexpectedEnd, kClosedByPeer);
  if (decision->verdict != 0) return user_error(verdict_kind(decision->verdict), verdict_text(decision->verdict));
  const std::string decision_name = decision->name;

  // Each request uses a fresh entropy_u64 value. The hello's deadline is counted from after the
  // verdict, not from the start of the request.
  auto hello = hello_failure_message(pair_hello_exchange(*conn, entropy_u64(), local_pair_info(),
                                                         std::chrono::steady_clock::now() + options.hello_timeout),
                                     address, host);
  if (!hello) return std::unexpected(hello.error());

  PairRequestOutcome outcome;
  outcome.token = hello->pair_token;
  outcome.addr = address;
  // An empty name in the decision falls back to the host text.
  outcome.peer_name = decision_name.empty() ? host : decision_name;
  outcome.peer_info = hello->peer;
  return outcome;
}

Result<PairRequestOutcome> start_pairing_request_job(std::string_view host, std::uint16_t port,
                                                     std::string_view own_name, std::string_view own_id,
                                                     const PairRequestOptions& options) {
  return request_pairing(host, port, own_name, own_id, options);
}

Result<PairRequestOutcome> start_pairing_request_ip_job(std::string_view address, std::string_view own_name,
                                                        std::string_view own_id, const PairRequestOptions& options) {
  // A typed address is always asked on port 24801; the beacon job uses the port the peer
  // announced.
  return request_pairing(address, PAIR_REQUEST_ENGINE_PORT, own_name, own_id, options);
}

Result<std::string> persist_requested_peer(std::mutex& settings_mutex, Settings& settings,
                                           const PairRequestOutcome& outcome, std::string_view host,
                                           const std::optional<std::string>& peer_id,
                                           const std::function<void()>& restart_engine) {
  PairedPeerRecord record;
  record.host = std::string(host);
  record.token = outcome.token;
  record.peer_id = peer_id;
  record.name = outcome.peer_name;
  // An unknown OS byte leaves os unset, so the upsert takes the older entry's os or "windows".
  if (auto os = os_from_wire_byte(outcome.peer_info.os)) record.os = std::string(os_kind_text(*os));
  // A 0x0 size leaves size_known false, so the upsert keeps an older size or uses the default
  // resolution.
  if (outcome.peer_info.res_w != 0 || outcome.peer_info.res_h != 0) {
    record.size_known = true;
    record.width = outcome.peer_info.res_w;
    record.height = outcome.peer_info.res_h;
  }
  auto saved = commit_settings(settings_mutex, settings, [&record](Settings& next) {
    // false marks the asking side, which puts a first-time peer to the right of the local machine.
    // Returning true always keeps the change.
    upsert_paired_peer_machine(next, record, false);
    return true;
  }, OnFailedSave::KeepChange);
  if (!saved) {
    elog_append("start_pairing_request: settings save FAILED for " + record.host + ": " + saved.error().text);
    return std::unexpected(saved.error());
  }
  elog_append("start_pairing_request: peer " + log_text_cut(outcome.peer_name) + " (" + outcome.addr + ") persisted");
  // Runs only after commit_settings has returned and its locks are released, and only when a
  // callback was given.
  if (restart_engine) restart_engine();
  JsonValue reply = JsonValue::object();
  reply.add("peer_name", outcome.peer_name);
  std::string text;
  json_write(reply, 0, text);
  return text;
}

}  // namespace bw
