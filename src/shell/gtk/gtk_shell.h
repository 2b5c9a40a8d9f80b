// The application shell on GTK 3 and WebKitGTK: the windows of the context,
// each a web view showing pages of the application's own URI scheme served
// from the embedded page table, the page-side API injected into those pages
// and its message handler (replies carried back to the page), page events,
// the tray (gtk_tray.h) and the event loop.
//
// Pages live under "bw://app/<path>", each served with the page policy of
// shell/page_routing.h. Only pages of that origin get the page-side API, and
// only their messages are answered (routed by shell/page_routing.h); no page
// can navigate a window (or a frame inside it) elsewhere, nor open new
// windows.
//
// Threads: GTK runs on the thread that called the runner (the main thread).
// Every ShellApp and ShellWindow method may be called from any thread; off
// the main thread it is posted there and its caller waits for the answer.
// After the loop has ended, window calls fail.
//
// The windows: "main" has no system frame (its page draws the title band,
// drags the window and carries its own minimise and close buttons); "float"
// is undecorated, transparent where the display composites, kept above
// others and out of the task bar. Neither is resizable. Closing a window
// first asks the window-event handler; a close it lets through destroys the
// window, and when "main" is destroyed the application ends with status 0.
#pragma once

#include "shell/app_main.h"
#include "shell/gtk/embedded_files.h"
#include "shell/page_routing.h"

namespace bw {

struct GtkShellAssets {
  std::span<const EmbeddedFile> pages;
  std::string_view page_api;                // injected at document start
  std::span<const std::uint8_t> icon_png;   // default window icon
};

// Sets `Malloc=1` in the environment (unless the variable is already set) so
// that the web processes WebKit starts with this environment allocate with
// the system's malloc instead of WebKit's own allocator. That allocator
// keeps a scavenger thread that wakes several times a second for as long as
// pages answer messages, which in an idle application is all day; our pages
// are small and gain nothing from it. (This process chose its allocator
// while its libraries loaded, before main.) Called first thing in main, while
// no other thread can be reading the environment.
void use_system_malloc_for_web_views();

// The ShellRunner of the windowed program. Without a display it fails with
// a plain message.
ShellRunner gtk_shell_runner(GtkShellAssets assets);

}  // namespace bw
