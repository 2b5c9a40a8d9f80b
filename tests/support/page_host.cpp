/*
 * Runs the application's page messages against a loopback HTTP server instead of a web view.
 * HostApp implements ShellApp with in-memory window records, a bounded event log and a main-thread
 * work queue. PageHost::start builds the HostApp, runs the setup callback, binds the listener, and
 * starts one acceptor and several handler threads. The acceptor queues sockets; a handler reads
 * one request, routes it and writes one answer marked Connection: close. Page calls are posted to
 * the queue that run_until_exit drains, and the handler waits for the reply. Pages follow events
 * by long-polling /__bw/events with a sequence cursor.
 */
#include "support/page_host.h"

#include <poll.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "foundation/engine_log.h"
#include "foundation/json.h"
#include "shell/page_messages.h"
#include "shell/page_routing.h"
#include "transport/socket.h"

namespace bw::test {

// The program's stand-in shell. Named rather than anonymous: PageHost::Impl,
// which has external linkage, holds one.
namespace page_host_app {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// ---- the ShellApp ---------------------------------------------------------------

struct WindowRecord {
  bool visible = false;
  bool minimized = false;
  bool focused = false;
  PixelPoint position;
  PixelSize size;
};

// Records window changes instead of drawing them. Every window shares HostApp's mutex, so get and
// set agree with windows_json. hide and minimize also clear focused.
class HostWindow final : public ShellWindow {
 public:
  HostWindow(std::shared_ptr<std::mutex> mutex, std::string label, WindowRecord record)
      : mutex_(std::move(mutex)), label_(std::move(label)), record_(record) {}

  std::string label() const override { return label_; }
  Status unminimize() override { return set([](WindowRecord& r) { r.minimized = false; }); }
  Status show() override { return set([](WindowRecord& r) { r.visible = true; }); }
  Status hide() override { return set([](WindowRecord& r) { r.visible = false; r.focused = false; }); }
  Status set_focus() override { return set([](WindowRecord& r) { r.focused = true; }); }
  Status set_position(PixelPoint position) override {
    return set([position](WindowRecord& r) { r.position = position; });
  }
  // This has no override mark; window_action calls it on the HostWindow directly.
  Status minimize() { return set([](WindowRecord& r) { r.minimized = true; r.focused = false; }); }
  Result<bool> is_minimized() override { return get().minimized; }
  Result<bool> is_visible() override { return get().visible; }
  // With no screen there is no monitor, so an empty optional is returned.
  Result<std::optional<MonitorArea>> current_monitor() override { return std::optional<MonitorArea>(); }
  Result<PixelSize> outer_size() override { return get().size; }

  // Returns a copy, so the caller has a consistent snapshot after the lock is released.
  WindowRecord get() const {
    std::lock_guard lock(*mutex_);
    return record_;
  }

 private:
  template <class F>
  Status set(F change) {
    std::lock_guard lock(*mutex_);
    change(record_);
    return {};
  }
  std::shared_ptr<std::mutex> mutex_;
  const std::string label_;
  WindowRecord record_;
};

// seq comes from next_seq_ in emit and rises by one per event from 0, so page cursors compare
// against it.
struct EventEntry {
  std::uint64_t seq = 0;
  std::string event;
  JsonValue payload;
};

class HostApp final : public ShellApp {
 public:
  // max_events is raised to at least 1, so the log always keeps the newest event. A window starts
  // focused only when it is also visible.
  HostApp(const AppContext& context, std::size_t max_events)
      : mutex_(std::make_shared<std::mutex>()), max_events_(std::max<std::size_t>(max_events, 1)) {
    for (const WindowDefinition& def : context.windows) {
      WindowRecord record;
      record.visible = def.visible;
      record.focused = def.visible && def.focused;
      record.size = {def.width, def.height};
      windows_[def.label] = std::make_shared<HostWindow>(mutex_, def.label, record);
    }
  }

