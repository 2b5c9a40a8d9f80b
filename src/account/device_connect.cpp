/*
 * Links an account device once the service has granted a connect token, then records it as a
 * machine. connect_after_grant runs devices_connect_link_job, which probes the target's LAN
 * endpoint once through preauth_connect_probe and otherwise goes through relay bridges with
 * preauth_connect_probe_each. On success, account_device_machine builds the entry inside the
 * store_settings change, and the engine restarts only after the save succeeds. The probe loop
 * keeps retrying refusals on one clock measured from its first attempt, and it tells a target it
 * never reached apart from one that kept refusing.
 */
#include "account/device_connect.h"

#include <thread>
#include <utility>

#include "account/account_grants.h"
#include "account/auth_tokens.h"
#include "account/device_identity.h"
#include "foundation/engine_log.h"
#include "foundation/json.h"
#include "foundation/text.h"
#include "transport/connection.h"
#include "transport/session_auth.h"

namespace bw {

namespace {

// The reason code of a rejection text: the number after "(code " up to ')'.
std::optional<int> rejection_code(std::string_view text) {
  const auto at = text.find("(code ");
  if (at == std::string_view::npos) return std::nullopt;
  // 6 is the length of "(code ", so start points at the first digit; for "refused (code 12)" the
  // digits "12" give 12.
  const auto start = at + 6;
  const auto end = text.find(')', start);
  // An empty code or one longer than three characters gives none, which keeps v at 999 or less so
  // the loop cannot overflow.
  if (end == std::string_view::npos || end == start || end - start > 3) return std::nullopt;
  int v = 0;
  for (char c : text.substr(start, end - start)) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

std::string rejection_reason(const Error& error) {
  // A missing or unrecognised code becomes -1 and falls to the generic refusal text; only codes 1
  // and 2 get a specific reason.
  switch (rejection_code(error.text).value_or(-1)) {
    case 1: return "预授权还没同步到对方";
    case 2: return "对方的回应不符合预期";
    default: return "对方拒绝了这次连接";
  }
}

std::string not_ready_text(const std::string& reason) {
  return "对方还没准备好（" + reason + "）。等十几秒后，再点一次连接。";
}

// Puts the LAN failure text and the relay failure text into one user message, so the user sees why
// each path failed.
std::string both_failed_text(const std::string& lan, const std::string& relay) {
  return "局域网和跨网络中继都没连上。局域网：" + lan + " 中继：" + relay +
         " 确认对方开着 Brindlewave、连着网络并且登录了同一账号，再点一次「连接」。";
}

}  // namespace

std::string status_reply_json(std::string_view status) {
  JsonValue doc = JsonValue::object();
  doc.add("status", status);
  std::string out;
  json_write(doc, 0, out);
  return out;
}

Result<std::string> devices_connect_grant_job(const std::filesystem::path& dir, std::string_view base,
                                              std::string_view device_id, const AccountRequestOptions& options) {
  // The access token is fetched first, so a signed-out call fails before the device identifier is
  // loaded or created.
  auto access = authorized_access_token(dir, base, options);
  if (!access) return std::unexpected(access.error());
  JsonValue body = JsonValue::object();
  body.add("from_device_id", load_or_create_device_id(dir));
  // The target id is percent-encoded so its characters cannot change the request path.
  auto reply = account_request(base, "/api/devices/" + percent_encode(device_id) + "/connect-grant", "POST", *access,
                               body, options);
  if (!reply) return std::unexpected(reply.error());
  // Only a 200 carrying a String "token" succeeds; every other status is turned into a user text
  // by the device message table.
  if (reply->status == 200) {
    const JsonValue* token = json_get(reply->body, "token");
    if (token == nullptr || token->if_string() == nullptr) {
      return fail(ErrorKind::InvalidData, "服务返回的内容不完整，请稍后再试");
    }
    return *token->if_string();
  }
  return fail(ErrorKind::Other, device_error_message(reply->status, reply->body));
}

Status preauth_connect_probe(std::string_view address, std::string_view token, std::string_view unreachable,
                             const ConnectProbeOptions& options) {
  // Adapts a single address to the per-attempt source: the lambda hands back the same target for
  // every attempt.
  return preauth_connect_probe_each([target = std::string(address)] { return std::optional<std::string>(target); },
                                    token, unreachable, options);
}

Status preauth_connect_probe_each(const ProbeAddressSource& next_address, std::string_view token,
                                  std::string_view unreachable, const ConnectProbeOptions& options) {
  const auto start = std::chrono::steady_clock::now();
  // passed measures the total time since the first attempt, not the time since the last one. With
  // the defaults, a target that never answers fails at 6 s, pauses until 9 s, fails again at 15 s,
  // and is reported unreachable because 15 s is past 12 s.
  auto passed = [&](std::chrono::milliseconds limit) { return std::chrono::steady_clock::now() - start > limit; };
  std::string reason = "预授权正在同步";
  bool ever_connected = false;
  for (;;) {
    const std::optional<std::string> address = next_address();
    auto conn = address ? connect_peer(*address, options.connect_timeout)
                        : Result<Connection>(fail(ErrorKind::Other, "no address to probe"));
    if (!conn) {
      // unreachable_after applies only until some connection has succeeded; after that,
      // give_up_after applies and the message carries the last refusal reason.
      if (!ever_connected && passed(options.unreachable_after)) return fail(ErrorKind::Other, std::string(unreachable));
      if (ever_connected && passed(options.give_up_after)) return fail(ErrorKind::Other, not_ready_text(reason));
      std::this_thread::sleep_for(options.retry_pause);
      continue;
    }
    auto verdict = authenticate_to_peer(*conn, token, AuthOptions{options.verdict_wait});
    (void)conn->socket().shutdown_both();
    if (verdict) return {};
    // A rejection carrying a code gets its mapped reason; any other failure, such as no verdict
    // within verdict_wait, gets the "no verdict" text.
    reason = is_auth_rejection(verdict.error()) ? rejection_reason(verdict.error()) : "对方没有给出鉴权结果";
    ever_connected = true;
    if (passed(options.give_up_after)) return fail(ErrorKind::Other, not_ready_text(reason));
    std::this_thread::sleep_for(options.retry_pause);
  }
}

std::expected<LinkResult, std::string> devices_connect_link_job(const std::filesystem::path& dir,
                                                                std::string_view base, std::string_view lan_address,
                                                                std::string_view name, std::string_view token,
                                                                std::string_view device_id,
                                                                const RelayConnector& relay,
                                                                const LinkOptions& options) {
  // Only an IP literal of another computer (account_host_address) is
  // dialled on the LAN; anything else the service sent leaves the relay as
  // the only way.
  const std::optional<std::string> lan_endpoint =
      account_lan_endpoint(lan_address, options.engine_port, options.addresses);
  // An address that cannot be dialled is cleared, so the unreachable text and the log show an
  // empty address instead of what the service sent.
  if (!lan_endpoint) lan_address = {};
  const std::string lan_unreachable = "连不上" + shown_machine_name(name) + "（" + std::string(lan_address) +
                                      "）：对方可能刚离线、没连同一个网络，或防火墙拦住了 Brindlewave。确认对方在线、"
                                      "和你连着同一个网络后重试；还不行就改用 IP 直连或验证码方式重新配对。";
  std::string lan_error = lan_unreachable;
  // Without a LAN address there is nothing to probe on the LAN: the relay
  // is the only way.
  if (lan_endpoint) {
    auto probed = preauth_connect_probe(*lan_endpoint, token, lan_unreachable, options.probe);
    // Success on the LAN leaves path empty, and account_device_machine then stores the LAN
    // endpoint as the address.
    if (probed) return LinkResult{std::string(token), std::nullopt};
    lan_error = probed.error().text;
  }
  // The address and the failure text name the device as the account service
  // gave them; the log line holds a cut of each.
  elog_append("devices_connect: LAN probe to " + log_text_cut(lan_address) + " failed (" + log_text_cut(lan_error) +
              "); trying the relay");
  // Without a relay connector, the failure is reported straight away with a fixed relay reason.
  if (!relay) return std::unexpected(both_failed_text(lan_error, "中继不可用"));
  // The first bridge is set up before probing; if it cannot be had, the job ends without any relay
  // probe.
  auto route = relay(dir, base, device_id, token);
  if (!route) return std::unexpected(both_failed_text(lan_error, route.error()));
  const std::string relay_unreachable =
      "经中继也连不上" + shown_machine_name(name) + "：对方的中继通道没有回应。确认对方开着 Brindlewave、已登录同一账号后重试。";
  // A bridge serves one connection and its relay session ends with it, so
  // every retry after a refusal (the grant not yet at the target) meets the
  // target anew through a bridge of its own. The first attempt uses the
  // bridge set up above; a bridge that cannot be had counts as a failed
  // connection.
  std::optional<RelayRoute> current = std::move(*route);
  // Stops the current bridge and forgets it. It runs before each replacement bridge and again
  // after the probe, so at most one bridge is open and none outlives the job.
  const auto end_current = [&current] {
    if (current && current->stop) current->stop();
    current.reset();
  };
  bool first = true;
  auto probed = preauth_connect_probe_each(
      [&]() -> std::optional<std::string> {
        // std::exchange returns the old flag and clears it, so the first attempt reuses the route
        // opened above and every later attempt replaces it.
        if (!std::exchange(first, false)) {
          end_current();
          auto fresh = relay(dir, base, device_id, token);
          // A failed bridge leaves current empty; the next call's end_current is then a no-op
          // before it tries again.
          if (!fresh) return std::nullopt;
          current = std::move(*fresh);
        }
        return current->bridge_address;
      },
      token, relay_unreachable, options.probe);
  // The bridge is stopped after the probe whether or not it succeeded; it served only to prove the
  // token.
  end_current();
  if (!probed) return std::unexpected(both_failed_text(lan_error, probed.error().text));
  // Reached through the relay: the LAN address did not answer, so the
  // device is stored as a relay-path machine.
  return LinkResult{std::string(token), std::string("relay")};
}

Machine account_device_machine(const Settings& settings, std::string_view device_id, std::string_view name,
                               std::string_view os, std::string_view lan_address, const LinkResult& link,
                               std::uint16_t engine_port, const AccountAddressRules& addresses) {
  double x = 0, y = 0;
  std::string local_role = "controller";
  if (const Machine* self = find_self_machine(settings)) {
    // The device is placed to the right of the local machine; for example, x 100 with width 1920
    // gives x 292. Without a self machine, the position stays 0,0 and the local role is
    // "controller".
    x = self->x + static_cast<double>(self->resolution.width) / 10.0;
    y = self->y;
    local_role = self->role;
  }
  const std::optional<std::string> lan_endpoint = account_lan_endpoint(lan_address, engine_port, addresses);
  Machine m;
  m.id = "acct-" + std::string(device_id);
  m.name = std::string(name);
  m.os = std::string(os);
  // Any local role other than "controller" makes the device "controller".
  m.role = local_role == "controller" ? "controlled" : "controller";
  // Reached through the relay, the device dials no address: it keeps its id
  // there (drop_relay_path_addresses), never a host it could be mistaken for.
  m.path = lan_endpoint ? link.path : std::optional<std::string>("relay");
  // An empty path is not equal to "relay", so a device reached on the LAN gets its endpoint here,
  // while a relay device gets its "acct-" id.
  m.addr = m.path == "relay" ? m.id : *lan_endpoint;
  m.token = link.token;
  m.resolution = Resolution{1920, 1080};
  m.x = x;
  m.y = y;
  m.w = 0;
  m.h = 0;
  m.on_canvas = false;
  // Runs last so that an existing machine with this id overrides the position set above.
  keep_canvas_place(settings, m);
  return m;
}

std::expected<std::string, std::string> connect_after_grant(const DeviceConnectHooks& hooks,
                                                            std::string_view device_id, std::string_view name,
                                                            std::string_view os, std::string_view lan_address,
                                                            std::string_view token) {
  // This error value is only a placeholder until the try block assigns the real result.
  std::expected<LinkResult, std::string> link = std::unexpected(std::string());
  // Exceptions from the link job, including those thrown by the relay callback, become user texts
  // instead of escaping the task.
  try {
    link = devices_connect_link_job(hooks.dir, hooks.base, lan_address, name, token, device_id, hooks.relay,
                                    hooks.options);
  } catch (const std::exception& e) {
    return std::unexpected(std::string("设备任务异常结束：") + e.what());
  } catch (...) {
    return std::unexpected(std::string("设备任务异常结束：unknown failure"));
  }
  if (!link) return std::unexpected(link.error());
  const std::string id = "acct-" + std::string(device_id);
  // The machine is built inside the change so it sees the settings being changed, with its self
  // machine and any existing place.
  Status stored = hooks.store_settings([&](Settings& settings) {
    upsert_machine(settings, account_device_machine(settings, device_id, name, os, lan_address, *link,
                                                    hooks.options.engine_port, hooks.options.addresses));
  });
  // A failed save returns before the restart, so the engine keeps its old machine list.
  if (!stored) {
    elog_append("devices_connect: settings save FAILED for " + log_text_cut(id) + ": " + stored.error().text);
    return std::unexpected(stored.error().text);
  }
  // The restart hook is optional; without it, the engine is left as it is.
  if (hooks.restart_engine) hooks.restart_engine();
  return status_reply_json("connected");
}

}  // namespace bw
