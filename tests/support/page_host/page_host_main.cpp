// bw_page_host: the pages of web/ with the real backend behind them, for the
// in-app browser tests (tests/web). Test-only: never part of the application.
//
// It runs what the application runs at start, on a page host (page_host.h)
// instead of windows: the real setup step (settings of its configuration
// folder, permissions, login item, discovery beacon, engine on this process's
// simulated desktop) and the real command dispatcher. The update check and
// the tray are left out; the account's background threads, and connecting to
// an account device (devices_connect, the end of start_code_pairing), run
// only when an account service is given.
//
// Command line (every port a test needs is an option; 0, the default, has the
// server that binds it take a port the system picks, reported in the ready
// line; a port chosen ahead is for a test file in a network namespace of its
// own, where nothing else binds it):
//   --config <dir>            configuration folder (required)
//   --home <dir>              home folder (login item, received files)
//   --web <dir>               the pages (default: web/ of the source tree)
//   --page-api <file>         the page API script (default: the source tree's)
//   --http-port <n>           the page host's port on 127.0.0.1
//   --engine-port <n>         the engine's TCP port (with 0 each start of the
//                             engine binds a port of its own; the ready line
//                             names the first)
//   --beacon-port <n>         the discovery beacon's UDP port on 127.0.0.1
//                             (with 0 each start of the beacon binds one)
//   --beacon-target <ip:port> where the beacon announces this computer
//                             (default 127.0.0.1:9: nobody); the beacon
//                             announces the engine's port, so this needs
//                             --engine-port
//   --account <url>           the account service's base address
//   --fake-account            runs the stand-in account service in this
//                             process and uses it
//   --account-user <e>:<pw>   an account of the stand-in (repeatable)
//   --manifest <url>          a release manifest location (repeatable; default
//                             a closed local port, so no check leaves the host)
//   --pair-wait <ms>          how long an incoming pairing request waits for
//                             the answer, and a request for the other side
//   --device-name <name>      the name this computer registers under in the
//                             account (default the machine's own name)
//   --heartbeat-cycle <ms>    the account presence thread's cycle period
//   --lan-ip <ip>             the LAN address this computer registers under in
//                             the account (default the probed one); 127.0.0.1
//                             lets another page host reach its engine there
//   --heartbeat-spacing <ms>  the least time between two presence heartbeats
//                             (the beat that brings another computer's grant)
//   --relay <url>             the relay service (default, unless
//                             BRINDLEWAVE_RELAY_URL is set: a closed local
//                             port, so no relay connection leaves the host)
//   --fake-release <version>  runs a stand-in release server in this process
//                             that publishes <version> with a correct package
//                             (an application bundle holding a signed
//                             executable, served in pieces so the download
//                             reports progress) and uses its manifest
//   --relaunch <program>      what the update helper runs to start the new
//                             bundle (default `true`: nothing is started)
//
// The update hand-over: the install ends in a copy of this program started
// with "--bw-apply-update", which runs the real update helper (waiting for
// this process, unpacking, checking, swapping the bundle) with the relaunch
// program above instead of the system's. The bundle it swaps is the one the
// program was started from: only a copy started as
// <dir>/<name>.app/Contents/MacOS/<file> offers its bundle for installs;
// started from the build tree the install stops before the hand-over, since
// the folder three levels up is then the build folder itself.
//
// Besides the page API it answers POST /__bw/desk: the body is a command of
// this process's simulated desktop (docs/architecture.md), the answer
// {"ok":true,"value":<reply>} or {"ok":false,"error":<reply>}.
//
// Once serving, with its engine listening, it prints one line on standard
// output:
//   ready {"url":"http://127.0.0.1:<port>","engine_port":<n>,"beacon_port":<n or null>,
//          "account":<url or null>,"release":<url or null>}
// (beacon_port is null while discovery is off). An engine that does not
// listen ends the program with status 1 and the reason on standard error:
// its status and the engine log's lines about it.
// The end of standard input ends the process (exit status 0), as does an
// exit the pages ask for.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "account/code_pairing.h"
#include "account/device_identity.h"
#include "account/presence_heartbeat.h"
#include "engine/engine_lifecycle.h"
#include "foundation/json.h"
#include "foundation/local_machine.h"
#include "foundation/system_calls.h"
#include "platform/display_size.h"
#include "platform/login_item.h"
#include "shell/app_context.h"
#include "shell/app_state.h"
#include "shell/command_dispatcher.h"
#include "shell/program_options.h"
#include "shell/setup_app.h"
#include "shell/windowed_options.h"
#include "support/engine_listening.h"
#include "support/fake_account_service.h"
#include "support/fake_release_host.h"
#include "support/macho_fixture.h"
#include "support/page_host.h"
#include "support/simdesk_driver.h"
#include "support/zip_writer.h"
#include "updater/update_helper.h"
#include "updater/update_install.h"

