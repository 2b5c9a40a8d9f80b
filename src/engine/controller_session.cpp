#include "engine/controller_session.h"

#include <algorithm>
#include <set>

#include "account/account_request.h"
#include "engine/address_healing.h"
#include "engine/controller_pump.h"
#include "engine/engine_layout.h"
#include "engine/relay/relay_bridge.h"
#include "foundation/engine_log.h"
#include "foundation/input_config.h"
#include "foundation/text.h"
#include "transport/session_auth.h"

namespace bw {

namespace {

bool has_text(const std::optional<std::string>& v) { return v.has_value() && !v->empty(); }

// Failures in a row after which the loop gives up.
constexpr std::uint32_t GIVE_UP_WITHOUT_RECONNECT = 3;
constexpr std::uint32_t GIVE_UP_OFFLINE = 10;

}  // namespace

const Machine* find_served_peer(const std::vector<Machine>& machines, const std::string& self_id,
                                const Machine* same_as) {
  for (const Machine& m : machines) {
    if (m.id == self_id || !has_text(m.token) || !has_text(m.addr)) continue;
    if (same_as != nullptr && !(same_as->token && *m.token == *same_as->token) && m.id != same_as->id) continue;
    return &m;
  }
  return nullptr;
}

std::string connect_failure_hint(const Error& error) {
  const std::string lower = unicode_lower(error.text);
  auto has = [&lower](std::string_view needle) { return lower.find(needle) != std::string::npos; };
  if (has("injection probe")) {
    return "对方已连接，但它的键鼠注入自检没通过（多半是对方没给 Brindlewave "
           "辅助功能/注入权限）。处理：让对方在系统隐私设置里给 Brindlewave 授权后重试。";
  }
  if (has("timed out") || has("timeout")) {
    return "连接超时，对方电脑没有回应。处理：确认两台电脑在同一局域网、对方也开着 Brindlewave。";
  }
  if (has("capture")) {
    return "本机的键鼠捕获没能启动（多半是系统权限没给全）。处理：在系统隐私/安全设置里允许 Brindlewave "
           "捕获输入后，重启引擎。";
  }
  if (has("no peer machine")) {
    return "对方设备还没有添加到画布。处理：点屏幕布局右上角的 ＋，把对方设备添加进来。";
  }
  if (has("refused")) {
    return "对方拒绝了连接。处理：确认对方 Brindlewave 的引擎正在运行、防火墙放行 Brindlewave。";
  }
  return "连接失败：" + error.text + "。处理：确认对方开着 Brindlewave 后重试。";
}

std::chrono::milliseconds backoff_wait(std::uint32_t attempts, const ControllerOptions& options) {
  const std::size_t n = std::min<std::size_t>(attempts, options.backoff.size() - 1);
  return options.backoff[n];
}

bool is_busy_peer(const Error& error) {
  return error.kind == ErrorKind::PermissionDenied && error.text.find("(code 3)") != std::string::npos;
}

namespace {

EngineStatus peer_status(const Machine& record, std::string_view phase, std::string detail) {
  EngineStatus status = engine_status_new(phase);
  status.peer_id = record.id;
  status.peer_name = record.name;
  status.detail = std::move(detail);
  return status;
}

}  // namespace

AttemptVerdict judge_attempt(std::uint32_t& attempts, const Machine& record, bool auto_reconnect,
                             const AttemptOutcome& outcome, const ControllerOptions& options) {
  AttemptVerdict v;
  if (!outcome.error) {
    if (!auto_reconnect) {
      // A pump ends normally only when the engine stops (judged before this)
      // or its own tap goes away: the loop ends without a status change.
      v.end = true;
      return v;
    }
    v.log.push_back("controller session ended; will reconnect");
    if (outcome.passed || outcome.lasted >= options.good_session) attempts = 0;
    return v;
  }

  const Error& error = *outcome.error;
  v.log.push_back("controller session attempt failed: " + error.text);
  if (is_busy_peer(error)) {
    v.publish = peer_status(record, "connecting", shown_machine_name(record.name) + " 正被其他电脑控制，等它断开后自动接上");
    return v;
  }
  if (is_auth_rejection(error)) {
    v.end = true;
    v.publish = peer_status(record, "error",
                            "对方拒绝了连接：两台电脑保存的配对信息对不上（" + shown_machine_name(record.name) +
                                "）。处理：点「重新配对」，重新向对方发起一次连接请求。");
    v.publish->repair = true;
    return v;
  }

  if (outcome.passed && outcome.lasted >= options.good_session) {
    attempts = 1;
  } else {
    ++attempts;
    if (!auto_reconnect && attempts >= GIVE_UP_WITHOUT_RECONNECT) {
      v.end = true;
      v.publish = peer_status(record, "error", connect_failure_hint(error));
      return v;
    }
    if (attempts >= GIVE_UP_OFFLINE) {
      v.end = true;
      v.log.push_back("controller: " + log_text_cut(record.name) + " unreachable after " + std::to_string(attempts) +
                      " attempts; declaring it offline and stopping auto-reconnect");
      v.publish = peer_status(record, "offline",
                              shown_machine_name(record.name) + " 已离线，已停止自动重连。对方上线后，点「重新连接」即可连上。");
      return v;
    }
    // A relay-path peer dials no address: nothing to heal, and no account
    // fetch or beacon listen on its failures.
    v.heal = !outcome.passed && record.path != "relay";
  }
  v.publish = peer_status(record, "connecting", connect_failure_hint(error) + "（将自动重试）");
  return v;
}

namespace {

class SessionLoop {
 public:
  SessionLoop(Settings settings, std::shared_ptr<EngineShared> shared)
      : settings_(std::move(settings)), shared_(std::move(shared)), options_(shared_->options.controller) {}

