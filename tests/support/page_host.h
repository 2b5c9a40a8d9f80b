// The test page host: the pages of web/ served over HTTP on 127.0.0.1 to a
// browser, each HTML page with the page-side shell API injected as the first
// element of its <head>, and the API's HTTP transport (docs/architecture.md,
// "Page-side shell API") answered by a ShellApp of its own that runs the
// callbacks it is given (the program hands in the real dispatcher and setup
// step). Test-only: the application itself uses the window toolkit's web view.
//
// The ShellApp: the context's windows as records (visible, minimized,
// focused); emit() appends to an event log the pages long-poll (the last
// `max_events` are kept); exit() ends run_until_exit; it stands in for a
// desktop with a tray host. The setup step runs on the calling thread of
// start(), page messages on the thread of run_until_exit (the "main
// thread"), as the shell contract wants: an HTTP handler posts the message
// there, where the application's own routing (shell/page_routing.h) answers
// it, and waits for the answer.
//
// As the application's pages, everything is served with the page policy of
// shell/page_routing.h. Requests are refused (403) when they name another
// origin (Origin) or another host name (Host) than the host's own
// http://127.0.0.1:<port> (or localhost); requests naming neither, as the
// tests' own, are served.
//
// Bounded: one accept thread, `handler_threads` handler threads taking
// accepted connections from a queue of at most `max_queued` (more are closed
// at once), one request per connection (answered with Connection: close),
// request head and body capped (HttpLimits), the whole request read within
// `request_deadline` and the whole answer written within `response_deadline`.
// A long poll ends early when its connection is closed by the browser.
//
// Threads: start() runs the setup step on the calling thread, which must
// then call run_until_exit(). The destructor stops and joins every thread of
// the host (not the ones the setup step started).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <memory>

#include "foundation/error.h"
#include "shell/app_context.h"
#include "shell/shell_app.h"
#include "support/page_host_request.h"

namespace bw::test {

struct PageHostOptions {
  std::filesystem::path web_dir;          // the pages
  std::filesystem::path page_api_script;  // src/shell/page_api/page_api.js
  std::uint16_t port = 0;                 // on 127.0.0.1; 0 picks a free one
  std::size_t handler_threads = 8;
  std::size_t max_queued = 32;
  std::chrono::milliseconds request_deadline{10000};
  std::chrono::milliseconds response_deadline{10000};
  // How long a long poll waits for an event before answering with none.
  std::chrono::milliseconds long_poll_wait{20000};
  // How long a call waits for its command's reply (a pairing request waits
  // for the other side's user).
  std::chrono::milliseconds reply_wait{std::chrono::minutes(3)};
  std::size_t max_events = 4096;
  std::size_t max_file_bytes = 8 * 1024 * 1024;
  HttpLimits limits;
  // Test-only: runs a command of this process's simulated desktop for
  // POST /__bw/desk (body the command text); absent: that path is 404.
  std::function<std::expected<std::string, std::string>(std::string_view command)> desk;
};

class PageHost {
 public:
  // Builds the app from the context's windows, runs `callbacks.setup` on the
  // calling thread (its failure is the error) and starts serving.
  static Result<std::unique_ptr<PageHost>> start(PageHostOptions options, const AppContext& context,
                                                 ShellCallbacks callbacks);
  ~PageHost();
  PageHost(const PageHost&) = delete;
  PageHost& operator=(const PageHost&) = delete;

  std::uint16_t port() const;
  AppHandle app() const;
  // Runs the commands and other main-thread work posted by the handlers
  // until exit is asked for; the exit code.
  int run_until_exit();

  struct Impl;

 private:
  explicit PageHost(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace bw::test
