#include <utility>

#include "engine/engine_shared.h"
#include "foundation/engine_log.h"
#include "transport/socket.h"

namespace bw {

EngineHandle::EngineHandle(std::shared_ptr<EngineShared> shared_state, std::thread supervisor_thread,
                           std::shared_ptr<std::atomic<bool>> supervisor_done, std::uint16_t engine_port)
    : shared(std::move(shared_state)),
      supervisor(std::move(supervisor_thread)),
      port(engine_port),
      supervisor_done_(std::move(supervisor_done)) {}

EngineHandle::EngineHandle(EngineHandle&& other) noexcept
    : shared(std::move(other.shared)),
      supervisor(std::move(other.supervisor)),
      port(other.port),
      supervisor_done_(std::move(other.supervisor_done_)) {
  other.supervisor.reset();
}

EngineHandle& EngineHandle::operator=(EngineHandle&& other) noexcept {
  if (this != &other) {
    if (supervisor) svc_stop_engine(*this);
    shared = std::move(other.shared);
    supervisor = std::move(other.supervisor);
    other.supervisor.reset();
    port = other.port;
    supervisor_done_ = std::move(other.supervisor_done_);
  }
  return *this;
}

EngineHandle::~EngineHandle() {
  if (supervisor) svc_stop_engine(*this);
}

bool EngineHandle::supervisor_running() const {
  return supervisor.has_value() && !(supervisor_done_ && supervisor_done_->load());
}

void svc_stop_engine(EngineHandle& handle) {
  if (!handle.shared) return;
  EngineShared& shared = *handle.shared;
  elog_append("engine stop requested");
  shared.stop.store(true);
  // Wake a listener blocked in accept so that it sees the flag; whether
  // anything still listens does not matter. The listener stores its port
  // before it first looks at the flag, and the flag is set before the port is
  // read here: a listener this stop does not wake has not looked yet.
  const std::uint16_t bound = shared.listening_port.load();
  if (const std::uint16_t port = bound != 0 ? bound : handle.port; port != 0) {
    (void)connect_with_timeout(SocketAddress::loopback_v4(port), shared.options.wake_connect_timeout);
  }
  if (handle.supervisor) {
    auto supervisor = std::make_shared<std::thread>(std::move(*handle.supervisor));
    handle.supervisor.reset();
    spawn_engine_thread(handle.shared, "engine-joiner", [supervisor] {
      if (supervisor->joinable()) supervisor->join();
    }).detach();
  }
  engine_publish_stopped(shared);
}

}  // namespace bw
