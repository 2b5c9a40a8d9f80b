#include "engine/screen_session.h"

#include "platform/os_tables.h"

namespace bw {

void stop_screen_stream(std::shared_ptr<std::atomic<bool>>& stream_stop) {
  if (stream_stop) stream_stop->store(true);
  stream_stop.reset();
}

void handle_screen_ctl(const std::shared_ptr<EngineShared>& shared, const std::shared_ptr<SharedWriter>& writer,
                       std::shared_ptr<std::atomic<bool>>& stream_stop, std::uint8_t action,
                       const ScreenStreamOptions& options) {
  if (action == 1) {
    if (stream_stop) return;
    if (!event_api().CGPreflightScreenCaptureAccess()) {
      engine_publish_if(
          *shared, [](const EngineStatus&) { return true; },
          [](const EngineStatus& current) {
            EngineStatus status = current;
            status.perm_hint = "screen";
            return status;
          });
    }
    stream_stop = std::make_shared<std::atomic<bool>>(false);
    spawn_engine_thread(shared, "screen-stream",
                        [writer, stop = stream_stop, options] { screen_stream_loop(writer, stop, options); })
        .detach();
  } else if (action == 0) {
    stop_screen_stream(stream_stop);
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
