// The application's own pages and the routing of their messages, written
// once for every adapter that carries them (the web view's message handler
// in src/shell/gtk, HTTP in the test page host): which addresses are pages of
// the application, where a window may navigate, the policy every page is
// served with, and what each page message (shell/page_messages.h) does.
//
// An adapter decides which window sent a message (it never asks the page)
// and whether that window shows a page of ours, then hands the message here
// on its main thread. route_page_message answers every message exactly once:
// in place for versions, events and window operations, and from whichever
// thread a command replies on for commands (the adapter carries the answer
// to the page from there).
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "shell/page_messages.h"
#include "shell/shell_app.h"

namespace bw {

inline constexpr std::string_view APP_SCHEME = "bw";
inline constexpr std::string_view APP_PAGE_ORIGIN = "bw://app";

// Whether `uri` is a page of the application: "bw://app/<path>" (the web view
// hands URIs with scheme and host in lower case).
bool is_app_page(std::string_view uri);

// Whether a window, or a frame inside it, may navigate to `uri`: pages of the
// application, and "about:blank" and "about:srcdoc" (frames a page makes
// itself). Everything else, another scheme or another host of ours, is
// refused.
bool navigation_allowed(std::string_view uri);

// The Content-Security-Policy every page is served with: scripts, styles,
// images, fonts, fetches and frames only from the page's own origin
// (bw://app in the application, the page host's origin in browser tests);
// no inline script, no eval, no plugin, no <base>, no form target, framed
// only by our own pages. Inline styles stay allowed: pages size elements in
// style attributes, and a style runs no code.
inline constexpr std::string_view PAGE_CONTENT_SECURITY_POLICY =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self'; "
    "font-src 'self'; connect-src 'self'; frame-src 'self'; object-src 'none'; base-uri 'none'; "
    "form-action 'none'; frame-ancestors 'self'";

// What the routing needs of the adapter that received a message.
struct PageRoute {
  AppHandle app;
  // The program's command handler (ShellCallbacks::command).
  std::function<bool(const AppHandle&, CommandCall)> command;
  // The application version the pages are told.
  std::string version;
  // Carries out a window action the routing has allowed ("minimize",
  // "close", "start_dragging", "unminimize", "show", "set_focus") on the
  // window `target`, which existed a moment before. A close goes the way of
  // the window's close button (the window-event handler may keep it open).
  std::function<Status(const std::string& target, std::string_view action)> window_action;
};

// Routes one message `text` of the page in window `caller`; `answer` gets
// the reply (page_messages.h) exactly once.
void route_page_message(const PageRoute& route, const std::string& caller, std::string_view text,
                        std::function<void(PageAnswer)> answer);
// The same for a transport that carries the reply as text.
void route_page_message(const PageRoute& route, const std::string& caller, std::string_view text,
                        std::function<void(std::string)> answer);

}  // namespace bw
