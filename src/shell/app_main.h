// The program's entry: the two process modes, the single-instance guard and
// its listener, the context thread, and building and running the shell.
//
// Process modes are chosen by element 1 of the command line alone: exactly
// "--bw-apply-update" selects the update-helper mode (ShellOptions::
// update_helper; exit status 0 whatever it reports), anything else the
// application.
//
// The application: binds 127.0.0.1:<instance_port>. When that fails (another
// instance owns it) one connection is opened to it and closed at once, and
// app_main returns 0 without a window; a failure other than the port being
// taken is logged first. Otherwise the listener thread (never stopped)
// brings the main window forward on every connection once setup has stored
// the application handle. The context is built on a thread with an 8 MiB
// stack; the shell is run with the dispatcher, the window-event handler and
// the setup step, and its exit code is returned. Failures print their
// message on standard error and return 101.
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
#include "transport/socket.h"

namespace bw {

enum class ProcessMode { Application, UpdateHelper };

inline constexpr std::string_view APPLY_UPDATE_FLAG = "--bw-apply-update";

ProcessMode process_mode(const std::vector<std::string>& args);

// Builds the shell from the context and callbacks and runs its event loop on
// the calling thread until an exit is asked for; the exit code, or the error
// that stopped the shell (a failed setup step included).
using ShellRunner = std::function<Result<int>(AppContext context, ShellCallbacks callbacks)>;

// The listener of the single-instance port, or none when another instance
// owns it (after the one connection to it).
std::optional<Socket> guard_single_instance(std::uint16_t port);

// The body of the single-instance listener thread; never returns.
[[noreturn]] void instance_listener_loop(Socket listener, std::chrono::milliseconds accept_pause);

// The body of the context thread: builds and returns the application
// context (its failure, an exception included, as the error).
Result<AppContext> app_context_thread();

// Runs app_context_thread on a thread with an 8 MiB stack and waits for it.
Result<AppContext> build_context_on_big_stack();

int app_main(const std::vector<std::string>& args, const ShellOptions& options, const ShellRunner& run_shell);

}  // namespace bw