  void run() {
    const Machine* peer = find_served_peer(settings_.machines, settings_.self_id);
    if (peer == nullptr) return;
    record_ = *peer;
    if (!record_.on_canvas) {
      elog_append("controller: " + log_text_cut(record_.name) + " is paired but not on the canvas; session loop skipped");
      return;
    }
    // Names and addresses of account devices come from the account service:
    // log lines carry a cut of them.
    elog_append("controller: session loop for " + log_text_cut(record_.name) + " at " +
                log_text_cut(record_.addr.value_or("")));
    if (shared_->stopping()) return;

    for (;;) {
      if (!refresh_record()) return;
      if (!attempt()) return;
      if (!wait()) return;
    }
  }

 private:
  // Reloads the peer's record; false when it has left the canvas.
  bool refresh_record() {
    const LoadedSettings reloaded = load_settings(shared_->config_dir_path / "settings.json");
    const Machine* found = find_served_peer(reloaded.settings.machines, settings_.self_id, &record_);
    if (found == nullptr) return true;
    if (!found->on_canvas) {
      elog_append("controller: " + log_text_cut(record_.name) + " was removed from the canvas; session loop ends");
      return false;
    }
    record_ = *found;
    return true;
  }

  bool relay_path() const { return record_.path && *record_.path == "relay"; }

  // One attempt and what follows it; false when the loop ends.
  bool attempt() {
    const std::string address = heal_addr_ ? *heal_addr_ : record_.addr.value_or("");
    const std::string detail =
        relay_path() ? "正在经跨网络中继连接 " + shown_machine_name(record_.name) + "…"
                     : "正在连接 " + shown_machine_name(record_.name) + "…";
    engine_publish_connecting(*shared_, record_.id, record_.name, detail);

    const auto started = options_.now();
    auto connected = std::make_shared<std::atomic<bool>>(false);
    Result<std::uint64_t> outcome = run_session(address, connected);
    const bool passed = connected->load(std::memory_order_acquire);
    const auto lasted = options_.now() - started;
    if (passed) {
      if (heal_addr_) record_.addr = *std::exchange(heal_addr_, std::nullopt);
      tried_addrs_.clear();
    }

    AttemptOutcome ended{std::nullopt, passed, lasted};
    if (!outcome) ended.error = outcome.error();
    return after_attempt(ended);
  }

