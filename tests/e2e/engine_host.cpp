// bw_engine_host: one engine run exactly as the application runs it, for the
// end-to-end tests and the latency benchmark. Test-only: never part of the
// application.
//
// It runs the application's own setup step (setup_app) on the shell without
// windows (shell/headless_shell.h): the settings of its configuration
// directory (BRINDLEWAVE_CONFIG_DIR; HOME for received files and the login
// item) loaded and saved back, the permission check, the login item, the
// discovery beacon, the engine with the program's own workers, and pairings
// made as the answering side stored by the shell's on_responder_paired; the
// account threads, the update check, the tray and the floating window are
// left out. Commands then run on a thread of their own while the headless
// shell's loop waits for the end on the main thread. Input, injection and the pasteboard are
// the simulated desktop of this process; its display size is the local
// machine's size. Commands arrive as lines on standard input; every command
// gets exactly one reply line on standard output:
//
//   ok                    success without a value
//   ok <value>            success; <value> is one JSON value on one line
//                         (except `ok pong`, `ok started`, `ok accepted`)
//   err <text>            failure; <text> is the user text or error text
//
// Before the first command it prints "ready <pid>" once everything is started.
// End of input, or `quit`, ends the process (exit status 0).
//
// Commands (arguments separated by single blanks; <json> is one JSON value):
//   ping                           ok pong
//   status                         ok <engine status JSON as get_status gives it>,
//                                  phase "stopped" when no engine is in the slot
//   wait-status <phase> <ms> [<text>]
//                                  waits until the phase is <phase> (and, when
//                                  given, the detail contains <text>, the rest
//                                  of the line); ok <status> or err timeout <status>
//   desk <command...>              a command of the simulated desktop
//                                  (docs/architecture.md); ok <JSON string reply>
//   feed <args...>                 `desk feed <args>` with the CLOCK_MONOTONIC
//                                  time taken just before: ok {"result":
//                                  "passed"|"swallowed","t_ns":<n>}
//   journal                        every journal entry since the last read
//                                  (also those buffered by journal-wait):
//                                  ok [<entries>]
//   journal-wait <n> <ms> [<prefix>]
//                                  waits until at least n unread entries begin
//                                  with <prefix> (any entry when absent), then
//                                  as `journal`: ok {"complete":<bool>,"lines":[...]}
//   pasteboard                     ok {"text":<text or null>,"change":<n>}
//   copy-text <text...>            a text copied on this computer (the rest of
//                                  the line, blanks included): ok
//   copy-files <path...>           files (or folders) copied: ok
//   copy-image <png file>          the file's bytes copied as a PNG image: ok
//   clipboard                      ok {"change":n,"text":..,"files":[paths],
//                                  "png_size":n|null,"png_sha256":hex|null}
//   received                       the received-files folder, part files
//                                  included: ok {"dir":..,"files":[{"name","size"}]}
//   received-sha256 <name>         SHA-256 of a file there: ok "<hex>"
//   sha256-speed <MiB>             times our SHA-256 over that much memory (the
//                                  transfer benchmark's baseline): ok {"bytes","seconds"}
//   pair-pending                   the pending inbound request as get_pair_request:
//                                  ok {"name","id","addr"} or ok null
//   pair-answer accept|refuse      as answer_pair_request: ok true|false
//   pair-ip <address...>           starts start_pairing_request_ip (the rest of
//                                  the line, blanks included, is the typed text):
//                                  ok started, or err busy while a request runs
//   pair-peer <id>                 starts start_pairing_request for a discovered
//                                  peer: ok started, err "discovery is off",
//                                  err "device no longer visible", err busy
//   pair-result <ms>               waits for the running request: ok <reply JSON>
//                                  ({"peer_name":...}), err <the request's text>,
//                                  err pending (still running), err none
//   peers                          the discovered peers as discover_peers: ok [...]
//   engine start|stop|restart      start_engine / stop_engine / svc_restart_engine
//   settings                       ok <the shell's settings as JSON>
//   save-settings <json>           as save_settings (keep paired machines,
//                                  normalise, save, restart engine and beacon)
//   set <section>.<key> <json>     save-settings of the current settings with one
//                                  member of general, appearance, crossing or
//                                  clipboard replaced (e.g. set general.discoverable true)
//   auth <host:port> <token>       a bare controller handshake with that token:
//                                  ok accepted, or err <the auth error text>
//   pingpong-serve <port>          a TCP echo server on 0.0.0.0:<port> (baseline
//                                  of the latency benchmark): ok
//   pingpong <host:port> <count> <bytes>
//                                  count round trips of <bytes> bytes (no-delay):
//                                  ok {"count":n,"median_ns":..,"p99_ns":..,"min_ns":..}
//                                  of the round-trip times
//   screen-view on|off             as screen_set_viewing: SCREEN_VIEWING, and its log line
//   screen-input m <fx> <fy> | b <button> <down> | w <dx> <dy> | k <vk> <down> <mods>
//                                  one entry queued as the screen page's input,
//                                  made on the frame held now (the session of
//                                  that frame; none without one), as the page
//                                  makes it (moves coalesce, 256 at most): ok,
//                                  or err dropped
//   screen-frame                   the latest received frame: ok {"w":..,"h":..,
//                                  "seq":..,"digest":"<SHA-256 hex of its RGBA>"},
//                                  or ok null
//   screen-frame-wait <seq> <ms>   waits (polling every millisecond, so no frame
//                                  is missed) until the latest frame has that seq:
//                                  ok <as screen-frame>, or err timeout <last frame>
//   screen-local                   this host's display as its stream would send
//                                  it now: ok {"w":..,"h":..,"digest":".."}, or ok null
//
// Account commands (the account service's address is given by the sign-in,
// which also sets BRINDLEWAVE_AUTH_API in this process as the application
// would find it in its environment):
//   account-sign-in <base-url> <email> <password>
//                                  as auth_login, then registers this device
//                                  and keeps its pairing secret, as the first
//                                  heartbeat would: ok <the login reply JSON>
//   account-code                   as get_my_pair_code: ok <its reply JSON>
//   code-pair-poll <ms>            starts the incoming code-pairing poll with
//                                  that period: ok
//   code-pair-pending              the request in the slot, as
//                                  get_code_pair_request: ok {"id","from_name",
//                                  "from_email","from_device_id","from_os"} or ok null
//   code-pair-answer accept|refuse as answer_code_pair_request (the grant
//                                  stored in preauth.json): ok {"status":"ok"}
//   code-pair-start <code>         starts start_code_pairing_job: ok started,
//                                  or err busy
//   code-pair-result <ms>          waits for it: ok {"token","device_id","name",
//                                  "os","lan_ip"}, err <its text>, err pending, err none
//   quit                           stops the engine, answers "ok bye" and exits
//                                  (so does the end of input)
//
// Command line (waits the product lets a test shorten; nothing else):
//   --engine-option <name>=<ms>    an EngineOptions wait, by field name
//                                  (first_frame_timeout, session_read_timeout,
//                                  pair_request_wait, pair_poll_interval, ...),
//                                  or controller.<name>=<ms> for a wait of the
//                                  controlling side (connect_timeout, wait_step,
//                                  heal_listen_for, ...), or
//                                  controller.backoff=<ms>,<ms>,<ms>,<ms>,<ms>
//                                  for its waits after 0, 1, 2, 3, 4+ failures
//
// Threads: the headless shell's loop runs on the main thread, the command
// loop on a thread of its own; a pairing request runs on a thread of its
// own; the echo server has its own threads.
#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <functional>
#include <future>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "account/account_location.h"
#include "account/account_text.h"
#include "account/background_wait.h"
#include "account/code_pairing.h"
#include "account/device_identity.h"
#include "account/pair_code.h"
#include "account/paired_peer.h"
#include "account/pairing_request.h"
#include "account/sign_in.h"
#include "engine/engine_lifecycle.h"
#include "engine/engine_shared.h"
#include "engine/screen/latest_screen_frame.h"
#include "engine/screen/remote_input.h"
#include "engine/screen/screen_stream.h"
#include "foundation/engine_log.h"
#include "foundation/engine_status.h"
#include "foundation/json.h"
#include "foundation/local_machine.h"
#include "foundation/paths.h"
#include "foundation/settings.h"
#include "foundation/sha256.h"
#include "foundation/sha256.h"
#include "foundation/text.h"
#include "foundation/text.h"
#include "platform/display_size.h"
#include "shell/app_context.h"
#include "shell/app_state.h"
#include "shell/headless_shell.h"
#include "shell/setup_app.h"
#include "support/simdesk_driver.h"
#include "transport/beacon.h"
#include "transport/connection.h"
#include "transport/os_kind.h"
#include "transport/session_auth.h"
#include "transport/socket.h"