  std::shared_ptr<ShellWindow> window(std::string_view label) override { return host_window(label); }
  // Returns nullptr for an unknown or removed label, and call and window_action treat that as a
  // closed window.
  std::shared_ptr<HostWindow> host_window(std::string_view label) {
    std::lock_guard lock(*mutex_);
    auto it = windows_.find(std::string(label));
    return it == windows_.end() ? nullptr : it->second;
  }
  void remove_window(const std::string& label) {
    std::lock_guard lock(*mutex_);
    windows_.erase(label);
  }
  // Copies the map under the lock and then reads each window through get, which takes the same
  // std::mutex. Calling get while still holding that non-recursive lock would deadlock.
  JsonValue windows_json() {
    std::map<std::string, std::shared_ptr<HostWindow>> copy;
    {
      std::lock_guard lock(*mutex_);
      copy = windows_;
    }
    JsonValue out = JsonValue::object();
    for (const auto& [label, window] : copy) {
      const WindowRecord r = window->get();
      JsonValue item = JsonValue::object();
      item.add("visible", r.visible);
      item.add("minimized", r.minimized);
      item.add("focused", r.focused);
      out.add(label, std::move(item));
    }
    return out;
  }

  Result<std::optional<MonitorArea>> primary_monitor() override { return std::optional<MonitorArea>(); }

  // Entries beyond max_events_ are dropped from the front, but seq keeps rising, so a slow poller
  // sees a gap rather than repeats. For example, with a limit of 2, events 0, 1 and 2 leave 1 and
  // 2 kept and next_seq_ at 3.
  void emit(std::string_view event, const JsonValue& payload) override {
    {
      std::lock_guard lock(events_mutex_);
      events_.push_back({next_seq_++, std::string(event), payload});
      while (events_.size() > max_events_) events_.pop_front();
    }
    events_wake_.notify_all();
  }

  // The cursor of "now".
  std::uint64_t events_next() {
    std::lock_guard lock(events_mutex_);
    return next_seq_;
  }

  // Waits until an event with a seq of at least `after` exists, `until`
  // passes, or `give_up()` (asked every slice) says the asker has gone.
  // The events kept from `after` on, and the next cursor.
  std::pair<std::vector<EventEntry>, std::uint64_t> events_after(std::uint64_t after, Clock::time_point until,
                                                                 const std::function<bool()>& give_up) {
    std::unique_lock lock(events_mutex_);
    // Waits in slices of at most 200 ms. The lock is released while give_up runs, so emit is not
    // blocked by the socket check. A timeout still returns whatever is kept, possibly nothing. For
    // example, with after=3 and kept seqs 1 to 4, the result is 3 and 4 with next 5. An `after`
    // older than the oldest entry returns everything kept.
    while (next_seq_ <= after && !stopping_) {
      const auto now = Clock::now();
      if (now >= until) break;
      events_wake_.wait_for(lock, std::min<Clock::duration>(until - now, 200ms));
      if (next_seq_ > after) break;
      lock.unlock();
      const bool gone = give_up();
      lock.lock();
      if (gone) break;
    }
    std::vector<EventEntry> out;
    for (const EventEntry& e : events_) {
      if (e.seq >= after) out.push_back(e);
    }
    return {std::move(out), next_seq_};
  }

  // Makes current and later events_after calls return promptly. The destructor calls it so
  // handlers blocked in long polls can be joined.
  void stop_waiters() {
    {
      std::lock_guard lock(events_mutex_);
      stopping_ = true;
    }
    events_wake_.notify_all();
  }

  Status build_tray(TraySpec spec) override {
    std::lock_guard lock(*mutex_);
    tray_ = std::move(spec);
    return {};
  }
  bool tray_available() override { return true; }

  // Only the first exit code is kept; later calls do not replace it.
  void exit(int code) override {
    {
      std::lock_guard lock(loop_mutex_);
      if (!exit_code_) exit_code_ = code;
    }
    loop_wake_.notify_all();
  }

