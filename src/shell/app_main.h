// The program's entry: the two process modes, the single-instance guard and
// its listener, the context thread, and building and running the shell.
//
// Process modes are chosen by element 1 of the command line alone: exactly
// "--bw-apply-update" selects the update-helper mode (ShellOptions::
// update_helper; exit status 0 whatever it reports), anything else the
// application.
//
// The application: first prepares the process for the shell's toolkit
// (ShellPrepare), while the process still runs no thread of ours, then binds
// 127.0.0.1:<instance_port> (shell/single_instance.h; port 0 lets the system
// pick one, and the application state's options then name it).
// When that fails and the port's holder answers as this user's instance
// (which then brings its main window forward), app_main returns 0 without a
// window or a message. When the holder is anything else, it prints
// "Brindlewave cannot start: <what holds the port>" on standard error, logs
// "single instance: <what holds the port>", tells the user through the
// shell's notice (a start from the desktop or at login has nobody reading
// standard error) in Chinese, the same English text following as the
// detail, and returns 1 once the notice is dismissed. Otherwise the
// listener thread (never stopped) answers every connection and brings the
// main window forward once setup has stored the application handle. The
// context is built on a thread with an 8 MiB stack; the shell is run with
// the dispatcher, the window-event handler and the setup step, and its exit
// code is returned. Failures print their message on standard error and
// return 101.
//
// The caller (main) ends the process with the returned code at once, without
// running destructors of static objects while engine threads still run.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "shell/app_context.h"
#include "shell/app_state.h"
#include "shell/shell_app.h"
#include "shell/single_instance.h"

namespace bw {

enum class ProcessMode { Application, UpdateHelper };

inline constexpr std::string_view APPLY_UPDATE_FLAG = "--bw-apply-update";

ProcessMode process_mode(const std::vector<std::string>& args);

// Builds the shell from the context and callbacks and runs its event loop on
// the calling thread until an exit is asked for; the exit code, or the error
// that stopped the shell (a failed setup step included).
using ShellRunner = std::function<Result<int>(AppContext context, ShellCallbacks callbacks)>;

// The body of the context thread: builds and returns the application
// context (its failure, an exception included, as the error).
Result<AppContext> app_context_thread();

// Runs app_context_thread on a thread with an 8 MiB stack and waits for it.
Result<AppContext> build_context_on_big_stack();

// Shows a text to the user in a small window of the shell's toolkit and
// returns when it is dismissed; returns at once where there is no screen to
// show it on. Runs before any shell is built.
using ShellNotice = std::function<void(const std::string& text)>;

// Sets up the process for the shell's toolkit (its environment) before any
// thread starts: the environment may be written only while no other thread
// can read it. Application mode only; none in tests.
using ShellPrepare = std::function<void()>;

int app_main(const std::vector<std::string>& args, const ShellOptions& options, const ShellRunner& run_shell,
             const ShellNotice& notice = {}, const ShellPrepare& prepare = {});

}  // namespace bw