namespace bw {
namespace {

using namespace std::chrono_literals;

long long monotonic_ns() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

// JSON text on one line: the writer's line breaks and indentation sit only
// between tokens, never inside strings (which escape control characters).
std::string one_line(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n') {
      while (i + 1 < text.size() && text[i + 1] == ' ') ++i;
      continue;
    }
    out += text[i];
  }
  return out;
}

std::string json_line(const JsonValue& value) { return one_line(json_to_text(value)); }

void reply(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}
void reply_ok() { reply("ok"); }
void reply_ok(const std::string& value) { reply("ok " + value); }
void reply_err(const std::string& text) {
  std::string flat = text;
  std::replace(flat.begin(), flat.end(), '\n', ' ');
  reply("err " + flat);
}

std::vector<std::string> split_words(const std::string& line) {
  std::vector<std::string> words;
  std::size_t at = 0;
  while (at <= line.size()) {
    const auto blank = line.find(' ', at);
    if (blank == std::string::npos) {
      if (at < line.size()) words.push_back(line.substr(at));
      break;
    }
    if (blank > at) words.push_back(line.substr(at, blank - at));
    at = blank + 1;
  }
  return words;
}

// The rest of the line after the first `n` words.
std::string rest_after(const std::string& line, std::size_t n) {
  std::size_t at = 0;
  for (std::size_t i = 0; i < n; ++i) {
    while (at < line.size() && line[at] == ' ') ++at;
    const auto blank = line.find(' ', at);
    if (blank == std::string::npos) return "";
    at = blank + 1;
  }
  return line.substr(at);
}

std::optional<long long> number(const std::string& text) {
  if (text.empty()) return std::nullopt;
  char* end = nullptr;
  const long long v = std::strtoll(text.c_str(), &end, 10);
  if (end == nullptr || *end != '\0') return std::nullopt;
  return v;
}

// ---- the echo server and client of the benchmark's baseline -----------------

void echo_connection(Socket socket) {
  (void)socket.set_nodelay(true);
  std::uint8_t buffer[4096];
  for (;;) {
    auto n = socket.read_some(buffer);
    if (!n || *n == 0) return;
    if (!socket.write_all(std::span<const std::uint8_t>(buffer, *n))) return;
  }
}

Status start_echo_server(std::uint16_t port) {
  auto listener = listen_tcp(*SocketAddress::parse("0.0.0.0:" + std::to_string(port)));
  if (!listener) return std::unexpected(listener.error());
  std::thread([listener = std::move(*listener)]() mutable {
    for (;;) {
      auto accepted = accept_connection(listener);
      if (!accepted) return;
      std::thread(echo_connection, std::move(accepted->first)).detach();
    }
  }).detach();
  return {};
}