  Result<std::uint64_t> run_session(const std::string& address, const std::shared_ptr<std::atomic<bool>>& connected) {
    // The layout and the input configuration come from the settings of the
    // engine start; the reload only refreshed the peer's own record.
    auto layout = build_engine_layout(settings_.machines, settings_.self_id);
    if (!layout) return std::unexpected(layout.error());
    const InputConfig input = build_input_config(settings_);

    PumpTarget target;
    target.peer_id = record_.id;
    target.peer_name = record_.name;
    target.healed_addr = heal_addr_;
    target.token = record_.token;
    target.connected = connected;
    target.shared = shared_;
    const ControllerContext context{settings_.self_id, record_.token, std::move(*layout)};

    if (relay_path()) {
      if (!record_.id.starts_with("acct-")) {
        return fail(ErrorKind::InvalidInput, "这个设备记录缺少账户设备号，没法走中继");
      }
      return run_relay_session(context, input, target);
    }
    return controller_pump(context, address, input, target);
  }

  // Machines added from the account ("acct-" ids, path "relay") are reached
  // through the relay path: it stands up a local bridge to the peer through
  // the relay (giving way to the engine's stop at every step), the pump runs
  // against the bridge's address with the bridge's route and detail, and the
  // bridge's stop flag is raised when the pump returns (its threads are not
  // joined).
  Result<std::uint64_t> run_relay_session(const ControllerContext& context, const InputConfig& input,
                                          PumpTarget target) {
    elog_append("controller: " + log_text_cut(record_.name) + " is a relay-path peer, standing up the relay bridge");
    const RelayPathOptions& relay = shared_->options.relay;
    auto bridge = connect_via_relay(shared_->config_dir_path, relay.account_base.value_or(account_api_base()),
                                    std::string_view(record_.id).substr(5), record_.token.value_or(""), relay,
                                    &shared_->stop);
    if (!bridge) return fail(ErrorKind::Other, bridge.error());
    target.path = bridge->route;
    target.detail = bridge->detail;
    Result<std::uint64_t> outcome = controller_pump(context, bridge->address_text(), input, target);
    bridge->raise_stop();
    return outcome;
  }

  // Applies the counting rules to an attempt that ended (the engine not
  // stopping); false when the loop ends.
  bool after_attempt(const AttemptOutcome& outcome) {
    if (shared_->stopping()) return false;
    const AttemptVerdict verdict = judge_attempt(attempts_, record_, settings_.general.auto_reconnect, outcome,
                                                 options_);
    for (const std::string& line : verdict.log) elog_append(line);
    if (verdict.publish) engine_publish(*shared_, *verdict.publish);
    if (verdict.heal) {
      const HealingInput input{record_.name, record_.addr, settings_.install_id, shared_->config_dir_path};
      if (auto found = heal_peer_address(input, tried_addrs_, options_)) heal_addr_ = std::move(found);
    }
    return !verdict.end;
  }

  // The back-off; false when `stop` was seen.
  bool wait() {
    const auto total = backoff_wait(attempts_, options_);
    std::chrono::milliseconds waited{0};
    while (waited < total) {
      if (shared_->stopping()) return false;
      const auto step = std::min(std::max(options_.wait_step, std::chrono::milliseconds(1)), total - waited);
      options_.pause(step);
      waited += step;
    }
    return !shared_->stopping();
  }

  const Settings settings_;
  const std::shared_ptr<EngineShared> shared_;
  const ControllerOptions& options_;

  Machine record_;
  std::uint32_t attempts_ = 0;
  std::set<std::string> tried_addrs_;
  std::optional<std::string> heal_addr_;
};

}  // namespace

void controller_session_loop(Settings settings, std::shared_ptr<EngineShared> shared) {
  SessionLoop(std::move(settings), std::move(shared)).run();
}

}  // namespace bw