  TaskRuntime& tasks() override { return runtime_; }

  bool exiting() {
    std::lock_guard lock(loop_mutex_);
    return exit_code_.has_value();
  }

  // Queues work for the main thread; false once exit was asked for.
  bool post(std::function<void()> work) {
    {
      std::lock_guard lock(loop_mutex_);
      if (exit_code_) return false;
      loop_queue_.push_back(std::move(work));
    }
    loop_wake_.notify_all();
    return true;
  }

  // Runs queued work one item at a time on the calling thread. Once exit is asked for, work still
  // queued is cleared unrun. An exception is logged and the loop goes on.
  int run_until_exit() {
    for (;;) {
      std::function<void()> work;
      {
        std::unique_lock lock(loop_mutex_);
        loop_wake_.wait(lock, [this] { return exit_code_.has_value() || !loop_queue_.empty(); });
        if (exit_code_) {
          loop_queue_.clear();
          return *exit_code_;
        }
        work = std::move(loop_queue_.front());
        loop_queue_.pop_front();
      }
      try {
        work();
      } catch (const std::exception& e) {
        elog_append(std::string("page host: main-thread work failed: ") + e.what());
      } catch (...) {
        elog_append("page host: main-thread work failed with an unknown exception");
      }
    }
  }

 private:
  std::shared_ptr<std::mutex> mutex_;  // windows and tray
  std::map<std::string, std::shared_ptr<HostWindow>> windows_;
  std::optional<TraySpec> tray_;

  std::mutex events_mutex_;
  std::condition_variable events_wake_;
  std::deque<EventEntry> events_;
  std::uint64_t next_seq_ = 0;
  const std::size_t max_events_;
  bool stopping_ = false;

  std::mutex loop_mutex_;
  std::condition_variable loop_wake_;
  std::deque<std::function<void()>> loop_queue_;
  // Set means exit has been asked for; post refuses new work from then on.
  std::optional<int> exit_code_;

  ThreadTaskRuntime runtime_;
};

}  // namespace page_host_app

using page_host_app::EventEntry;
using page_host_app::HostApp;
using page_host_app::HostWindow;

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// ---- HTTP -----------------------------------------------------------------------

struct Answer {
  int status = 200;
  std::string content_type = "application/json";
  std::string body;
};

// Any status not listed gets the generic phrase "Error".
const char* reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 413: return "Payload Too Large";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 505: return "HTTP Version Not Supported";
    default: return "Error";
  }
}

Answer text_answer(int status, std::string text) { return {status, "text/plain; charset=utf-8", std::move(text)}; }
Answer json_answer(const JsonValue& value) { return {200, "application/json", json_to_text(value)}; }

// The text is already JSON and is sent as given, while json_answer serializes a value.
Answer json_reply(std::string text) { return {200, "application/json", std::move(text)}; }

// The lookup key is the extension with its dot; an unknown or missing extension gives
// application/octet-stream.
std::string content_type_of(const std::filesystem::path& file) {
  static const std::map<std::string, std::string> types = {
      {".html", "text/html; charset=utf-8"}, {".js", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},   {".svg", "image/svg+xml"},
      {".png", "image/png"},                 {".json", "application/json"},
      {".ico", "image/x-icon"},
  };
  auto it = types.find(file.extension().string());
  return it == types.end() ? "application/octet-stream" : it->second;
}

// A page path's segments: letters, digits, '.', '-', '_', none empty or
// beginning with '.', so nothing outside the folder (or hidden in it) is named.
std::optional<std::filesystem::path> relative_page_path(std::string_view decoded) {
  // Walks the segments between slashes. An empty segment, from "//" or a trailing slash, is
  // refused. For example, "/css/a.css" becomes css/a.css and "/../x" is refused at "..". A bare
  // "/" is refused too, and route maps it to /shell.html before calling here.
  if (decoded.empty() || decoded.front() != '/') return std::nullopt;
  std::filesystem::path out;
  std::size_t at = 1;
  while (at <= decoded.size()) {
    std::size_t slash = decoded.find('/', at);
    if (slash == std::string_view::npos) slash = decoded.size();
    const std::string_view segment = decoded.substr(at, slash - at);
    if (segment.empty() || segment.front() == '.') return std::nullopt;
    for (char c : segment) {
      const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                      c == '-' || c == '_';
      if (!ok) return std::nullopt;
    }
    out /= std::string(segment);
    at = slash + 1;
  }
  return out;
}