Result<std::string> ping_pong(const std::string& address, long long count, long long size) {
  if (count <= 0 || size <= 0 || size > 4096) return fail(ErrorKind::InvalidInput, "count and size out of range");
  auto addresses = resolve_socket_addresses(address);
  if (!addresses) return std::unexpected(addresses.error());
  if (addresses->empty()) return fail(ErrorKind::InvalidInput, "address resolved to nothing");
  auto socket = connect_with_timeout(addresses->front(), 5s);
  if (!socket) return std::unexpected(socket.error());
  (void)socket->set_nodelay(true);
  (void)socket->set_read_timeout(5s);
  std::vector<std::uint8_t> out(static_cast<std::size_t>(size), 0x5a);
  std::vector<std::uint8_t> in(static_cast<std::size_t>(size));
  std::vector<long long> rtt;
  rtt.reserve(static_cast<std::size_t>(count));
  for (long long i = 0; i < count; ++i) {
    const long long begin = monotonic_ns();
    if (auto w = socket->write_all(out); !w) return std::unexpected(w.error());
    std::size_t got = 0;
    while (got < in.size()) {
      auto n = socket->read_some(std::span<std::uint8_t>(in.data() + got, in.size() - got));
      if (!n) return std::unexpected(n.error());
      if (*n == 0) return fail(ErrorKind::UnexpectedEnd, "echo server closed");
      got += *n;
    }
    rtt.push_back(monotonic_ns() - begin);
  }
  std::sort(rtt.begin(), rtt.end());
  const auto at = [&rtt](double q) {
    return rtt[std::min(rtt.size() - 1, static_cast<std::size_t>(q * static_cast<double>(rtt.size())))];
  };
  JsonValue result = JsonValue::object();
  result.add("count", static_cast<double>(rtt.size()));
  result.add("median_ns", static_cast<double>(at(0.5)));
  result.add("p99_ns", static_cast<double>(at(0.99)));
  result.add("min_ns", static_cast<double>(rtt.front()));
  return json_line(result);
}

// ---- the host -----------------------------------------------------------------

class Host {
 public:
  // On the state the application's setup step made.
  explicit Host(std::shared_ptr<AppState> state)
      : state_(std::move(state)), host_(state_->engine), beacon_(state_->beacon) {}

  // One command line; false for quit.
  bool handle(const std::string& line) {
    const auto w = split_words(line);
    if (w.empty()) {
      reply_err("empty command");
      return true;
    }
    const std::string& verb = w[0];
    try {
      if (verb == "quit") return false;
      if (verb == "ping") reply_ok("pong");
      else if (verb == "status") reply_ok(status_line());
      else if (verb == "wait-status") cmd_wait_status(w, line);
      else if (verb == "desk") cmd_desk(rest_after(line, 1));
      else if (verb == "feed") cmd_feed(rest_after(line, 1));
      else if (verb == "journal") reply_ok(json_line(take_journal()));
      else if (verb == "journal-wait") cmd_journal_wait(w);
      else if (verb == "pasteboard") cmd_pasteboard();
      else if (verb == "pair-pending") cmd_pair_pending();
      else if (verb == "pair-answer") cmd_pair_answer(w);
      else if (verb == "pair-ip") cmd_pair_ip(rest_after(line, 1));
      else if (verb == "pair-peer") cmd_pair_peer(w);
      else if (verb == "pair-result") cmd_pair_result(w);
      else if (verb == "peers") reply_ok(json_line(peers_json()));
      else if (verb == "engine") cmd_engine(w);
      else if (verb == "settings") reply_ok(json_line(settings_to_json(copy_settings())));
      else if (verb == "save-settings") cmd_save_settings(rest_after(line, 1));
      else if (verb == "set") cmd_set(w, line);
      else if (verb == "auth") cmd_auth(w);
      else if (verb.starts_with("account-") || verb.starts_with("code-pair-")) cmd_account(w);
      else if (verb == "pingpong-serve") cmd_pingpong_serve(w);
      else if (verb == "pingpong") cmd_pingpong(w);
      else if (verb.starts_with("screen-")) cmd_screen(w);
      else if (clipboard_command(verb, w, line)) {}
      else reply_err("unknown command: " + verb);
    } catch (const std::exception& e) {
      reply_err(std::string("command failed: ") + e.what());
    }
    return true;
  }

  // A pairing request still running is abandoned with the process.
  void shutdown() { stop_engine_in_slot(host_); }

 private:
  Settings copy_settings() { return state_->copy_settings(); }

  void restart_beacon() { bw::restart_beacon(*state_); }

  std::string status_line() {
    EngineStatus status;
    {
      std::lock_guard lock(host_.engine_mutex);
      status = host_.engine ? engine_status_snapshot(host_.engine->shared->status) : engine_status_new("stopped");
    }
    return one_line(engine_status_json(status));
  }

  std::shared_ptr<EngineShared> engine_shared() {
    std::lock_guard lock(host_.engine_mutex);
    return host_.engine ? host_.engine->shared : nullptr;
  }

  void cmd_wait_status(const std::vector<std::string>& w, const std::string& line) {
    if (w.size() < 3 || !number(w[2])) return reply_err("usage: wait-status <phase> <ms> [<detail text>]");
    const std::string want_detail = rest_after(line, 3);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(*number(w[2]));
    for (;;) {
      EngineStatus status;
      {
        std::lock_guard lock(host_.engine_mutex);
        status = host_.engine ? engine_status_snapshot(host_.engine->shared->status) : engine_status_new("stopped");
      }
      if (status.phase == w[1] && status.detail.find(want_detail) != std::string::npos) {
        return reply_ok(one_line(engine_status_json(status)));
      }
      if (std::chrono::steady_clock::now() >= deadline) {
        return reply_err("timeout " + one_line(engine_status_json(status)));
      }
      std::this_thread::sleep_for(10ms);
    }
  }

  void cmd_desk(const std::string& command) {
    auto r = test::SimDesk::get().run(command);
    if (!r) return reply_err(r.error());
    reply_ok(json_line(JsonValue(*r)));
  }

