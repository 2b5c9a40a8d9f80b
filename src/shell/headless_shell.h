// A shell without a window toolkit, for programs that run the application's
// setup and engine without a screen (the end-to-end tests' engine host). Its
// windows are records of the context's definitions (shown, hidden,
// minimized, position) that nobody sees; it has no tray icon (building one
// succeeds and records the spec; no tray host shows it) and no pages (no
// command ever arrives). The event loop runs setup on the calling thread and
// then waits there until exit is asked for.
//
// Threads: the event loop owns the calling thread; every method may be called
// from any thread and takes the shell's one lock briefly.
#pragma once

#include "shell/app_main.h"

namespace bw {

// The ShellRunner of the headless shell.
Result<int> run_headless_shell(AppContext context, ShellCallbacks callbacks);

}  // namespace bw