// Checks the file type and size before reading, so directories and files over `cap` are refused
// without reading them. The text is cut to gcount, so a file that shrank meanwhile yields only
// what was read. page turns every failure into 404.
Result<std::string> read_capped(const std::filesystem::path& path, std::size_t cap) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return fail(ErrorKind::Other, "not found");
  const auto size = std::filesystem::file_size(path, ec);
  if (ec || size > cap) return fail(ErrorKind::InvalidData, "file too large");
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(ErrorKind::Other, "cannot open");
  std::string text(static_cast<std::size_t>(size), '\0');
  in.read(text.data(), static_cast<std::streamsize>(size));
  text.resize(static_cast<std::size_t>(in.gcount()));
  return text;
}

// The script tag goes right after the opening <head ...> tag, so it is the
// first element of the head and runs before every page script.
std::string inject_page_api(std::string html, std::string_view label) {
  // The label goes in unescaped; the only caller passes "main" or "float". The match runs on a
  // lowercased copy of the same length, so its indexes fit html. "<head" must be followed by '>'
  // or whitespace, so "<header" is skipped. For example, "<HEAD lang=x>" gets the tag right after
  // its '>'. With no head tag, the tag is put in front.
  const std::string tag = "<script src=\"/__bw/page_api.js\" data-window=\"" + std::string(label) + "\"></script>";
  std::string lowered(html.size(), '\0');
  std::transform(html.begin(), html.end(), lowered.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  std::size_t at = 0;
  while ((at = lowered.find("<head", at)) != std::string::npos) {
    const char after = at + 5 < lowered.size() ? lowered[at + 5] : '\0';
    if (after == '>' || after == ' ' || after == '\t' || after == '\n' || after == '\r') {
      const std::size_t close = lowered.find('>', at);
      if (close == std::string::npos) break;
      html.insert(close + 1, tag);
      return html;
    }
    at += 5;
  }
  return tag + html;
}

// These are the only labels a message may name as "self".
bool is_window_label(std::string_view label) { return label == "main" || label == "float"; }

}  // namespace

// ---- the host -----------------------------------------------------------------------

struct PageHost::Impl {
  PageHostOptions options;
  AppContext context;
  ShellCallbacks callbacks;
  std::shared_ptr<HostApp> app;
  Socket listener;
  std::uint16_t port = 0;

  std::mutex queue_mutex;
  std::condition_variable queue_wake;
  std::deque<Socket> queue;
  bool stopping = false;

  std::thread acceptor;
  std::vector<std::thread> handlers;

  void accept_loop();
  void handler_loop();
  void serve(Socket socket);
  std::optional<HttpRequest> read_request(const Socket& socket, Answer& refusal);
  void write_answer(const Socket& socket, const Answer& answer);
  Answer route(const HttpRequest& request, const Socket& socket);
  Answer events(const HttpRequest& request, const Socket& socket);
  std::optional<std::string> foreign(const HttpRequest& request) const;
  Answer call(const HttpRequest& request);
  std::string route_on_main(std::string caller, std::string text);
  Status window_action(const std::string& target, std::string_view action);
  Answer page(const std::string& decoded_path);
};