  void cmd_feed(const std::string& args) {
    const long long t = monotonic_ns();
    auto r = test::SimDesk::get().run("feed " + args);
    if (!r) return reply_err(r.error());
    JsonValue out = JsonValue::object();
    out.add("result", *r);
    out.add("t_ns", static_cast<double>(t));
    reply_ok(json_line(out));
  }

  void pull_journal() {
    for (auto& line : test::SimDesk::get().journal_take()) journal_.push_back(std::move(line));
  }

  JsonValue take_journal() {
    pull_journal();
    JsonValue lines = JsonValue::array();
    for (auto& line : journal_) lines.push(std::move(line));
    journal_.clear();
    return lines;
  }

  void cmd_journal_wait(const std::vector<std::string>& w) {
    if (w.size() < 3 || !number(w[1]) || !number(w[2])) return reply_err("usage: journal-wait <n> <ms> [<prefix>]");
    const long long want = *number(w[1]);
    const std::string prefix = w.size() > 3 ? w[3] : "";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(*number(w[2]));
    bool complete = false;
    for (;;) {
      pull_journal();
      const auto n = std::count_if(journal_.begin(), journal_.end(),
                                   [&prefix](const std::string& l) { return l.starts_with(prefix); });
      if (n >= want) {
        complete = true;
        break;
      }
      if (std::chrono::steady_clock::now() >= deadline) break;
      std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
    JsonValue out = JsonValue::object();
    out.add("complete", complete);
    out.add("lines", take_journal());
    reply_ok(json_line(out));
  }

  void cmd_pasteboard() {
    test::SimDesk& desk = test::SimDesk::get();
    JsonValue out = JsonValue::object();
    auto text = desk.pasteboard_text();
    out.add("text", text ? JsonValue(*text) : JsonValue());
    out.add("change", static_cast<double>(desk.pasteboard_change()));
    reply_ok(json_line(out));
  }

  // ---- clipboard, files and images ---------------------------------------------
  // Copies are made as another program would (the simulated pasteboard's own
  // commands); reads look at the pasteboard and the received-files folder.
  bool clipboard_command(const std::string& verb, const std::vector<std::string>& w, const std::string& line) {
    if (verb == "copy-text") {
      desk_reply("pasteboard set-text " + rest_after(line, 1));
    } else if (verb == "copy-files") {
      desk_reply("pasteboard set-files " + rest_after(line, 1));
    } else if (verb == "copy-image") {
      if (w.size() != 2) return reply_err("usage: copy-image <png file>"), true;
      desk_reply("pasteboard set-png-file " + w[1]);
    } else if (verb == "clipboard") {
      cmd_clipboard();
    } else if (verb == "received") {
      cmd_received();
    } else if (verb == "received-sha256") {
      if (w.size() != 2) return reply_err("usage: received-sha256 <name>"), true;
      auto digest = file_sha256(receive_dir() / w[1]);
      if (!digest) return reply_err(digest.error().text), true;
      reply_ok(json_line(JsonValue(*digest)));
    } else if (verb == "sha256-speed") {
      if (w.size() != 2 || !number(w[1]) || *number(w[1]) <= 0) return reply_err("usage: sha256-speed <MiB>"), true;
      cmd_sha256_speed(*number(w[1]));
    } else {
      return false;
    }
    return true;
  }

  // Our SHA-256 over <MiB> of memory in 32 KiB updates, as the transfer
  // feeds it: ok {"bytes":n,"seconds":s}
  void cmd_sha256_speed(long long mib) {
    std::vector<std::uint8_t> buffer(static_cast<std::size_t>(mib) << 20, 0x5a);
    const long long begin = monotonic_ns();
    Sha256Context ctx;
    for (std::size_t at = 0; at < buffer.size(); at += 32768) sha256_update(ctx, {buffer.data() + at, 32768});
    const Digest digest = sha256_finalize(ctx);
    const long long end = monotonic_ns();
    JsonValue out = JsonValue::object();
    out.add("bytes", static_cast<double>(buffer.size()));
    out.add("seconds", static_cast<double>(end - begin) / 1e9);
    out.add("first_byte", static_cast<double>(digest[0]));  // keeps the work observable
    reply_ok(json_line(out));
  }

  void desk_reply(const std::string& command) {
    auto r = test::SimDesk::get().run(command);
    if (!r) return reply_err(r.error());
    reply_ok();
  }

  static Result<std::string> file_sha256(const std::filesystem::path& path) {
    std::FILE* f = std::fopen(path.c_str(), "rbe");
    if (f == nullptr) return fail(ErrorKind::NotFound, "cannot open " + path.string());
    Sha256Context ctx;
    std::vector<std::uint8_t> buffer(1 << 20);
    std::size_t n;
    while ((n = std::fread(buffer.data(), 1, buffer.size(), f)) > 0) sha256_update(ctx, {buffer.data(), n});
    std::fclose(f);
    const Digest digest = sha256_finalize(ctx);
    return hex_encode(digest.data(), digest.size());
  }

  // {"change":n,"text":...,"files":[paths],"png_size":n|null,"png_sha256":hex|null}
  void cmd_clipboard() {
    test::SimDesk& desk = test::SimDesk::get();
    JsonValue out = JsonValue::object();
    out.add("change", static_cast<double>(desk.pasteboard_change()));
    auto text = desk.pasteboard_text();
    out.add("text", text ? JsonValue(*text) : JsonValue());
    JsonValue files = JsonValue::array();
    for (auto& path : desk.pasteboard_files()) files.push(JsonValue(path));
    out.add("files", std::move(files));
    auto png = desk.pasteboard_png();
    out.add("png_size", png ? JsonValue(static_cast<double>(png->size())) : JsonValue());
    if (png) {
      const Digest digest = sha256_digest(*png);
      out.add("png_sha256", hex_encode(digest.data(), digest.size()));
    } else {
      out.add("png_sha256", JsonValue());
    }
    reply_ok(json_line(out));
  }

  // The received-files folder, part files included: ok {"dir":...,"files":[{"name","size"}...]} by name.
  void cmd_received() {
    const std::filesystem::path dir = receive_dir();
    std::vector<std::pair<std::string, std::uintmax_t>> entries;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
      std::error_code size_ec;
      const auto size = entry.file_size(size_ec);
      entries.emplace_back(entry.path().filename().string(), size_ec ? 0 : size);
    }
    std::sort(entries.begin(), entries.end());
    JsonValue files = JsonValue::array();
    for (const auto& [name, size] : entries) {
      JsonValue item = JsonValue::object();
      item.add("name", name);
      item.add("size", static_cast<double>(size));
      files.push(std::move(item));
    }
    JsonValue out = JsonValue::object();
    out.add("dir", dir.string());
    out.add("files", std::move(files));
    reply_ok(json_line(out));
  }
  // -------------------------------------------------------------------------------

