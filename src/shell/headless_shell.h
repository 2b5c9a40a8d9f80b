// A shell without a window toolkit: the program's shell on hosts where no
// windowed adapter is built yet. Its windows are records of the context's
// definitions (shown, hidden, minimized, position) that nobody sees; it has
// no tray icon (building one succeeds and records the spec) and no pages (no
// command ever arrives). The event loop runs posted work on the calling
// thread until exit is asked for.
//
// Threads: the event loop owns the calling thread; every method may be called
// from any thread and takes the shell's one lock briefly.
#pragma once

#include "shell/app_main.h"

namespace bw {

// The ShellRunner of the headless shell.
Result<int> run_headless_shell(AppContext context, ShellCallbacks callbacks);

}  // namespace bw
