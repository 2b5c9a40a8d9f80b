#include "transport/beacon.h"

#include <array>
#include <exception>

#include "foundation/engine_log.h"
#include "foundation/system_calls.h"
#include "transport/hello_line.h"
#include "transport/os_kind.h"
#include "transport/udp_socket.h"

namespace bw {
namespace {

// Datagrams beyond this are cut; every valid hello line fits.
constexpr std::size_t LISTEN_BUFFER_BYTES = 512;

void log_thread_failure(std::string_view which, std::string_view what) {
  elog_append("discovery beacon: " + std::string(which) + " thread ended: " + std::string(what));
}

}  // namespace

std::optional<BeaconPlan> beacon_plan(const Settings& settings, std::uint16_t engine_port) {
  if (!settings.general.discovery) return std::nullopt;
  const Machine* self = find_self_machine(settings);
  if (self == nullptr || !parse_peer_os(self->os)) return std::nullopt;
  BeaconPlan plan;
  plan.line = format_hello_line(settings.install_id, self->os, engine_port, self->resolution.width,
                                self->resolution.height, self->name);
  plan.own_id = settings.install_id;
  plan.discoverable = settings.general.discoverable;
  return plan;
}

void beacon_sender_loop(std::string line, std::string target, BeaconStop stop, bool discoverable,
                        std::chrono::milliseconds period) {
  (void)set_thread_name("beacon-send");
  try {
    const auto any = SocketAddress::parse("0.0.0.0:0");
    if (!any) return;
    auto socket = bind_udp(*any, false);
    if (!socket) return;  // silent, but the listener still runs
    (void)set_udp_broadcast(*socket, true);
    const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(line.data()), line.size());
    while (!stop->requested()) {
      if (discoverable) {
        auto addresses = resolve_socket_addresses(target);
        if (addresses && !addresses->empty()) (void)send_datagram(*socket, bytes, addresses->front());
      }
      // One wake-up a period; a restart's stop ends the wait at once.
      (void)stop->wait_for(period);
    }
  } catch (const std::exception& e) {
    log_thread_failure("sender", e.what());
  } catch (...) {
    log_thread_failure("sender", "unknown exception");
  }
}

void beacon_listener_loop(Socket socket, BeaconStop stop, std::shared_ptr<PeerTable> peers, std::string own_id,
                          BeaconOptions options) {
  (void)set_thread_name("beacon-listen");
  try {
    PeerMap working;
    std::array<std::uint8_t, LISTEN_BUFFER_BYTES> buffer{};
    const auto prune_and_publish = [&](MonotonicInstant now) {
      prune_peer_table(working, now, options.peer_max_age);
      peers->publish(working);
    };
    do {
      auto got = receive_datagram(socket, buffer);
      if (!got) {
        if (got.error().kind == ErrorKind::WouldBlock || got.error().kind == ErrorKind::TimedOut) {
          prune_and_publish(options.clock());
        } else {
          (void)stop->wait_for(options.receive_error_pause);
        }
        continue;
      }
      auto hello = parse_hello_line(std::span<const std::uint8_t>(buffer.data(), got->size));
      if (!hello || hello->id == own_id) continue;
      const auto now = options.clock();
      // Make room by ageing first, so only a table full of live entries
      // turns a new id away.
      prune_peer_table(working, now, options.peer_max_age);
      if (working.size() >= options.max_peers && !working.contains(hello->id)) continue;
      std::string id = hello->id;
      working.insert_or_assign(std::move(id), discovered_peer_from(*hello, ip_text(got->from), now));
      peers->publish(working);
    } while (!stop->requested());
  } catch (const std::exception& e) {
    log_thread_failure("listener", e.what());
  } catch (...) {
    log_thread_failure("listener", "unknown exception");
  }
}

