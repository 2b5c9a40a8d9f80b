// The test page host (tests/support/page_host.h): its request parser, and
// the page API's HTTP transport end to end over a socket, with a scripted
// command handler standing in for the dispatcher.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "foundation/file_io.h"
#include "foundation/json.h"
#include "shell/page_routing.h"
#include "support/page_host.h"
#include "support/page_host_request.h"
#include "support/temp_dir.h"
#include "transport/socket.h"

namespace bw::test {
namespace {

using namespace std::chrono_literals;

// The parser has three outcomes: an error, a success holding no request yet (more bytes are
// needed), or a parsed request. The checks read r && *r as complete and r && !*r as incomplete.
TEST(PageHostRequest, AcceptsWholeRequestsAndWaitsForTheRest) {
  // Header names are matched without case, so CONTENT-length is found by header("content-length");
  // the query is split off the path at "?".
  const std::string post = "POST /__bw/call?x=1 HTTP/1.1\r\nHost: a\r\nCONTENT-length: 5\r\n\r\nhello";
  auto r = parse_http_request(post);
  ASSERT_TRUE(r && *r);
  EXPECT_EQ((*r)->method, "POST");
  EXPECT_EQ((*r)->path, "/__bw/call");
  EXPECT_EQ((*r)->query, "x=1");
  EXPECT_EQ((*r)->header("content-length"), "5");
  EXPECT_EQ((*r)->body, "hello");
  // Every shorter prefix needs more bytes; bytes after the body are left alone.
  for (std::size_t n = 0; n < post.size(); ++n) {
    auto part = parse_http_request(post.substr(0, n));
    ASSERT_TRUE(part && !*part) << n;
  }
  // The bytes after the 5-byte body, here a second request, must not be taken into the body.
  auto more = parse_http_request(post + "GET / HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(more && *more);
  EXPECT_EQ((*more)->body, "hello");
}

TEST(PageHostRequest, RefusesWhatItDoesNotSpeak) {
  // Small limits let short inputs reach the edges: a head may be at most 64 bytes and a body at
  // most 8.
  HttpLimits limits;
  limits.max_head = 64;
  limits.max_body = 8;
  const struct {
    std::string bytes;
    int status;
  } cases[] = {
      {"GET /x HTTP/1.1\r\nX: " + std::string(60, 'a') + "\r\n\r\n", 431},
      {"GET /x HTTP/1.1\r\nX: " + std::string(60, 'a'), 431},  // a head that never ends
      {"POST /x HTTP/1.1\r\nContent-Length: 9\r\n\r\n", 413},
      {"POST /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", 501},
      {"POST /x HTTP/1.1\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\n", 400},
      {"POST /x HTTP/1.1\r\nContent-Length: -1\r\n\r\n", 400},
      {"POST /x HTTP/1.1\r\nContent-Length: 99999999999999999999\r\n\r\n", 400},
      {"GET /x HTTP/2.0\r\n\r\n", 505},
      {"GET http://a/x HTTP/1.1\r\n\r\n", 400},
      {"GET /x\x01 HTTP/1.1\r\n\r\n", 400},
      {"get /x HTTP/1.1\r\n\r\n", 400},
      {"GET  /x HTTP/1.1\r\n\r\n", 400},
      {"GET /x HTTP/1.1\r\nX: a\r\n folded\r\n\r\n", 400},
      {"GET /x HTTP/1.1\r\nBad Name: a\r\n\r\n", 400},
      {"GET /x HTTP/1.1\r\nX: a\x7f\r\n\r\n", 400},
  };
  // Each input fails with its listed status. A head over the limit gives 431, even one that never
  // ends. A declared body above 8 gives 413, chunked transfer gives 501, and a version other than
  // 1.1 gives 505. Everything else is 400: repeated, negative or overflowing lengths, absolute
  // targets, control bytes, a lowercase method, a doubled space, folded lines, bad header names
  // and DEL in a value.
  for (const auto& c : cases) {
    auto r = parse_http_request(c.bytes, limits);
    ASSERT_FALSE(r) << c.bytes;
    EXPECT_EQ(r.error().status, c.status) << c.bytes;
  }
}

TEST(PageHostRequest, PathsDecodeWithoutNewSegments) {
  // Percent escapes decode. An escaped slash or backslash, an escaped NUL or a malformed escape
  // gives nullopt, so decoding can never create a new path segment. Escaped dots do decode; the
  // file lookup refuses them later.
  EXPECT_EQ(decode_path("/a%20b/c%41"), "/a b/cA");
  EXPECT_EQ(decode_path("/%2e%2e/x"), "/../x");  // a segment the file lookup refuses
  for (const char* bad : {"/a%2fb", "/a%5Cb", "/a%00", "/a%4", "/a%zz"}) EXPECT_EQ(decode_path(bad), std::nullopt) << bad;
  // query_value tells a key with no value ("") apart from a missing key (nullopt). parse_count
  // refuses 2^64 and trailing non-digits.
  EXPECT_EQ(query_value("a=1&after=12", "after"), "12");
  EXPECT_EQ(query_value("after", "after"), "");
  EXPECT_EQ(query_value("a=1", "after"), std::nullopt);
  EXPECT_EQ(parse_count("18446744073709551616"), std::nullopt);
  EXPECT_EQ(parse_count("12x"), std::nullopt);
}

// A status of 0 means no well-formed HTTP/1.1 answer was read.
struct HttpAnswer {
  int status = 0;
  std::string head;
  std::string body;
};

// One request on its own connection; the answer read until the host closes.
HttpAnswer http(std::uint16_t port, const std::string& raw, std::chrono::milliseconds wait = 10s) {
  // A failed connect returns the empty answer with status 0.
  auto socket = connect_with_timeout(SocketAddress::loopback_v4(port), 5s);
  if (!socket) return {};
  (void)socket->set_read_timeout(wait);
  (void)socket->write_all(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(raw.data()), raw.size()));
  std::string got;
  std::uint8_t buffer[4096];
  // Reads until the host closes the connection (a read of 0 bytes) or the read timeout ends a read
  // with an error.
  for (;;) {
    auto n = socket->read_some(buffer);
    if (!n || *n == 0) break;
    got.append(reinterpret_cast<const char*>(buffer), *n);
  }
  HttpAnswer answer;
  // The status is the three characters after "HTTP/1.1 ", so "HTTP/1.1 404 Not Found" gives 404.
  // The head runs up to the blank line, and the body is everything after it.
  if (got.size() < 12 || !got.starts_with("HTTP/1.1 ")) return answer;
  answer.status = std::stoi(got.substr(9, 3));
  const auto body = got.find("\r\n\r\n");
  answer.head = got.substr(0, body);
  if (body != std::string::npos) answer.body = got.substr(body + 4);
  return answer;
}

HttpAnswer get(std::uint16_t port, const std::string& path) {
  return http(port, "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
}

// A call is expected to answer 200 even when it fails, because failures travel inside the JSON as
// ok false. A body that does not parse becomes an empty JsonValue.
JsonValue post_call(std::uint16_t port, const std::string& message) {
  const HttpAnswer a = http(port, "POST /__bw/call HTTP/1.1\r\nContent-Length: " + std::to_string(message.size()) +
                                      "\r\n\r\n" + message);
  EXPECT_EQ(a.status, 200);
  auto parsed = json_parse(a.body);
  return parsed ? *parsed : JsonValue();
}

// JSON values compare as their text, so a failure shows them.
std::string js(const JsonValue& v) { return json_to_text(v); }
// Re-serialising the expected text puts both sides in one form, so spacing inside the literals
// does not matter. Text that does not parse becomes a marker that matches nothing.
std::string jt(std::string_view text) {
  auto parsed = json_parse(text);
  return parsed ? json_to_text(*parsed) : "<not JSON>";
}

std::string text_of(const JsonValue& v, std::string_view key) {
  const JsonValue* m = json_get(v, key);
  return m != nullptr && m->is_string() ? *m->if_string() : "<none>";
}

class PageHostServer : public ::testing::Test {
 protected:
  // The web folder holds two pages, an asset and a hidden file. secret.txt and api.js sit one
  // level above it, so serving secret.txt would mean leaving the web folder, while api.js is
  // served only under its /__bw path.
  void SetUp() override {
    std::filesystem::create_directories(dir_.path() / "web" / "assets");
    ASSERT_TRUE(write_text_file(dir_ / "web/shell.html", "<!doctype html>\n<HEAD lang=x><title>s</title></head>"));
    ASSERT_TRUE(write_text_file(dir_ / "web/float.html", "<html><head><meta charset=utf-8></head></html>"));
    ASSERT_TRUE(write_text_file(dir_ / "web/assets/a.css", "body{}"));
    ASSERT_TRUE(write_text_file(dir_ / "web/.hidden", "no"));
    ASSERT_TRUE(write_text_file(dir_ / "secret.txt", "no"));
    ASSERT_TRUE(write_text_file(dir_ / "api.js", "/* api */"));
  }
  // exit(0) makes run_until_exit return, so the loop thread can be joined before the host is
  // destroyed.
  void TearDown() override {
    if (host_) host_->app()->exit(0);
    if (loop_.joinable()) loop_.join();
    host_.reset();
  }

  void start(PageHostOptions options = {}) {
    options.web_dir = dir_.path() / "web";
    options.page_api_script = dir_.path() / "api.js";
    // The main window starts unfocused and the float window hidden; the window-operations test
    // reads these starting flags back.
    AppContext context;
    context.version = "1.2.3";
    WindowDefinition main_window;
    main_window.label = "main";
    main_window.focused = false;
    WindowDefinition float_window;
    float_window.label = "float";
    float_window.visible = false;
    context.windows = {main_window, float_window};
    ShellCallbacks callbacks;
    // A scripted handler in which four command names each answer one reply kind. Any other name
    // returns false, which the host reports as not found. The handler also notes if it ever runs
    // off the loop thread.
    callbacks.command = [this](const AppHandle&, CommandCall call) {
      if (std::this_thread::get_id() != loop_.get_id()) off_main_thread_ = true;
      if (call.name == "echo") {
        const auto* args = std::get_if<JsonValue>(&call.args);
        call.reply(CommandReply::of_text(args ? text_of(*args, "text") : ""));
      } else if (call.name == "flag") {
        call.reply(CommandReply::boolean(true));
      } else if (call.name == "nothing") {
        call.reply(CommandReply::nothing());
      } else if (call.name == "fail") {
        call.reply(CommandReply::error("无法完成"));
      } else {
        return false;
      }
      return true;
    };
    auto started = PageHost::start(std::move(options), context, std::move(callbacks));
    ASSERT_TRUE(started) << started.error().text;
    host_ = std::move(*started);
    // run_until_exit runs on loop_, which makes that thread the host's main thread for the
    // off_main_thread_ check.
    loop_ = std::thread([this] { host_->run_until_exit(); });
    port_ = host_->port();
  }

  TempDir dir_;
  std::unique_ptr<PageHost> host_;
  std::thread loop_;
  std::uint16_t port_ = 0;
  // Atomic because the handler sets it on its own thread while the test thread reads it.
  std::atomic<bool> off_main_thread_{false};
};

TEST_F(PageHostServer, InvokeAnswersEveryReplyKindOnTheMainThread) {
  start();
  const struct {
    std::string message;
    std::string reply;
  } cases[] = {
      {R"({"op":"invoke","cmd":"echo","args":{"text":"你好"},"self":"main"})", R"({"ok":true,"value":"你好"})"},
      {R"({"op":"invoke","cmd":"flag","self":"float"})", R"({"ok":true,"value":true})"},
      {R"({"op":"invoke","cmd":"nothing","args":null,"self":"main"})", R"({"ok":true,"value":null})"},
      {R"({"op":"invoke","cmd":"fail","args":{},"self":"main"})", R"({"ok":false,"error":"无法完成"})"},
      {R"({"op":"invoke","cmd":"nope","args":{},"self":"main"})", R"({"ok":false,"error":"command nope not found"})"},
      {R"({"op":"invoke","cmd":"echo","args":{}})", R"({"ok":false,"error":"the message names no window of this host"})"},
      {R"({"op":"invoke","cmd":"echo","self":"other"})", R"({"ok":false,"error":"the message names no window of this host"})"},
      {R"({"op":"version","self":"main"})", R"({"ok":true,"value":"1.2.3"})"},
      {R"({"op":"fly","self":"main"})", R"({"ok":false,"error":"unknown op"})"},
      {R"({"op":"invoke","cmd":"echo","args":[1],"self":"main"})",
       R"({"ok":false,"error":"command arguments are not an object"})"},
      {R"([1])", R"({"ok":false,"error":"the message names no window of this host"})"},
  };
  // Covers every reply kind, an unknown command, a missing or foreign "self", the version op, an
  // unknown op, arguments that are not an object, and a message that is not an object at all.
  for (const auto& c : cases) EXPECT_EQ(js(post_call(port_, c.message)), jt(c.reply)) << c.message;
  EXPECT_FALSE(off_main_thread_.load());
}

TEST_F(PageHostServer, EventsReachALongPollFromTheCursorOn) {
  start();
  auto before = json_parse(get(port_, "/__bw/events").body);
  ASSERT_TRUE(before);
  EXPECT_EQ(js(*before), jt(R"({"events":[],"next":0})"));
  // "early" takes sequence 0. A poll with after=1 asks for sequence 1 onward, which does not exist
  // yet, so it blocks until the emit posted by the float page.
  host_->app()->emit("early", JsonValue("x"));
  // A poll from the cursor after "early" waits for the next event.
  auto waiting = std::async(std::launch::async, [this] { return get(port_, "/__bw/events?after=1"); });
  EXPECT_EQ(js(post_call(port_, R"({"op":"emit","event":"bw-test","payload":{"n":[1,2]},"self":"float"})")),
            jt(R"({"ok":true,"value":null})"));
  auto answer = json_parse(waiting.get().body);
  ASSERT_TRUE(answer);
  EXPECT_EQ(js(*answer), jt(R"({"events":[{"seq":1,"event":"bw-test","payload":{"n":[1,2]}}],"next":2})"));
  // after=0 returns both events, and a negative cursor is refused with 400.
  auto both = json_parse(get(port_, "/__bw/events?after=0").body);
  ASSERT_TRUE(both);
  EXPECT_EQ(json_get(*both, "events")->if_array()->size(), 2u);
  EXPECT_EQ(get(port_, "/__bw/events?after=-1").status, 400);
}

TEST_F(PageHostServer, WindowOperationsChangeTheRecordsAsEachWindowMay) {
  start();
  auto op = [this](std::string self, std::string label, std::string action) {
    return post_call(port_, R"({"op":"window","label":)" + label + R"(,"action":")" + action + R"(","self":")" +
                                self + R"("})");
  };
  const JsonValue done = *json_parse(R"({"ok":true,"value":null})");
  // "exists" answers only for labels the host defines. Main may not show the float window, and an
  // action the host does not know is named in the error.
  EXPECT_EQ(js(op("main", "\"float\"", "exists")), jt(R"({"ok":true,"value":true})"));
  EXPECT_EQ(js(op("float", "\"tray\"", "exists")), jt(R"({"ok":true,"value":false})"));
  EXPECT_EQ(text_of(op("main", "\"float\"", "show"), "error"), "window.show is not allowed on window float");
  EXPECT_EQ(text_of(op("main", "null", "spin"), "error"), "unknown window action spin");
  // A null label targets the calling window, so main minimizes itself and the window record shows
  // minimized true.
  EXPECT_EQ(js(op("main", "null", "minimize")), js(done));
  auto windows = json_parse(get(port_, "/__bw/windows").body);
  ASSERT_TRUE(windows);
  EXPECT_EQ(js(*windows), jt(R"({"float":{"visible":false,"minimized":false,"focused":false},
                                "main":{"visible":true,"minimized":true,"focused":false}})"));
  // The floating window brings the main one back.
  EXPECT_EQ(js(op("float", "\"main\"", "unminimize")), js(done));
  // After unminimize and set_focus sent from the float window, main is no longer minimized and is
  // focused.
  EXPECT_EQ(js(op("float", "\"main\"", "set_focus")), js(done));
  windows = json_parse(get(port_, "/__bw/windows").body);
  ASSERT_TRUE(windows);
  EXPECT_EQ(js(*json_get(*windows, "main")), jt(R"({"visible":true,"minimized":false,"focused":true})"));
  // Without a window-event handler a close request closes the window, and
  // the main window's close ends the application.
  EXPECT_EQ(js(op("main", "null", "close")), js(done));
  // Once main is closed, a message naming it as self is refused.
  EXPECT_EQ(text_of(post_call(port_, R"({"op":"version","self":"main"})"), "error"), "the calling window is closed");
  // The close ended the application with code 0, which run_until_exit reports.
  EXPECT_EQ(host_->run_until_exit(), 0);
}

TEST_F(PageHostServer, PagesGetTheApiFirstInTheirHeadAndNothingOutsideIsServed) {
  start();
  // The page API script tag goes right after the opening head tag, which is matched without case.
  // Its data-window names the window that owns the page: shell.html gives main, and float.html
  // gives float.
  EXPECT_EQ(get(port_, "/shell.html").body,
            "<!doctype html>\n<HEAD lang=x><script src=\"/__bw/page_api.js\" data-window=\"main\"></script>"
            "<title>s</title></head>");
  EXPECT_EQ(get(port_, "/float.html").body,
            "<html><head><script src=\"/__bw/page_api.js\" data-window=\"float\"></script>"
            "<meta charset=utf-8></head></html>");
  EXPECT_EQ(get(port_, "/assets/a.css").body, "body{}");
  EXPECT_EQ(get(port_, "/__bw/page_api.js").body, "/* api */");
  // Dot segments, escaped dots, hidden files, an empty segment, a directory and a missing page all
  // answer 404.
  for (const char* outside : {"/../secret.txt", "/%2e%2e/secret.txt", "/assets/../../secret.txt", "/.hidden",
                              "/assets//a.css", "/assets", "/nothing.html"}) {
    EXPECT_EQ(get(port_, outside).status, 404) << outside;
  }
  // An escaped slash is refused while the path is decoded, so it answers 400 rather than 404.
  EXPECT_EQ(get(port_, "/a%2f..%2fsecret.txt").status, 400);
  // Pages accept only GET and the call endpoint only POST; either one with the other method
  // answers 405.
  EXPECT_EQ(http(port_, "POST /shell.html HTTP/1.1\r\nContent-Length: 0\r\n\r\n").status, 405);
  EXPECT_EQ(get(port_, "/__bw/call").status, 405);
}

// As inside the application: pages come with the page policy, and only the
// host's own pages may call it. A page of another origin is refused, as is a
// name of somebody else's that resolves to this address (DNS rebinding).
TEST_F(PageHostServer, OnlyItsOwnOriginIsServedAndEveryAnswerCarriesThePagePolicy) {
  start();
  const std::string port = std::to_string(port_);
  const std::string call = R"({"op":"invoke","cmd":"echo","args":{"text":"x"},"self":"main"})";
  const auto post = [&](const std::string& headers) {
    return http(port_, "POST /__bw/call HTTP/1.1\r\n" + headers + "Content-Length: " + std::to_string(call.size()) +
                           "\r\n\r\n" + call);
  };
  // The Origin must be http with the loopback address or localhost and the exact port. A port with
  // an extra leading digit, a missing port, https, another host or "null" all give 403. A Host
  // naming another machine gives 403 even without an Origin. A request with neither header is
  // accepted.
  const struct {
    std::string headers;
    int status;
  } cases[] = {
      {"", 200},
      {"Host: 127.0.0.1:" + port + "\r\nOrigin: http://127.0.0.1:" + port + "\r\n", 200},
      {"Host: localhost:" + port + "\r\nOrigin: http://localhost:" + port + "\r\n", 200},
      {"Origin: http://127.0.0.1:1" + port + "\r\n", 403},
      {"Origin: http://127.0.0.1\r\n", 403},
      {"Origin: https://127.0.0.1:" + port + "\r\n", 403},
      {"Origin: http://evil.example:" + port + "\r\n", 403},
      {"Origin: null\r\n", 403},
      {"Host: evil.example:" + port + "\r\n", 403},
      {"Host: 127.0.0.1.evil.example:" + port + "\r\n", 403},
  };
  for (const auto& c : cases) {
    const HttpAnswer a = post(c.headers);
    EXPECT_EQ(a.status, c.status) << c.headers;
    if (c.status == 200) {
      EXPECT_EQ(a.body, R"({"ok":true,"value":"x"})") << c.headers;
    }
  }
  // Event polls check the Host as well, so a rebound name cannot read events.
  EXPECT_EQ(http(port_, "GET /__bw/events HTTP/1.1\r\nHost: rebound.example:" + port + "\r\n\r\n").status, 403);
  // Every answer, including 404 and the event poll, must carry the exact Content-Security-Policy
  // line.
  for (const char* path : {"/shell.html", "/assets/a.css", "/nothing.html", "/__bw/events"}) {
    const HttpAnswer a = get(port_, path);
    EXPECT_NE(a.head.find("\r\nContent-Security-Policy: " + std::string(PAGE_CONTENT_SECURITY_POLICY) + "\r\n"),
              std::string::npos)
        << path << "\n" << a.head;
  }
}

TEST_F(PageHostServer, BoundsHoldAgainstLargeSlowAndAbandonedRequests) {
  // Only one handler thread, so an abandoned poll that kept it would block every later request.
  // The 300ms deadline and 60s poll wait are far apart, so the difference shows.
  PageHostOptions options;
  options.handler_threads = 1;
  options.request_deadline = 300ms;
  options.long_poll_wait = 60s;
  options.limits.max_body = 64;
  start(options);
  // A declared body of 65 bytes, over the limit of 64, is refused from the head alone without
  // waiting for the body.
  EXPECT_EQ(http(port_, "POST /__bw/call HTTP/1.1\r\nContent-Length: 65\r\n\r\n").status, 413);
  // A head that never ends is answered once the request's deadline passes.
  EXPECT_EQ(http(port_, "GET /shell.html HTTP/1.1\r\nHost: 127.0.0.1\r\n").status, 408);
  // A long poll whose browser went away gives its handler back: the one
  // handler then serves the next request long before the poll's minute.
  {
    // The socket closes at the end of this block while its poll with after=5 is still waiting for
    // an event.
    auto socket = connect_with_timeout(SocketAddress::loopback_v4(port_), 5s);
    ASSERT_TRUE(socket);
    const std::string poll = "GET /__bw/events?after=5 HTTP/1.1\r\n\r\n";
    ASSERT_TRUE(socket->write_all(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(poll.data()), poll.size())));
  }
  // This get has a 10-second read timeout, so it succeeds only if the host gave back its one
  // handler long before the poll's 60 seconds.
  EXPECT_EQ(get(port_, "/assets/a.css").body, "body{}");
}

}  // namespace
}  // namespace bw::test