// poll times out every 200 ms so stopping is checked again and the destructor can join this
// thread. After a failed accept it sleeps briefly rather than spin. Once max_queued sockets wait,
// a new one is dropped.
void PageHost::Impl::accept_loop() {
  for (;;) {
    {
      std::lock_guard lock(queue_mutex);
      if (stopping) return;
    }
    pollfd p{listener.fd(), POLLIN, 0};
    if (::poll(&p, 1, 200) <= 0) continue;
    auto accepted = accept_connection(listener);
    if (!accepted) {
      std::this_thread::sleep_for(50ms);
      continue;
    }
    {
      std::lock_guard lock(queue_mutex);
      if (queue.size() >= options.max_queued) continue;  // closed at once
      queue.push_back(std::move(accepted->first));
    }
    queue_wake.notify_one();
  }
}

// Each handler serves one socket at a time. When stopping is set, sockets still queued are never
// served. Exceptions are logged so the thread keeps serving.
void PageHost::Impl::handler_loop() {
  for (;;) {
    Socket socket;
    {
      std::unique_lock lock(queue_mutex);
      queue_wake.wait(lock, [this] { return stopping || !queue.empty(); });
      if (stopping) return;
      socket = std::move(queue.front());
      queue.pop_front();
    }
    try {
      serve(std::move(socket));
    } catch (const std::exception& e) {
      elog_append(std::string("page host: a request failed: ") + e.what());
    } catch (...) {
      elog_append("page host: a request failed with an unknown exception");
    }
  }
}

// One deadline covers the whole request. Each read's timeout is set to the time left, so a sender
// that trickles bytes cannot stretch past request_deadline. `room` shrinks as the buffer fills, so
// the buffer never passes cap. The parse result is an error, no request yet, or a request. refusal
// stays at status 0 (nothing sent) when the peer closes or a read fails for any reason other than
// a timeout.
std::optional<HttpRequest> PageHost::Impl::read_request(const Socket& socket, Answer& refusal) {
  const auto deadline = Clock::now() + options.request_deadline;
  const std::size_t cap = options.limits.max_head + options.limits.max_body;
  std::string buffer;
  std::vector<std::uint8_t> chunk(16 * 1024);
  for (;;) {
    const auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) {
      refusal = text_answer(408, "request not complete in time");
      return std::nullopt;
    }
    // The 1 ms floor keeps a sub-millisecond remainder from becoming a zero timeout.
    if (!socket.set_read_timeout(std::max<Clock::duration>(left, 1ms))) return std::nullopt;
    const std::size_t room = std::min(chunk.size(), cap - buffer.size());
    auto n = socket.read_some(std::span<std::uint8_t>(chunk.data(), room));
    if (!n) {
      if (n.error().kind == ErrorKind::WouldBlock || n.error().kind == ErrorKind::TimedOut) {
        refusal = text_answer(408, "request not complete in time");
      }
      return std::nullopt;
    }
    if (*n == 0) return std::nullopt;  // closed before a whole request
    buffer.append(reinterpret_cast<const char*>(chunk.data()), *n);
    auto parsed = parse_http_request(buffer, options.limits);
    if (!parsed) {
      refusal = text_answer(parsed.error().status, parsed.error().text);
      return std::nullopt;
    }
    if (*parsed) return std::move(**parsed);
    if (buffer.size() >= cap) {
      refusal = text_answer(413, "request too large");
      return std::nullopt;
    }
  }
}

// Writes in 64 KiB pieces, each with a timeout equal to the time left before response_deadline. On
// a deadline or write failure it stops silently, since the answer is the last thing sent on the
// connection.
void PageHost::Impl::write_answer(const Socket& socket, const Answer& answer) {
  std::string out = "HTTP/1.1 " + std::to_string(answer.status) + " " + reason(answer.status) + "\r\n";
  out += "Content-Type: " + answer.content_type + "\r\n";
  out += "Content-Length: " + std::to_string(answer.body.size()) + "\r\n";
  // Every answer carries the pages' policy, as the application serves them.
  out += "Content-Security-Policy: " + std::string(PAGE_CONTENT_SECURITY_POLICY) + "\r\n";
  out += "Cache-Control: no-store\r\nConnection: close\r\n\r\n";
  out += answer.body;
  const auto deadline = Clock::now() + options.response_deadline;
  std::size_t at = 0;
  while (at < out.size()) {
    const auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) return;
    if (!socket.set_write_timeout(std::max<Clock::duration>(left, 1ms))) return;
    const std::size_t n = std::min<std::size_t>(64 * 1024, out.size() - at);
    if (!socket.write_all(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(out.data() + at), n))) {
      return;
    }
    at += n;
  }
}