  void cmd_pair_pending() {
    std::lock_guard slot(host_.engine_mutex);
    if (!host_.engine) return reply_ok("null");
    std::shared_ptr<PendingPairRequest> pending;
    {
      std::lock_guard lock(host_.engine->shared->pending_pair_mutex);
      pending = host_.engine->shared->pending_pair;
    }
    if (!pending) return reply_ok("null");
    JsonValue out = JsonValue::object();
    out.add("name", pending->name);
    out.add("id", pending->id);
    out.add("addr", pending->addr);
    reply_ok(json_line(out));
  }

  void cmd_pair_answer(const std::vector<std::string>& w) {
    if (w.size() != 2 || (w[1] != "accept" && w[1] != "refuse")) return reply_err("usage: pair-answer accept|refuse");
    std::lock_guard slot(host_.engine_mutex);
    if (!host_.engine) return reply_ok("false");
    std::shared_ptr<PendingPairRequest> pending;
    {
      std::lock_guard lock(host_.engine->shared->pending_pair_mutex);
      pending = host_.engine->shared->pending_pair;
    }
    if (!pending) return reply_ok("false");
    pending->set_answer(w[1] == "accept");
    reply_ok("true");
  }

  bool pair_job_running() {
    return pair_job_.valid() && pair_job_.wait_for(0s) != std::future_status::ready;
  }

  using PairJobResult = Result<std::string>;

  // The blocking work of a pairing request, then the store and the restart.
  void launch_pair_job(std::function<Result<PairRequestOutcome>()> job, std::string host,
                       std::optional<std::string> peer_id) {
    pair_job_ = std::async(std::launch::async, [this, job = std::move(job), host = std::move(host),
                                                 peer_id = std::move(peer_id)]() -> PairJobResult {
      auto outcome = job();
      if (!outcome) return std::unexpected(outcome.error());
      return persist_requested_peer(host_.settings->mutex, host_.settings->settings, *outcome, host, peer_id,
                                    [this] { svc_restart_engine(host_); });
    });
    reply_ok("started");
  }

  void cmd_pair_ip(const std::string& typed) {
    if (pair_job_running()) return reply_err("busy");
    const std::string trimmed(trim_unicode_white_space(typed));
    const PairIdentity identity = local_pair_identity(host_.settings->mutex, host_.settings->settings);
    launch_pair_job([trimmed, identity] { return start_pairing_request_ip_job(trimmed, identity.name, identity.id); },
                    trimmed, std::nullopt);
  }

  void cmd_pair_peer(const std::vector<std::string>& w) {
    if (w.size() != 2) return reply_err("usage: pair-peer <id>");
    if (pair_job_running()) return reply_err("busy");
    auto peers = beacon_.peers();
    if (!peers) return reply_err("discovery is off");
    auto it = std::find_if(peers->begin(), peers->end(), [&w](const DiscoveredPeer& p) { return p.id == w[1]; });
    if (it == peers->end()) return reply_err("device no longer visible");
    const DiscoveredPeer peer = *it;
    const PairIdentity identity = local_pair_identity(host_.settings->mutex, host_.settings->settings);
    launch_pair_job(
        [peer, identity] { return start_pairing_request_job(peer.ip, peer.port, identity.name, identity.id); },
        peer.ip, peer.id);
  }

  void cmd_pair_result(const std::vector<std::string>& w) {
    if (w.size() != 2 || !number(w[1])) return reply_err("usage: pair-result <ms>");
    if (!pair_job_.valid()) return reply_err("none");
    if (pair_job_.wait_for(std::chrono::milliseconds(*number(w[1]))) != std::future_status::ready) {
      return reply_err("pending");
    }
    PairJobResult result = pair_job_.get();
    if (!result) return reply_err(result.error().text);
    reply_ok(one_line(*result));
  }

  JsonValue peers_json() {
    JsonValue out = JsonValue::array();
    auto peers = beacon_.peers();
    if (!peers) return out;
    for (const DiscoveredPeer& p : *peers) {
      JsonValue item = JsonValue::object();
      item.add("id", p.id);
      item.add("name", p.name);
      item.add("os", std::string(os_kind_text(p.os)));
      item.add("ip", p.ip);
      item.add("port", static_cast<double>(p.port));
      JsonValue res = JsonValue::array();
      res.push(static_cast<double>(p.res_w));
      res.push(static_cast<double>(p.res_h));
      item.add("resolution", std::move(res));
      out.push(std::move(item));
    }
    return out;
  }

  void cmd_engine(const std::vector<std::string>& w) {
    const std::string what = w.size() == 2 ? w[1] : "";
    if (what == "start") {
      {
        std::lock_guard slot(host_.engine_mutex);
        if (host_.engine && host_.engine->supervisor_running() && !host_.engine->shared->stopping()) {
          return reply_ok();
        }
      }
      stop_engine_in_slot(host_);
      svc_start_engine(host_);
    } else if (what == "stop") {
      stop_engine_in_slot(host_);
    } else if (what == "restart") {
      svc_restart_engine(host_);
    } else {
      return reply_err("usage: engine start|stop|restart");
    }
    reply_ok();
  }

