/*
 * Runs the program's start: it picks the process mode, takes the single-instance port, hands the
 * listener to a detached thread, builds the context on a thread with a large stack and runs the
 * shell with the dispatcher and setup callbacks. The context thread passes its result back through
 * a ContextJob on the caller's stack, which is read only after the join.
 */
#include "shell/app_main.h"

#include <pthread.h>

#include <cstdio>
#include <thread>

#include "foundation/engine_log.h"
#include "foundation/system_calls.h"
#include "shell/command_dispatcher.h"
#include "shell/setup_app.h"

namespace bw {

namespace {

constexpr std::size_t kContextStackBytes = 8 * 1024 * 1024;

struct ContextJob {
  // The default is a failure, so if the thread body never stores a result, the job still reads as
  // failed rather than as an empty context.
  Result<AppContext> result = fail(ErrorKind::Other, "not built");
};

void* run_app_context_thread(void* arg) {
  (void)set_thread_name("app-context");
  // app_context_thread turns every exception into an error, so nothing is thrown out of the
  // pthread entry function.
  static_cast<ContextJob*>(arg)->result = app_context_thread();
  return nullptr;
}

}  // namespace

Result<AppContext> app_context_thread() {
  try {
    return app_context();
  } catch (const std::exception& e) {
    return fail(ErrorKind::Other, e.what());
  } catch (...) {
    return fail(ErrorKind::Other, "unknown exception");
  }
}

ProcessMode process_mode(const std::vector<std::string>& args) {
  // Only element 1 is checked, and only for an exact match. A command line with fewer than two
  // elements, or with the flag in any other position, runs the application.
  if (args.size() >= 2 && args[1] == APPLY_UPDATE_FLAG) return ProcessMode::UpdateHelper;
  return ProcessMode::Application;
}

Result<AppContext> build_context_on_big_stack() {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return fail(ErrorKind::Other, "unable to create thread with 8MiB stack");
  ContextJob job;
  pthread_t thread;
  const bool sized = pthread_attr_setstacksize(&attr, kContextStackBytes) == 0;
  // pthread_create is tried only when the stack size was accepted. The attribute is destroyed on
  // every path, and both failures give the same error.
  const bool started = sized && pthread_create(&thread, &attr, run_app_context_thread, &job) == 0;
  pthread_attr_destroy(&attr);
  if (!started) return fail(ErrorKind::Other, "unable to create thread with 8MiB stack");
  // The join must come before job is read: job lives on this stack frame and the thread writes
  // into it.
  pthread_join(thread, nullptr);
  if (!job.result) {
    return fail(job.result.error().kind,
                "the generated application context failed during creation: " + job.result.error().text);
  }
  return std::move(job.result);
}

int app_main(const std::vector<std::string>& args, const ShellOptions& options, const ShellRunner& run_shell,
             const ShellNotice& notice, const ShellPrepare& prepare) {
  if (process_mode(args) == ProcessMode::UpdateHelper) {
    if (options.update_helper) {
      (void)options.update_helper(args);
    } else {
      elog_append("update helper: not available in this build");
    }
    return 0;
  }

  // Before the instance listener, the first thread of ours.
  if (prepare) prepare();
  // This comes after prepare, so the process environment has been written before the listener
  // thread, the first thread started here, exists.
  SingleInstanceGuard guard = guard_single_instance(options.instance_port, options.instance_answer_wait);
  switch (guard.outcome) {
    case SingleInstanceGuard::Outcome::OursBroughtForward:
      return 0;
    case SingleInstanceGuard::Outcome::HeldByOther: {
      elog_append("single instance: " + guard.refusal);
      const std::string text = "Brindlewave cannot start: " + guard.refusal;
      std::fprintf(stderr, "%s\n", text.c_str());
      std::fflush(stderr);
      if (notice) notice(guard.notice);
      return 1;
    }
    case SingleInstanceGuard::Outcome::Listening:
      break;
  }
  // The application runs with the port it holds: port 0 asked the system
  // for one (tests do, and read it back from the application's options).
  ShellOptions run_options = options;
  // The port is read back from the bound listener, so a requested port 0 becomes the real port
  // that setup and tests see.
  if (auto local = guard.listener.local_address()) run_options.instance_port = local->port();
  try {
    // The listener is moved into the thread, which is detached and never joined. If the
    // std::thread constructor throws, the process exits with 101 before any shell is built.
    std::thread(
        [listener = std::move(guard.listener), pause = options.instance_accept_pause,
         hello_wait = options.instance_hello_wait]() mutable {
          (void)set_thread_name("instance-listen");
          instance_listener_loop(std::move(listener), pause, hello_wait);
        })
        .detach();
  } catch (const std::system_error&) {
    std::fputs("failed to spawn thread\n", stderr);
    return 101;
  }

  ShellCallbacks callbacks;
  callbacks.command = command_dispatcher;
  callbacks.window_event = options.window_event;
  // run_options is captured by value, so setup_app receives the port that was actually bound, not
  // the one that was requested.
  callbacks.setup = [run_options = std::move(run_options)](const AppHandle& app) {
    return setup_app(app, run_options);
  };

  auto context = build_context_on_big_stack();
  if (!context) {
    // The error text already carries the "generated application context failed" prefix added by
    // build_context_on_big_stack.
    std::fprintf(stderr, "%s\n", context.error().text.c_str());
    return 101;
  }
  auto ran = run_shell(std::move(*context), std::move(callbacks));
  if (!ran) {
    std::fprintf(stderr, "error while running Brindlewave: %s\n", ran.error().text.c_str());
    return 101;
  }
  return *ran;
}

}  // namespace bw