// Status 0 means "send nothing"; read_request changes it only when a refusal is due.
void PageHost::Impl::serve(Socket socket) {
  Answer refusal{0, {}, {}};
  std::optional<HttpRequest> request = read_request(socket, refusal);
  if (!request) {
    if (refusal.status != 0) write_answer(socket, refusal);
    return;
  }
  write_answer(socket, route(*request, socket));
}

// Host and Origin are checked first, for every path. Then the path is decoded, the two POST
// endpoints are matched, and every other path is GET only. /__bw/desk exists only when
// options.desk is set; otherwise a POST there gets 405.
Answer PageHost::Impl::route(const HttpRequest& request, const Socket& socket) {
  if (auto refused = foreign(request)) return text_answer(403, *refused);
  const std::optional<std::string> path = decode_path(request.path);
  if (!path) return text_answer(400, "malformed path");
  if (*path == "/__bw/call") {
    if (request.method != "POST") return text_answer(405, "POST only");
    return call(request);
  }
  if (*path == "/__bw/desk" && options.desk) {
    if (request.method != "POST") return text_answer(405, "POST only");
    auto reply = options.desk(request.body);
    return json_reply(reply ? page_reply_value(JsonValue(*reply)) : page_reply_error(reply.error()));
  }
  if (request.method != "GET") return text_answer(405, "GET only");
  if (*path == "/__bw/events") return events(request, socket);
  if (*path == "/__bw/windows") return json_answer(app->windows_json());
  if (*path == "/__bw/page_api.js") {
    auto script = read_capped(options.page_api_script, options.max_file_bytes);
    if (!script) return text_answer(500, "the page API script cannot be read");
    return {200, "text/javascript; charset=utf-8", std::move(*script)};
  }
  return page(*path == "/" ? std::string("/shell.html") : *path);
}

Answer PageHost::Impl::page(const std::string& decoded_path) {
  const std::optional<std::filesystem::path> relative = relative_page_path(decoded_path);
  if (!relative) return text_answer(404, "not found");
  const std::filesystem::path file = options.web_dir / *relative;
  auto body = read_capped(file, options.max_file_bytes);
  if (!body) return text_answer(404, "not found");
  Answer answer{200, content_type_of(file), std::move(*body)};
  // The page API goes into every .html page; float.html is labelled "float" and every other page
  // "main".
  if (file.extension() == ".html") {
    answer.body = inject_page_api(std::move(answer.body), relative->filename() == "float.html" ? "float" : "main");
  }
  return answer;
}

Answer PageHost::Impl::events(const HttpRequest& request, const Socket& socket) {
  const std::optional<std::string> after_text = query_value(request.query, "after");
  JsonValue out = JsonValue::object();
  // With no cursor the answer comes at once with the current cursor, so a page starts from "now"
  // without old events. A cursor that is not a number gets 400.
  if (!after_text || after_text->empty()) {
    out.add("events", JsonValue::array());
    out.add("next", static_cast<double>(app->events_next()));
    return json_answer(out);
  }
  const std::optional<std::uint64_t> after = parse_count(*after_text);
  if (!after) return text_answer(400, "after must be a whole number");
  // The browser sends nothing more on this connection; readable means it
  // has closed it (the page went away), so the wait ends.
  const int fd = socket.fd();
  auto gone = [fd] {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
  };
  auto [list, next] = app->events_after(*after, Clock::now() + options.long_poll_wait, gone);
  JsonValue items = JsonValue::array();
  for (EventEntry& e : list) {
    JsonValue item = JsonValue::object();
    item.add("seq", static_cast<double>(e.seq));
    item.add("event", std::move(e.event));
    item.add("payload", std::move(e.payload));
    items.push(std::move(item));
  }
  out.add("events", std::move(items));
  out.add("next", static_cast<double>(next));
  return json_answer(out);
}