  // The save_settings command's steps.
  void save_settings_text(const std::string& text) {
    auto parsed = json_parse(text);
    if (!parsed) return reply_err(parsed.error());
    Settings next = settings_from_json(*parsed);
    keep_paired_machines(copy_settings().machines, next);
    normalize_machines(next);
    if (auto saved = persist_settings(next); !saved) return reply_err(saved.error().text);
    {
      std::lock_guard lock(host_.settings->mutex);
      host_.settings->settings = next;
    }
    svc_restart_engine(host_);
    restart_beacon();
    reply_ok();
  }

  void cmd_save_settings(const std::string& text) { save_settings_text(text); }

  void cmd_set(const std::vector<std::string>& w, const std::string& line) {
    if (w.size() < 3) return reply_err("usage: set <section>.<key> <json>");
    const auto dot = w[1].find('.');
    if (dot == std::string::npos) return reply_err("usage: set <section>.<key> <json>");
    const std::string section = w[1].substr(0, dot);
    const std::string key = w[1].substr(dot + 1);
    if (section != "general" && section != "appearance" && section != "crossing" && section != "clipboard") {
      return reply_err("unknown section: " + section);
    }
    auto value = json_parse(rest_after(line, 2));
    if (!value) return reply_err(value.error());
    JsonValue all = settings_to_json(copy_settings());
    JsonValue::Object* top = all.if_object();
    for (auto& [name, member] : *top) {
      if (name != section) continue;
      JsonValue::Object* fields = member.if_object();
      if (fields == nullptr) break;
      bool found = false;
      for (auto& [field, field_value] : *fields) {
        if (field == key) {
          field_value = *value;
          found = true;
        }
      }
      if (!found) return reply_err("unknown key: " + w[1]);
    }
    save_settings_text(json_to_text(all));
  }

  void cmd_auth(const std::vector<std::string>& w) {
    if (w.size() != 3) return reply_err("usage: auth <host:port> <token>");
    auto conn = connect_peer(w[1], 5s);
    if (!conn) return reply_err(conn.error().text);
    auto verdict = authenticate_to_peer(*conn, w[2]);
    if (!verdict) return reply_err(verdict.error().text);
    reply_ok("accepted");
  }

  void cmd_pingpong_serve(const std::vector<std::string>& w) {
    if (w.size() != 2 || !number(w[1])) return reply_err("usage: pingpong-serve <port>");
    auto started = start_echo_server(static_cast<std::uint16_t>(*number(w[1])));
    if (!started) return reply_err(started.error().text);
    reply_ok();
  }

  void cmd_pingpong(const std::vector<std::string>& w) {
    if (w.size() != 4 || !number(w[2]) || !number(w[3])) return reply_err("usage: pingpong <host:port> <count> <bytes>");
    auto result = ping_pong(w[1], *number(w[2]), *number(w[3]));
    if (!result) return reply_err(result.error().text);
    reply_ok(*result);
  }

  // ---- screen viewing ----
  static std::string frame_json(std::uint32_t w, std::uint32_t h, std::optional<std::uint32_t> seq,
                                const std::vector<std::uint8_t>& rgba) {
    const Digest d = sha256_digest(std::span<const std::uint8_t>(rgba));
    std::string out = "{\"w\":" + std::to_string(w) + ",\"h\":" + std::to_string(h);
    if (seq) out += ",\"seq\":" + std::to_string(*seq);
    return out + ",\"digest\":\"" + hex_encode(d.data(), d.size()) + "\"}";
  }

  void cmd_screen(const std::vector<std::string>& w) {
    auto num = [&](std::size_t i) -> double {
      if (i >= w.size()) throw std::invalid_argument("missing number");
      return std::stod(w[i]);
    };
    // Saturating, as the page command converts: NaN and below 0 give 0.
    auto whole = [&](std::size_t i, double max) -> double {
      const double v = num(i);
      return !(v > 0) ? 0 : (v > max ? max : std::trunc(v));
    };
    if (w[0] == "screen-view" && w.size() == 2 && (w[1] == "on" || w[1] == "off")) {
      SCREEN_VIEWING.store(w[1] == "on");
      elog_append(std::string("screen viewing toggled: ") + (w[1] == "on" ? "true" : "false"));
      return reply_ok();
    }
    if (w[0] == "screen-input" && w.size() >= 2) {
      RemoteInputEntry e;
      if (w[1] == "m") {
        e = {RemoteInputKind::Move, 0, false, 0, num(2), num(3)};
      } else if (w[1] == "b") {
        e = {RemoteInputKind::Button, static_cast<std::uint8_t>(whole(2, 255)), num(3) != 0, 0, 0, 0};
      } else if (w[1] == "w") {
        e = {RemoteInputKind::Wheel, 0, false, 0, num(2), num(3)};
      } else if (w[1] == "k") {
        e = {RemoteInputKind::Key, static_cast<std::uint8_t>(whole(4, 255)), num(3) != 0,
             static_cast<std::uint32_t>(whole(2, 4294967295.0)), 0, 0};
      } else {
        return reply_err("usage: screen-input m|b|w|k <numbers>");
      }
      e.session = latest_frame_session();
      return push_remote_input(e) ? reply_ok() : reply_err("dropped");
    }
    if (w[0] == "screen-frame") {
      const auto frame = latest_frame_snapshot();
      if (!frame) return reply_ok("null");
      return reply_ok(frame_json(frame->w, frame->h, frame->seq, frame->rgba));
    }
    if (w[0] == "screen-frame-wait" && w.size() == 3) {
      const auto seq = static_cast<std::uint32_t>(whole(1, 4294967295.0));
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(static_cast<long long>(whole(2, 1e7)));
      for (;;) {
        bool seen = false;
        {
          // Only the seq is looked at while polling: the pixels are copied once.
          std::lock_guard lock(LATEST_SCREEN_FRAME.mutex);
          seen = LATEST_SCREEN_FRAME.frame && LATEST_SCREEN_FRAME.frame->seq == seq;
        }
        const auto frame = seen || std::chrono::steady_clock::now() >= deadline ? latest_frame_snapshot() : std::nullopt;
        if (frame && frame->seq == seq) return reply_ok(frame_json(frame->w, frame->h, frame->seq, frame->rgba));
        if (std::chrono::steady_clock::now() >= deadline) {
          return reply_err("timeout " + (frame ? frame_json(frame->w, frame->h, frame->seq, frame->rgba) : "null"));
        }
        std::this_thread::sleep_for(1ms);
      }
    }
    if (w[0] == "screen-local") {
      const auto frame = capture_screen_frame();
      if (!frame) return reply_ok("null");
      return reply_ok(frame_json(frame->w, frame->h, std::nullopt, frame->pixels));
    }
    reply_err("usage: screen-view on|off, screen-input ..., screen-frame, screen-local");
  }

