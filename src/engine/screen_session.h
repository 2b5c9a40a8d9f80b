// The controlled side's answer to ScreenCtl in an admitted inbound session:
// starting and stopping the session's screen stream thread, and the
// "screen" permission hint of the engine status.
//
// The stream's stop flag is the session's (one per running stream, held by
// the session thread alone); the stream thread shares it and the session's
// writer. The thread is an engine thread, detached, and ends on its flag at
// the end of a pass or at once on a failed send.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "engine/engine_shared.h"
#include "engine/screen_stream.h"
#include "transport/connection.h"

namespace bw {

// ScreenCtl with `action`: 1 starts a stream when none runs (publishing the
// current status with perm_hint "screen" first when screen recording is not
// granted; the stream starts regardless); 0 stops a running stream and takes
// a "screen" hint back off the status; anything else does nothing.
void handle_screen_ctl(const std::shared_ptr<EngineShared>& shared, const std::shared_ptr<SharedWriter>& writer,
                       std::shared_ptr<std::atomic<bool>>& stream_stop, std::uint8_t action,
                       const ScreenStreamOptions& options = {});

// Sets a running stream's stop flag and forgets it.
void stop_screen_stream(std::shared_ptr<std::atomic<bool>>& stream_stop);

}  // namespace bw