// Requests come from the host's own pages, or from programs that name no
// origin (the tests' own calls). A page of another origin is refused (a
// browser names it in Origin), and so is a request for another host name
// (a name of somebody else's that resolves to 127.0.0.1: DNS rebinding).
std::optional<std::string> PageHost::Impl::foreign(const HttpRequest& request) const {
  const std::string suffix = ":" + std::to_string(port);
  // The port may go unsaid in Host (tools leave it out); an origin names it.
  const auto own_host = [&suffix](std::string_view host, bool port_said) {
    if (host.ends_with(suffix)) {
      host.remove_suffix(suffix.size());
    } else if (port_said) {
      return false;
    }
    return host == "127.0.0.1" || host == "localhost";
  };
  if (auto host = request.header("host"); host && !own_host(*host, false)) return "not a host name of this page host";
  if (auto origin = request.header("origin")) {
    const std::string_view text = *origin;
    if (!text.starts_with("http://") || !own_host(text.substr(7), true)) {
      return "requests from other origins are refused";
    }
  }
  return std::nullopt;
}

// The same messages, checks and answers as the web view's handler inside the
// application (shell/page_routing.h), routed on the main thread as there;
// only the calling window comes from the message's "self" here, where the
// web view knows it by itself.
Answer PageHost::Impl::call(const HttpRequest& request) {
  // Failures here still answer with HTTP status 200; the error travels inside the JSON reply, as
  // the page expects.
  auto body = json_parse(request.body);
  const JsonValue* self = body ? json_get(*body, "self") : nullptr;
  if (self == nullptr || !self->is_string() || !is_window_label(*self->if_string())) {
    return json_reply(page_reply_error("the message names no window of this host"));
  }
  // A closed window's page is gone with it.
  if (!app->host_window(*self->if_string())) return json_reply(page_reply_error("the calling window is closed"));
  return json_reply(route_on_main(*self->if_string(), request.body));
}

// The slot is shared because the posted work may run after this function has given up and
// returned; answer keeps it alive and takes only the first reply. The route carries the app, the
// command callback, the version and window_action bound to this Impl.
std::string PageHost::Impl::route_on_main(std::string caller, std::string text) {
  struct Slot {
    std::mutex mutex;
    std::condition_variable done;
    std::optional<std::string> reply;
  };
  auto slot = std::make_shared<Slot>();
  auto answer = [slot](std::string reply) {
    {
      std::lock_guard lock(slot->mutex);
      if (slot->reply) return;  // answered once only
      slot->reply = std::move(reply);
    }
    slot->done.notify_all();
  };
  PageRoute route;
  route.app = app;
  route.command = callbacks.command;
  route.version = context.version;
  route.window_action = [this](const std::string& target, std::string_view action) {
    return window_action(target, action);
  };
  const bool posted = app->post([route = std::move(route), caller = std::move(caller), text = std::move(text),
                                 answer] { route_page_message(route, caller, text, answer); });
  if (!posted) return page_reply_error("the application is ending");

  // Work still queued when the loop ends is dropped unanswered: the wait
  // looks at the loop now and then.
  const auto until = Clock::now() + options.reply_wait;
  std::unique_lock lock(slot->mutex);
  // Waits in 200 ms slices and checks exiting between them. run_until_exit clears unrun work on
  // exit, and without this check the wait would last the whole reply_wait.
  while (!slot->reply) {
    if (Clock::now() >= until) return page_reply_error("the call gave no reply in time");
    if (slot->done.wait_for(lock, 200ms, [&slot] { return slot->reply.has_value(); })) break;
    lock.unlock();
    const bool ending = app->exiting();
    lock.lock();
    if (ending && !slot->reply) return page_reply_error("the application is ending");
  }
  return *slot->reply;
}

