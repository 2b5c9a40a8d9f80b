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

// The ShellRunner of the windowed program. Without a display it fails with
// a plain message.
ShellRunner gtk_shell_runner(GtkShellAssets assets);

// The ShellPrepare of the windowed program: keeps GDK from loading a GL
// stack (GDK_GL=disable unless the user set GDK_GL). It writes the
// environment, so it runs before any thread starts (app_main).
void gtk_prepare_process();

// The ShellNotice of the windowed program: a small message window with the
// text (its first paragraph as the message, the rest as the detail under it)
// and a close button, waited for until the user closes it. Without a
// display it returns at once.
void gtk_show_notice(const std::string& text);

}  // namespace bw
