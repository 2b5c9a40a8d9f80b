/*
 * Starts, restarts and stops the engine while holding the slot's lock, and runs the supervisor
 * thread, which owns the listener. A start copies the settings, builds a new EngineShared, drops
 * any old handle, which stops that engine, spawns the supervisor and stores the new handle. The
 * supervisor spawns the listener and the detached workers and joins only the listener. When the
 * listener fails while the engine is not stopping, it publishes an "error" status with a hint for
 * the user.
 */
#include "engine/engine_lifecycle.h"

#include <utility>

#include "engine/listener.h"
#include "foundation/engine_log.h"
#include "foundation/paths.h"
#include "foundation/text.h"
#include "transport/socket.h"

namespace bw {

// ---- start, restart, stop -------------------------------------------------

namespace {

// The slot's lock is held by the caller.
void start_engine_locked(EngineHost& host) {
  Settings settings;
  {
    // The settings lock is held only for the copy, so the start never works while it holds it.
    std::lock_guard lock(host.settings->mutex);
    settings = host.settings->settings;
  }
  const std::uint16_t port = host.port;
  const Machine* self = find_self_machine(settings);
  // Without a self machine the logged role is "controlled".
  const std::string role = self != nullptr ? self->role : "controlled";
  elog_append("engine start requested: role=" + role + " port=" + std::to_string(port));

  const std::filesystem::path dir = config_dir();
  remove_retired_state(dir);
  // The cell starts as "starting"; engine-status.json is written only at the
  // next published change.
  auto shared = std::make_shared<EngineShared>(load_preauth(dir), dir, host.options);

  EngineConfig config{std::move(settings), shared, host.on_responder_paired, port, host.workers};
  auto done = std::make_shared<std::atomic<bool>>(false);
  // Drop the old engine first, so that its listener lets go of the port as
  // early as possible; the new listener retries a busy port for a while.
  host.engine.reset();
  // MarkDone sets the flag in its destructor, so it is set even when engine_supervisor throws, and
  // supervisor_running then turns false.
  std::thread supervisor = spawn_engine_thread(shared, "supervisor", [config = std::move(config), done]() mutable {
    struct MarkDone {
      std::atomic<bool>& flag;
      ~MarkDone() { flag.store(true); }
    } mark{*done};
    engine_supervisor(std::move(config));
  });
  // The handle keeps the configured port; the stop falls back to it while the listener has not
  // bound.
  host.engine.emplace(shared, std::move(supervisor), done, port);
}

}  // namespace

void remove_retired_state(const std::filesystem::path& dir) {
  const std::filesystem::path file = dir / RETIRED_RELAY_SEEN_FILE;
  std::error_code ec;
  // A missing file makes remove return false with no error code, so nothing is logged.
  if (std::filesystem::remove(file, ec)) {
    elog_append("removed " + std::string(RETIRED_RELAY_SEEN_FILE) + ": relayed sessions no longer need it");
  } else if (ec) {
    elog_append("could not remove " + std::string(RETIRED_RELAY_SEEN_FILE) + " (" + ec.message() + ")");
  }
}

void svc_start_engine(EngineHost& host) {
  std::lock_guard slot(host.engine_mutex);
  start_engine_locked(host);
}

void svc_restart_engine(EngineHost& host) {
  std::lock_guard slot(host.engine_mutex);
  // An empty slot stays empty, so a restart cannot bring back an engine that a stop has ended.
  if (!host.engine) return;
  host.engine.reset();  // stops it
  start_engine_locked(host);
}

bool stop_engine_in_slot(EngineHost& host) {
  std::lock_guard slot(host.engine_mutex);
  if (!host.engine) return false;
  // Moving out of an optional leaves it engaged with a moved-from handle whose supervisor is
  // empty; the reset drops that shell without a second stop.
  std::optional<EngineHandle> handle = std::move(host.engine);
  host.engine.reset();
  // The stop takes the supervisor out of the handle, so the handle's destructor at return stops
  // nothing again.
  svc_stop_engine(*handle);
  return true;
}

// ---- supervisor -----------------------------------------------------------

std::string engine_failure_hint(std::string_view error_text, std::uint16_t port) {
  // The text is lower-cased so the system's error wording matches whatever its case; the
  // paired-device test below matches the text as given.
  const std::string lower = unicode_lower(error_text);
  auto has = [&lower](std::string_view needle) { return lower.find(needle) != std::string::npos; };
  // The address-in-use test comes first, so a message that also mentions a timeout still gets the
  // port hint.
  if (has("addrinuse") || has("address already in use") || has("os error 10048") || has("os error 98")) {
    return "端口 " + std::to_string(port) +
           " 已被占用——多半是已有一个 Brindlewave 在运行（看一眼任务栏托盘），或其他程序占了这个端口。处理：关掉多余的 "
           "Brindlewave 实例或占用端口的程序后，点「重试」。";
  }
  if (error_text.find("no paired device") != std::string_view::npos) {
    return "还没有配对的设备，引擎无处连接。处理：先打开「添加设备」，与另一台电脑完成配对，配对成功后引擎会自动连接。";
  }
  if (has("accessdenied") || has("permission") || has("os error 5") || has("os error 13") ||
      has("os error 10013")) {
    return "权限不足，引擎没能启动。处理：Windows 上请在防火墙弹窗里允许 Brindlewave 联网（或以管理员身份运行）；macOS "
           "上请到 系统设置 → 隐私与安全性 → 辅助功能 与 输入监控 里勾选 Brindlewave，然后点「重试」。";
  }
  if (has("timed out") || has("timeout")) {
    return "连接超时，对方电脑没有回应。处理：确认两台电脑在同一局域网、对方也开着 Brindlewave，然后点「重试」。";
  }
  // The fallback embeds the raw error text.
  return "引擎启动失败：" + std::string(error_text) + "。处理：点「重试」再试一次；仍失败请把诊断日志发给我们排查。";
}

void engine_supervisor(EngineConfig config) {
  const std::shared_ptr<EngineShared> shared = config.shared;
  const std::uint16_t port = config.port;

  // The listener's outcome; stays empty when its thread dies by an exception.
  auto outcome = std::make_shared<std::optional<Status>>();
  // The listener gets its own copy of config; the outcome is shared so this thread can read it
  // after the join.
  std::thread listener = spawn_engine_thread(shared, "listener", [config, outcome] {
    *outcome = engine_listener_loop(config);
  });

  // The relay responder starts only when pre-authorisations exist and a loop is supplied.
  if (!shared->preauth.empty() && config.workers.relay_responder_loop) {
    spawn_engine_thread(shared, "relay-responder", [loop = config.workers.relay_responder_loop, shared, port] {
      loop(shared, port);
    }).detach();
  }
  if (config.workers.controller_session_loop) {
    spawn_engine_thread(shared, "controller", [loop = config.workers.controller_session_loop,
                                               settings = config.settings, shared] { loop(settings, shared); })
        .detach();
  }

  listener.join();
  // A clean listener exit publishes nothing.
  if (outcome->has_value() && outcome->value().has_value()) return;
  const std::string text = outcome->has_value() ? outcome->value().error().text
                                                : std::string("engine listener thread died unexpectedly");
  // A failure caused by the stop is neither logged nor published.
  if (shared->stopping()) return;
  elog_append("engine worker failed on port " + std::to_string(port) + ": " + text);
  EngineStatus status = engine_status_new("error");
  status.detail = engine_failure_hint(text, port);
  engine_publish(*shared, std::move(status));
}

}  // namespace bw