// Main thread only, as the shell contract has it for window-event handlers.
Status PageHost::Impl::window_action(const std::string& target, std::string_view action) {
  // Any action not matched below, "start_dragging" included, succeeds and changes nothing.
  std::shared_ptr<HostWindow> window = app->host_window(target);
  if (!window) return fail(ErrorKind::Other, "no window " + target);
  if (action == "minimize") return window->minimize();
  if (action == "unminimize") return window->unminimize();
  if (action == "show") return window->show();
  if (action == "set_focus") return window->set_focus();
  if (action == "close") {
    // As the window's close button: the window-event handler may keep it
    // open; the main window closed ends the application.
    WindowEvent event;
    event.kind = WindowEvent::Kind::CloseRequested;
    if (callbacks.window_event) callbacks.window_event(app, *window, event);
    if (!event.prevent_close) {
      app->remove_window(target);
      // exit(0) makes run_until_exit return 0 and post refuse all further work.
      if (target == "main") app->exit(0);
    }
  }
  // "start_dragging": nothing to drag without a screen; the page only needs the answer.
  return {};
}

PageHost::PageHost(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// handler_threads is raised to at least 1, so queued sockets are always served. setup runs before
// the listener is bound, so a setup failure leaves no socket or thread. The port is read back from
// the bound socket because options.port may be 0, and foreign() compares against the real port. If
// a thread cannot start, returning destroys `host`, whose destructor stops and joins any thread
// already started.
Result<std::unique_ptr<PageHost>> PageHost::start(PageHostOptions options, const AppContext& context,
                                                  ShellCallbacks callbacks) {
  auto impl = std::make_unique<Impl>();
  impl->options = std::move(options);
  impl->options.handler_threads = std::max<std::size_t>(impl->options.handler_threads, 1);
  impl->context = context;
  impl->callbacks = std::move(callbacks);
  impl->app = std::make_shared<HostApp>(context, impl->options.max_events);
  if (impl->callbacks.setup) {
    if (auto ready = impl->callbacks.setup(impl->app); !ready) return std::unexpected(ready.error());
  }
  auto listener = listen_tcp(SocketAddress::loopback_v4(impl->options.port));
  if (!listener) return std::unexpected(listener.error());
  auto local = listener->local_address();
  if (!local) return std::unexpected(local.error());
  impl->listener = std::move(*listener);
  impl->port = local->port();
  std::unique_ptr<PageHost> host(new PageHost(std::move(impl)));
  Impl* self = host->impl_.get();
  try {
    self->acceptor = std::thread([self] { self->accept_loop(); });
    for (std::size_t i = 0; i < self->options.handler_threads; ++i) {
      self->handlers.emplace_back([self] { self->handler_loop(); });
    }
  } catch (const std::system_error& e) {
    return fail(ErrorKind::Other, std::string("cannot start the page host's threads: ") + e.what());
  }
  return host;
}

// Handlers blocked in a long poll are released by stop_waiters; those waiting for new sockets are
// released by stopping and queue_wake. Both must happen before the joins, or the joins would
// block.
PageHost::~PageHost() {
  {
    std::lock_guard lock(impl_->queue_mutex);
    impl_->stopping = true;
  }
  impl_->queue_wake.notify_all();
  impl_->app->stop_waiters();
  if (impl_->acceptor.joinable()) impl_->acceptor.join();
  for (std::thread& t : impl_->handlers) {
    if (t.joinable()) t.join();
  }
}

std::uint16_t PageHost::port() const { return impl_->port; }
AppHandle PageHost::app() const { return impl_->app; }
// Page calls are answered only while some thread is inside this call, and that thread acts as the
// main thread.
int PageHost::run_until_exit() { return impl_->app->run_until_exit(); }

}  // namespace bw::test