namespace bw::test {
namespace {

struct Args {
  std::string config;
  std::string home;
  std::string web = std::string(BW_SOURCE_DIR) + "/web";
  std::string page_api = std::string(BW_SOURCE_DIR) + "/src/shell/page_api/page_api.js";
  std::uint16_t http_port = 0;
  std::uint16_t engine_port = 0;
  std::uint16_t beacon_port = 0;
  std::string beacon_target = "127.0.0.1:9";
  std::string account;
  bool fake_account = false;
  std::vector<std::pair<std::string, std::string>> account_users;
  std::vector<std::string> manifests;
  std::optional<long long> pair_wait_ms;
  std::string device_name;
  std::optional<long long> heartbeat_cycle_ms;
  std::string lan_ip;
  std::optional<long long> heartbeat_spacing_ms;
  std::string relay;
  std::string fake_release;
  std::string relaunch;
};

std::optional<long long> number(const std::string& text, long long max) {
  if (text.empty() || text.size() > 12) return std::nullopt;
  long long v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  if (v > max) return std::nullopt;
  return v;
}

std::optional<Args> parse_args(int argc, char** argv) {
  Args args;
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    if (flag == "--fake-account") {
      args.fake_account = true;
      continue;
    }
    if (i + 1 >= argc) {
      std::fprintf(stderr, "bw_page_host: %s needs a value\n", flag.c_str());
      return std::nullopt;
    }
    const std::string value = argv[++i];
    auto port = [&](std::uint16_t& out) {
      auto n = number(value, 65535);
      if (!n) return false;
      out = static_cast<std::uint16_t>(*n);
      return true;
    };
    bool ok = true;
    if (flag == "--config") args.config = value;
    else if (flag == "--home") args.home = value;
    else if (flag == "--web") args.web = value;
    else if (flag == "--page-api") args.page_api = value;
    else if (flag == "--http-port") ok = port(args.http_port);
    else if (flag == "--engine-port") ok = port(args.engine_port);
    else if (flag == "--beacon-port") ok = port(args.beacon_port);
    else if (flag == "--beacon-target") args.beacon_target = value;
    else if (flag == "--account") args.account = value;
    else if (flag == "--manifest") args.manifests.push_back(value);
    else if (flag == "--pair-wait") ok = (args.pair_wait_ms = number(value, 3600000)).has_value();
    else if (flag == "--device-name") args.device_name = value;
    else if (flag == "--lan-ip") args.lan_ip = value;
    else if (flag == "--relay") args.relay = value;
    else if (flag == "--heartbeat-cycle")
      ok = (args.heartbeat_cycle_ms = number(value, 3600000)).has_value() && *args.heartbeat_cycle_ms > 0;
    else if (flag == "--heartbeat-spacing")
      ok = (args.heartbeat_spacing_ms = number(value, 3600000)).has_value();
    else if (flag == "--fake-release") ok = !(args.fake_release = value).empty();
    else if (flag == "--relaunch") args.relaunch = value;
    else if (flag == "--account-user") {
      const auto colon = value.find(':');
      ok = colon != std::string::npos && colon > 0;
      if (ok) args.account_users.emplace_back(value.substr(0, colon), value.substr(colon + 1));
    } else {
      std::fprintf(stderr, "bw_page_host: unknown option %s\n", flag.c_str());
      return std::nullopt;
    }
    if (!ok) {
      std::fprintf(stderr, "bw_page_host: bad value for %s\n", flag.c_str());
      return std::nullopt;
    }
  }
  if (args.config.empty()) {
    std::fprintf(stderr, "bw_page_host: --config <dir> is required\n");
    return std::nullopt;
  }
  if (args.engine_port == 0 && args.beacon_target != "127.0.0.1:9") {
    std::fprintf(stderr, "bw_page_host: --beacon-target needs --engine-port: the beacon announces the engine's port\n");
    return std::nullopt;
  }
  return args;
}

// Whether the program runs from inside an application bundle, as
// <name>.app/Contents/MacOS/<file>.
bool started_from_bundle() {
  auto exe = current_executable_path();
  if (!exe) return false;
  const std::filesystem::path macos = exe->parent_path();
  const std::filesystem::path contents = macos.parent_path();
  return macos.filename() == "MacOS" && contents.filename() == "Contents" &&
         contents.parent_path().extension() == ".app";
}

// The published package: a bundle whose executable carries a valid code
// signature (so the helper's page check passes) and an Info.plist naming the
// version, big enough to arrive in several pieces.
std::string release_package(const std::string& version) {
  MachoSpec spec;
  spec.code_limit = 256 * 4096 + 1000;
  std::vector<ZipEntry> entries{
      {"Brindlewave.app/", "", ZipEntry::Kind::Directory, 0755},
      {"Brindlewave.app/Contents/", "", ZipEntry::Kind::Directory, 0755},
      {"Brindlewave.app/Contents/Info.plist",
       "<plist><dict><key>CFBundleShortVersionString</key><string>" + version + "</string></dict></plist>\n",
       ZipEntry::Kind::File, 0644},
      {"Brindlewave.app/Contents/MacOS/", "", ZipEntry::Kind::Directory, 0755},
      {"Brindlewave.app/Contents/MacOS/Brindlewave", make_macho(spec).bytes, ZipEntry::Kind::File, 0755},
  };
  return make_zip(entries);
}

// The helper mode of a copy of this program (see the header comment).
int run_update_helper_copy(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  HelperOptions options;
  const char* relaunch = std::getenv("BW_PAGE_HOST_RELAUNCH");
  options.open_program = relaunch != nullptr && *relaunch != '\0' ? relaunch : "true";
  try {
    (void)update_helper_main(args, options);
  } catch (...) {
    std::fprintf(stderr, "bw_page_host: the update helper failed\n");
  }
  return 0;
}

int run(int argc, char** argv) {
  std::optional<Args> args = parse_args(argc, argv);
  if (!args) return 2;

  ::setenv("BRINDLEWAVE_CONFIG_DIR", args->config.c_str(), 1);
  if (!args->home.empty()) ::setenv("HOME", args->home.c_str(), 1);

  // Kept for the life of the process: the account threads may use it to the end.
  static std::unique_ptr<FakeAccountService> fake_account;
  if (args->fake_account) {
    fake_account = std::make_unique<FakeAccountService>();
    for (const auto& [email, password] : args->account_users) fake_account->add_account(email, password);
    args->account = fake_account->base_url();
  }
  if (!args->account.empty()) ::setenv("BRINDLEWAVE_AUTH_API", args->account.c_str(), 1);
  if (!args->relay.empty()) {
    ::setenv("BRINDLEWAVE_RELAY_URL", args->relay.c_str(), 1);
  } else if (std::getenv("BRINDLEWAVE_RELAY_URL") == nullptr) {
    ::setenv("BRINDLEWAVE_RELAY_URL", "ws://127.0.0.1:9/relay", 1);
  }
  // Inherited by the update helper copy.
  if (!args->relaunch.empty()) ::setenv("BW_PAGE_HOST_RELAUNCH", args->relaunch.c_str(), 1);

  static std::unique_ptr<FakeReleaseHost> fake_release;
  if (!args->fake_release.empty()) {
    fake_release = std::make_unique<FakeReleaseHost>();
    fake_release->publish(args->fake_release, release_package(args->fake_release));
    fake_release->set_slow_body(64 * 1024, std::chrono::milliseconds(40));
    args->manifests.insert(args->manifests.begin(), fake_release->manifest_url());
  }

  use_main_display_size();

  ShellOptions options;
  add_windowed_features(options, {});
  options.engine_port = args->engine_port;
  options.beacon.listen_address = "127.0.0.1:" + std::to_string(args->beacon_port);
  options.beacon.broadcast_target = args->beacon_target;
  options.beacon.engine_port = args->engine_port;
  options.updater.manifest_locations =
      args->manifests.empty() ? std::vector<std::string>{"http://127.0.0.1:9/releases/brindlewave-latest.json"}
                              : args->manifests;
  options.install_update_worker = [](AppHandle app) {
    update_install_worker(app->state()->options.updater, updater_hooks(app));
  };
  if (started_from_bundle()) options.updater.executable_path = current_executable_path;
  if (args->pair_wait_ms) {
    options.engine.pair_request_wait = std::chrono::milliseconds(*args->pair_wait_ms);
    options.pairing.answer_wait = std::chrono::milliseconds(*args->pair_wait_ms);
  }
  if (!args->account.empty()) {
    const ShellOptions program = program_shell_options();
    options.presence_heartbeat = program.presence_heartbeat;
    if (!args->device_name.empty() || args->heartbeat_cycle_ms || args->heartbeat_spacing_ms ||
        !args->lan_ip.empty()) {
      // Two page hosts on one machine would register under the same name;
      // and a test should not wait the product's cycle for a registration.
      options.presence_heartbeat = [name = args->device_name, cycle = args->heartbeat_cycle_ms,
                                    spacing = args->heartbeat_spacing_ms, lan_ip = args->lan_ip](AppHandle app) {
        std::shared_ptr<AppState> state = app->state();
        PresenceHeartbeatOptions heartbeat;
        if (cycle) heartbeat.cycle_period = std::chrono::milliseconds(*cycle);
        if (spacing) heartbeat.heartbeat_spacing = std::chrono::milliseconds(*spacing);
        if (!name.empty() || !lan_ip.empty()) {
          heartbeat.device_info = [name, lan_ip] {
            LocalDeviceInfo info = current_local_device_info();
            if (!name.empty()) info.name = name;
            if (!lan_ip.empty()) info.lan_ip = lan_ip;
            return info;
          };
        }
        presence_heartbeat_loop(PresenceHeartbeatHooks{state->settings().mutex, state->settings().settings,
                                                       [state] { svc_restart_engine(state->engine); }},
                                nullptr, std::move(heartbeat));
      };
    }
    options.code_pair_poll = program.code_pair_poll;
    options.connect_grant_job = program.connect_grant_job;
    options.connect_after_grant = program.connect_after_grant;
  }

  auto context = app_context();
  if (!context) {
    std::fprintf(stderr, "bw_page_host: %s\n", context.error().text.c_str());
    return 1;
  }
  ShellCallbacks callbacks;
  callbacks.command = command_dispatcher;
  callbacks.window_event = options.window_event;
  callbacks.setup = [options](const AppHandle& app) { return setup_app(app, options); };

  PageHostOptions host_options;
  host_options.web_dir = args->web;
  host_options.page_api_script = args->page_api;
  host_options.port = args->http_port;
  host_options.desk = [](std::string_view command) { return SimDesk::get().run(command); };
  auto host = PageHost::start(std::move(host_options), *context, std::move(callbacks));
  if (!host) {
    std::fprintf(stderr, "bw_page_host: %s\n", host.error().text.c_str());
    return 1;
  }

  AppHandle app = (*host)->app();
  std::shared_ptr<AppState> state = app->state();
  // Within the time the harness gives a page host to be ready.
  auto engine_port = wait_engine_listening(state->engine, std::chrono::seconds(15));
  if (!engine_port) {
    std::fprintf(stderr, "bw_page_host: %s", engine_port.error().c_str());
    return 1;
  }
  const std::optional<SocketAddress> beacon = state->beacon.listen_address();

  JsonValue ready = JsonValue::object();
  ready.add("url", "http://127.0.0.1:" + std::to_string((*host)->port()));
  ready.add("engine_port", *engine_port);
  ready.add("beacon_port", beacon ? JsonValue(beacon->port()) : JsonValue());
  ready.add("account", args->account.empty() ? JsonValue() : JsonValue(args->account));
  ready.add("release", fake_release ? JsonValue(fake_release->base_url()) : JsonValue());
  std::string line = json_to_text(ready);
  for (char& c : line) {
    if (c == '\n') c = ' ';
  }
  std::printf("ready %s\n", line.c_str());
  std::fflush(stdout);

  std::thread([app] {
    try {
      std::string ignored;
      while (std::getline(std::cin, ignored)) {
      }
    } catch (...) {
    }
    app->exit(0);
  }).detach();
  return (*host)->run_until_exit();
}

}  // namespace
}  // namespace bw::test

int main(int argc, char** argv) {
  if (bw::is_update_helper_command_line(argc, argv)) return bw::test::run_update_helper_copy(argc, argv);
  const int code = bw::test::run(argc, argv);
  // Only the output streams: the thread reading standard input holds that
  // stream's lock while it waits, so flushing every stream would wait for
  // input that never comes when the pages end the program.
  std::fflush(stdout);
  std::fflush(stderr);
  // Engine and account threads may still run: end without static destructors.
  std::_Exit(code);
}