  // ---- the account ----

  JsonValue code_request_json(const IncomingCodePairRequest& r) {
    JsonValue out = JsonValue::object();
    out.add("id", r.id);
    out.add("from_name", r.from_name);
    out.add("from_email", r.from_email);
    out.add("from_device_id", r.from_device_id);
    out.add("from_os", r.from_os);
    return out;
  }

  void cmd_account(const std::vector<std::string>& w) {
    const std::string& verb = w[0];
    if (verb == "account-sign-in" && w.size() == 4) {
      account_.location.api_base = w[1];
      ::setenv("BRINDLEWAVE_AUTH_API", w[1].c_str(), 1);
      auto reply = auth_login_job(w[2], w[3], account_.location);
      if (!reply) return reply_err(reply.error().text);
      const std::filesystem::path dir = account_.location.dir();
      auto secret = register_device(dir, w[1], current_local_device_info());
      if (!secret) return reply_err(secret.error().text);
      if (auto saved = save_pair_secret(dir, w[2], *secret); !saved) return reply_err(saved.error().text);
      return reply_ok(one_line(*reply));
    }
    if (verb == "account-code" && w.size() == 1) return reply_ok(one_line(get_my_pair_code_job(account_.location)));
    if (verb == "code-pair-poll" && w.size() == 2 && number(w[1])) {
      if (account_.poll.joinable()) return reply_err("already polling");
      CodePairPollOptions options;
      options.period = std::chrono::milliseconds(*number(w[1]));
      options.location = account_.location;
      account_.poll = std::thread([this, options] {
        code_pair_incoming_poll({account_.slot_mutex, account_.slot}, account_.stop, options);
      });
      return reply_ok();
    }
    if (verb == "code-pair-pending" && w.size() == 1) {
      std::lock_guard lock(account_.slot_mutex);
      return reply_ok(account_.slot ? json_line(code_request_json(*account_.slot)) : "null");
    }
    if (verb == "code-pair-answer" && w.size() == 2 && (w[1] == "accept" || w[1] == "refuse")) {
      std::optional<IncomingCodePairRequest> request;
      {
        std::lock_guard lock(account_.slot_mutex);
        request.swap(account_.slot);
      }
      if (!request) return reply_err("没有待答复的验证码连接请求");
      auto digest = answer_code_pair_request_job(request->id, w[1] == "accept", account_.location);
      if (!digest) return reply_err(digest.error().text);
      if (*digest) {
        auto stored = store_code_pair_grant(account_.location.dir(), host_.settings->mutex, host_.settings->settings,
                                            *request, **digest, [this] { svc_restart_engine(host_); });
        if (!stored) return reply_err(stored.error().text);
      }
      return reply_ok(R"({"status":"ok"})");
    }
    if (verb == "code-pair-start" && w.size() == 2) {
      if (account_.job.valid() && account_.job.wait_for(0s) != std::future_status::ready) return reply_err("busy");
      CodePairingOptions options;
      options.location = account_.location;
      account_.job = std::async(std::launch::async,
                                [code = w[1], options] { return start_code_pairing_job(code, options); });
      return reply_ok("started");
    }
    if (verb == "code-pair-result" && w.size() == 2 && number(w[1])) {
      if (!account_.job.valid()) return reply_err("none");
      if (account_.job.wait_for(std::chrono::milliseconds(*number(w[1]))) != std::future_status::ready) {
        return reply_err("pending");
      }
      auto outcome = account_.job.get();
      if (!outcome) return reply_err(outcome.error().text);
      JsonValue out = JsonValue::object();
      out.add("token", outcome->token);
      out.add("device_id", outcome->device_id);
      out.add("name", outcome->name);
      out.add("os", outcome->os);
      out.add("lan_ip", outcome->lan_ip);
      return reply_ok(json_line(out));
    }
    reply_err("usage: account-sign-in <url> <email> <password>, account-code, code-pair-poll <ms>, "
              "code-pair-pending, code-pair-answer accept|refuse, code-pair-start <code>, code-pair-result <ms>");
  }

  std::shared_ptr<AppState> state_;
  EngineHost& host_;
  BeaconSlot& beacon_;
  std::deque<std::string> journal_;
  std::future<PairJobResult> pair_job_;

  // Declared after the engine's members, so the poll and the job end first.
  struct Account {
    AccountLocation location;
    std::mutex slot_mutex;
    std::optional<IncomingCodePairRequest> slot;
    AccountStopFlag stop = std::make_shared<StopSignal>();
    std::thread poll;
    std::future<Result<CodePairingOutcome>> job;
    ~Account() {
      stop->request();
      if (poll.joinable()) poll.join();
    }
  } account_;
};

using OptionField = std::chrono::milliseconds EngineOptions::*;