Result<std::unique_ptr<DiscoveryBeacon>> DiscoveryBeacon::start(const BeaconPlan& plan, const BeaconOptions& options) {
  const auto listen = SocketAddress::parse(options.listen_address);
  if (!listen) return fail(ErrorKind::InvalidInput, "invalid beacon listen address");
  // No SO_REUSEADDR: on Linux it would let this socket share a port another
  // program holds the same way, where a taken port must leave the beacon off.
  auto socket = bind_udp(*listen, false);
  if (!socket) return std::unexpected(socket.error());
  if (auto s = set_udp_broadcast(*socket, true); !s) return std::unexpected(s.error());
  if (auto s = socket->set_read_timeout(options.receive_timeout); !s) return std::unexpected(s.error());
  auto bound = socket->local_address();
  if (!bound) return std::unexpected(bound.error());

  std::unique_ptr<DiscoveryBeacon> beacon(new DiscoveryBeacon());
  beacon->stop_ = std::make_shared<StopSignal>();
  beacon->peers_ = std::make_shared<PeerTable>();
  beacon->clock_ = options.clock;
  beacon->peer_max_age_ = options.peer_max_age;
  beacon->listen_address_ = *bound;
  try {
    beacon->sender_ = std::thread(beacon_sender_loop, plan.line, options.broadcast_target, beacon->stop_,
                                  plan.discoverable, options.send_period);
    beacon->listener_ =
        std::thread(beacon_listener_loop, std::move(*socket), beacon->stop_, beacon->peers_, plan.own_id, options);
  } catch (const std::exception& e) {
    // The destructor stops and joins whichever thread did start; a socket
    // not yet moved into a thread closes with `socket`.
    return fail(ErrorKind::Other, std::string("cannot start the beacon threads: ") + e.what());
  }
  return beacon;
}

DiscoveryBeacon::~DiscoveryBeacon() { stop_and_join(); }

void DiscoveryBeacon::stop_and_join() {
  if (stop_) stop_->request();
  if (sender_.joinable()) sender_.join();
  if (listener_.joinable()) listener_.join();
}

std::vector<DiscoveredPeer> discovered_peers_snapshot(const DiscoveryBeacon& beacon) {
  const auto now = beacon.clock_();
  return beacon.peers_->snapshot(now, beacon.peer_max_age_);
}

BeaconSlot::BeaconSlot(BeaconOptions options) : options_(std::move(options)) {}

BeaconSlot::~BeaconSlot() {
  std::unique_ptr<DiscoveryBeacon> old;
  {
    std::lock_guard lock(mutex_);
    old = std::move(beacon_);
  }
}

std::optional<std::vector<DiscoveredPeer>> BeaconSlot::peers() const {
  std::lock_guard lock(mutex_);
  if (!beacon_) return std::nullopt;
  return discovered_peers_snapshot(*beacon_);
}

bool BeaconSlot::running() const {
  std::lock_guard lock(mutex_);
  return beacon_ != nullptr;
}

std::optional<SocketAddress> BeaconSlot::listen_address() const {
  std::lock_guard lock(mutex_);
  if (!beacon_) return std::nullopt;
  return beacon_->listen_address();
}

void svc_restart_beacon(BeaconSlot& slot, const std::function<Settings()>& copy_settings) {
  {
    // The old beacon is stopped and joined under the slot lock, so readers
    // never see a beacon that is going away.
    std::lock_guard lock(slot.mutex_);
    if (slot.beacon_) {
      slot.beacon_->stop_and_join();
      slot.beacon_.reset();
    }
  }

  const Settings settings = copy_settings();
  const auto plan = beacon_plan(settings, slot.options_.engine_port);
  if (!plan) return;
  auto beacon = DiscoveryBeacon::start(*plan, slot.options_);
  if (!beacon) return;  // discovery stays off until the next restart

  std::unique_ptr<DiscoveryBeacon> displaced;
  {
    std::lock_guard lock(slot.mutex_);
    displaced = std::exchange(slot.beacon_, std::move(*beacon));
  }
  // `displaced` (only if someone else filled the slot meanwhile) is stopped
  // here, outside the lock.
}

}  // namespace bw
