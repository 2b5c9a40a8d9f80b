// The controlled side's answer to ScreenCtl in an admitted inbound session:
// starting and stopping the session's screen stream, and the "screen"
// permission hint of the engine status.
//
// A session runs at most one stream thread. Each stream has a stop flag of
// its own; ScreenCtl 0 sets it and the thread ends that stream at the end of
// its pass (a send failure ends it at once). A stream asked for while the
// thread is still finishing the previous one is not given a thread of its
// own: the same thread starts it, fresh (seq 1, a key frame), as soon as the
// previous stream has ended. So "off, on" repeated any number of times never
// leaves more than one thread sending for the session.
//
// The slot belongs to the session; its lock is taken briefly by the session
// thread (ScreenCtl, the session's end) and by the stream thread (between
// streams), never across a send. The thread is an engine thread, detached;
// it shares the session's writer.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "engine/engine_shared.h"
#include "engine/screen/screen_stream.h"
#include "transport/connection.h"

namespace bw {

struct ScreenStreamSlot {
  std::mutex mutex;
  // The stop flag of the stream the controller asked for and has not stopped;
  // null while none is wanted.
  std::shared_ptr<std::atomic<bool>> wanted;
  // A stream asked for that the thread has not begun yet.
  std::shared_ptr<std::atomic<bool>> next;
  bool thread_running = false;
};

// ScreenCtl with `action`: 1 starts a stream unless one is wanted already
// (publishing the current status with perm_hint "screen" first when screen
// recording is not granted; the stream starts regardless), on the session's
// stream thread, which is spawned only when none runs; 0 stops the wanted
// stream and takes a "screen" hint back off the status; anything else does
// nothing.
void handle_screen_ctl(const std::shared_ptr<EngineShared>& shared, const std::shared_ptr<SharedWriter>& writer,
                       const std::shared_ptr<ScreenStreamSlot>& slot, std::uint8_t action,
                       const ScreenStreamOptions& options = {});

// Sets the wanted stream's stop flag and forgets it (and a stream not begun).
void stop_screen_stream(ScreenStreamSlot& slot);

// The body of a session's stream thread: runs the streams the slot hands it,
// one after the other, and ends when none is waiting.
void screen_stream_thread(std::shared_ptr<ScreenStreamSlot> slot, std::shared_ptr<SharedWriter> writer,
                          ScreenStreamOptions options);

}  // namespace bw