const std::map<std::string, OptionField>& option_fields() {
  static const std::map<std::string, OptionField> fields = {
      {"bind_retry_interval", &EngineOptions::bind_retry_interval},
      {"bind_retry_for", &EngineOptions::bind_retry_for},
      {"accept_retry_pause", &EngineOptions::accept_retry_pause},
      {"first_frame_timeout", &EngineOptions::first_frame_timeout},
      {"session_read_timeout", &EngineOptions::session_read_timeout},
      {"pair_poll_interval", &EngineOptions::pair_poll_interval},
      {"pair_hello_timeout", &EngineOptions::pair_hello_timeout},
      {"wake_connect_timeout", &EngineOptions::wake_connect_timeout},
  };
  return fields;
}

using ControllerField = std::chrono::milliseconds ControllerOptions::*;

const std::map<std::string, ControllerField>& controller_fields() {
  static const std::map<std::string, ControllerField> fields = {
      {"connect_timeout", &ControllerOptions::connect_timeout},
      {"auth_verdict_wait", &ControllerOptions::auth_verdict_wait},
      {"probe_wait", &ControllerOptions::probe_wait},
      {"capture_wait", &ControllerOptions::capture_wait},
      {"ping_interval", &ControllerOptions::ping_interval},
      {"heartbeat_loss", &ControllerOptions::heartbeat_loss},
      {"wait_step", &ControllerOptions::wait_step},
      {"good_session", &ControllerOptions::good_session},
      {"heal_listen_for", &ControllerOptions::heal_listen_for},
      {"heal_recv_timeout", &ControllerOptions::heal_recv_timeout},
  };
  return fields;
}

// "a,b,c,d,e": the five back-off waits in milliseconds.
bool parse_backoff(const std::string& text, ControllerOptions& options) {
  std::size_t at = 0;
  for (std::size_t i = 0; i < options.backoff.size(); ++i) {
    const auto comma = text.find(',', at);
    const bool last = i + 1 == options.backoff.size();
    if (last != (comma == std::string::npos)) return false;
    const auto ms = number(text.substr(at, last ? std::string::npos : comma - at));
    if (!ms.has_value() || ms.value() < 0) return false;
    options.backoff[i] = std::chrono::milliseconds(ms.value());
    at = comma + 1;
  }
  return true;
}

std::optional<EngineOptions> parse_options(int argc, char** argv) {
  EngineOptions options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg != "--engine-option" || i + 1 >= argc) {
      std::fprintf(stderr, "bw_engine_host: unknown argument %s\n", arg.c_str());
      return std::nullopt;
    }
    const std::string spec = argv[++i];
    const auto eq = spec.find('=');
    if (spec.starts_with("controller.backoff=")) {
      if (!parse_backoff(spec.substr(eq + 1), options.controller)) {
        std::fprintf(stderr, "bw_engine_host: bad option %s\n", spec.c_str());
        return std::nullopt;
      }
      continue;
    }
    std::optional<long long> ms;
    if (eq != std::string::npos) ms = number(spec.substr(eq + 1));
    const std::string name = spec.substr(0, eq);
    if (!ms.has_value() || ms.value() < 0) {
      std::fprintf(stderr, "bw_engine_host: bad option %s\n", spec.c_str());
      return std::nullopt;
    }
    if (name == "pair_request_wait") {
      options.pair_request_wait = std::chrono::milliseconds(*ms);
      continue;
    }
    if (name.starts_with("controller.")) {
      auto field = controller_fields().find(name.substr(11));
      if (field == controller_fields().end()) {
        std::fprintf(stderr, "bw_engine_host: unknown controller option %s\n", name.c_str());
        return std::nullopt;
      }
      options.controller.*(field->second) = std::chrono::milliseconds(*ms);
      continue;
    }
    auto it = option_fields().find(name);
    if (it == option_fields().end()) {
      std::fprintf(stderr, "bw_engine_host: unknown engine option %s\n", name.c_str());
      return std::nullopt;
    }
    options.*(it->second) = std::chrono::milliseconds(*ms);
  }
  return options;
}

}  // namespace
}  // namespace bw

namespace bw {
namespace {

// The command loop, once setup has run: ends the shell's loop at its end.
void serve_commands(const AppHandle& app) {
  // Named so that per-thread figures (bench/e2e_latency.py) tell the host's
  // own work (feeding moves, reading the journal) from the engine's.
  pthread_setname_np(pthread_self(), "host-commands");
  // Never destroyed: the process ends with _Exit while engine threads may
  // still wind down.
  auto* host = new Host(app->state());
  std::printf("ready %d\n", static_cast<int>(::getpid()));
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!host->handle(line)) break;
  }
  host->shutdown();
  reply("ok bye");
  app->exit(0);
}

int run_host(const EngineOptions& engine) {
  use_main_display_size();
  ShellOptions options;
  options.engine = engine;
  auto context = app_context();
  if (!context) {
    std::fprintf(stderr, "bw_engine_host: %s\n", context.error().text.c_str());
    return 1;
  }
  ShellCallbacks callbacks;
  callbacks.setup = [options](const AppHandle& app) -> Status {
    if (auto ready = setup_app(app, options); !ready) return ready;
    try {
      std::thread([app] { serve_commands(app); }).detach();
    } catch (const std::system_error& e) {
      return fail(ErrorKind::Other, std::string("cannot start the command loop: ") + e.what());
    }
    return {};
  };
  auto ran = run_headless_shell(std::move(*context), std::move(callbacks));
  if (!ran) {
    std::fprintf(stderr, "bw_engine_host: %s\n", ran.error().text.c_str());
    return 1;
  }
  return *ran;
}

}  // namespace
}  // namespace bw

int main(int argc, char** argv) {
  auto options = bw::parse_options(argc, argv);
  if (!options) return 2;
  const int code = bw::run_host(*options);
  std::fflush(stdout);
  // Engine threads that are still winding down are detached: end the process
  // without running static destructors under them.
  std::_Exit(code);
}
