/*
 * Answers ScreenCtl on the controlled side by sharing one slot between the session thread and its
 * stream thread. Action 1 makes a fresh stop flag, queues it as the next stream, and spawns a
 * detached thread only when none runs. The thread takes queued streams one at a time under the
 * slot lock. Action 0 sets the wanted flag and forgets both pointers.
 */
#include "engine/screen/screen_session.h"

#include <utility>

#include "platform/os_tables.h"

namespace bw {

void stop_screen_stream(ScreenStreamSlot& slot) {
  std::lock_guard lock(slot.mutex);
  // The running stream sees the flag after its pass; with wanted cleared, a later ScreenCtl 1
  // makes a new flag instead of being ignored.
  if (slot.wanted) slot.wanted->store(true);
  slot.wanted.reset();
  slot.next.reset();
}

void screen_stream_thread(std::shared_ptr<ScreenStreamSlot> slot, std::shared_ptr<SharedWriter> writer,
                          ScreenStreamOptions options) {
  try {
    for (;;) {
      std::shared_ptr<std::atomic<bool>> stop;
      {
        std::lock_guard lock(slot->mutex);
        // Taking next and clearing thread_running under one lock closes the gap with
        // handle_screen_ctl: a request queued before this check runs on this thread, and one
        // queued after it finds thread_running false and spawns.
        stop = std::exchange(slot->next, nullptr);
        if (!stop) {
          slot->thread_running = false;
          return;
        }
      }
      screen_stream_loop(writer, std::move(stop), options);
    }
  } catch (...) {
    // The thread is gone: the next ScreenCtl 1 must start one again.
    std::lock_guard lock(slot->mutex);
    slot->thread_running = false;
    slot->next.reset();
    throw;
  }
}

void handle_screen_ctl(const std::shared_ptr<EngineShared>& shared, const std::shared_ptr<SharedWriter>& writer,
                       const std::shared_ptr<ScreenStreamSlot>& slot, std::uint8_t action,
                       const ScreenStreamOptions& options) {
  if (action == 1) {
    bool spawn = false;
    {
      std::lock_guard lock(slot->mutex);
      // A repeated ScreenCtl 1 while a stream is wanted does nothing.
      if (slot->wanted) return;
      slot->wanted = std::make_shared<std::atomic<bool>>(false);
      slot->next = slot->wanted;
      // A thread still finishing the previous stream starts this one itself.
      spawn = !slot->thread_running;
      slot->thread_running = true;
    }
    // Checked after the lock is released; the stream is started either way.
    if (!event_api().CGPreflightScreenCaptureAccess()) {
      engine_publish_if(
          *shared, [](const EngineStatus&) { return true; },
          [](const EngineStatus& current) {
            EngineStatus status = current;
            status.perm_hint = "screen";
            return status;
          });
    }
    if (!spawn) return;
    try {
      spawn_engine_thread(shared, "screen-stream",
                          [slot, writer, options] { screen_stream_thread(slot, writer, options); })
          .detach();
    } catch (...) {
      // A failed spawn resets the slot so that the next ScreenCtl 1 can try again.
      std::lock_guard lock(slot->mutex);
      slot->thread_running = false;
      slot->wanted.reset();
      slot->next.reset();
      throw;
    }
  } else if (action == 0) {
    stop_screen_stream(*slot);
    engine_publish_if(
        *shared, [](const EngineStatus& current) { return current.perm_hint == "screen"; },
        [](const EngineStatus& current) {
          EngineStatus status = current;
          status.perm_hint.reset();
          return status;
        });
  }
}

}  // namespace bw
