// The LAN discovery beacon: a sender thread that broadcasts this computer's
// hello line once a period (only while `general.discoverable` is on) and a
// listener thread that records the hello lines of other computers in a peer
// table. With `general.discovery` off no beacon runs at all: nothing is bound
// and no thread exists.
//
// Ownership: the shell keeps one BeaconSlot for the life of the process. The
// slot owns the running DiscoveryBeacon, which owns both threads; the threads
// share the stop and the peer table with it. Destroying a beacon (or the
// slot) requests the stop and joins both threads: the sender's wait ends at
// once, the listener notices within its receive timeout (200 ms).
//
// Threads and locks: svc_restart_beacon runs on the shell's main thread (setup
// and each save of the settings). It holds the slot lock while it stops and
// joins the old beacon and while it stores the new one, never while it copies
// the settings. Readers (the discovery commands) take the slot lock and then
// the peer table's lock; nothing takes them the other way round.
//
// Failures are silent by design: a port that cannot be bound leaves the slot
// empty until the next restart, send and receive errors are skipped. Nothing
// from the network is logged.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "foundation/error.h"
#include "foundation/settings.h"
#include "foundation/stop_signal.h"
#include "transport/discovered_peers.h"
#include "transport/socket.h"

namespace bw {

inline constexpr std::uint16_t BEACON_PORT = 24800;
inline constexpr std::uint16_t BEACON_ENGINE_PORT = 24801;

// Where the beacon listens and sends, and how long it waits. The defaults
// are the production values; tests use loopback addresses, ephemeral ports,
// short waits and their own clock.
struct BeaconOptions {
  // The listener's bind address (SO_REUSEADDR, SO_BROADCAST). Port 0 picks a
  // free port (DiscoveryBeacon::listen_address tells which).
  std::string listen_address = "0.0.0.0:24800";
  // Where the sender sends the line; resolved before every send.
  std::string broadcast_target = "255.255.255.255:24800";
  // The engine port written into the line.
  std::uint16_t engine_port = BEACON_ENGINE_PORT;
  std::chrono::milliseconds send_period{1000};
  // The listener's receive timeout: how often it prunes and publishes when
  // the network is quiet, and so how fast it notices the stop.
  std::chrono::milliseconds receive_timeout{200};
  // The pause after a receive error other than a timeout.
  std::chrono::milliseconds receive_error_pause{200};
  std::chrono::seconds peer_max_age = PEER_MAX_AGE;
  // Most entries the table holds. Hellos cost nothing to forge, so a flood of
  // made-up ids must not grow the table (and each publish copy) without end;
  // once full, hellos of new ids are dropped until entries age out.
  std::size_t max_peers = 1024;
  MonotonicClock clock = [] { return std::chrono::steady_clock::now(); };
};

using StopFlag = std::shared_ptr<std::atomic<bool>>;
// The beacon's own stop: it ends the sender's wait at once.
using BeaconStop = std::shared_ptr<StopSignal>;

// What a beacon announces and whom it ignores, taken from the settings.
struct BeaconPlan {
  std::string line;       // the hello line the sender broadcasts
  std::string own_id;     // install_id: hellos with this id are never listed
  bool discoverable = false;
};

// None when the settings allow no beacon: `general.discovery` off, no local
// machine (the machine whose id is self_id), or its os not an OsKind text.
// The line carries install_id (not self_id), the local machine's os, the
// engine port, its stored resolution and its name.
std::optional<BeaconPlan> beacon_plan(const Settings& settings, std::uint16_t engine_port = BEACON_ENGINE_PORT);

// The sender thread's body: binds its own UDP socket (0.0.0.0, any port,
// SO_BROADCAST) and, until `stop` is requested, sends `line` to the first
// address of `target` when `discoverable` is on, then waits `period` (a stop
// ends the wait). Every failure is skipped; without a socket it ends at once.
void beacon_sender_loop(std::string line, std::string target, BeaconStop stop, bool discoverable,
                        std::chrono::milliseconds period);

// The listener thread's body: receives hello lines on `socket` (which has its
// receive timeout set), records every valid one whose id is not `own_id` in
// a working map, prunes and publishes it into `peers`; also after every
// receive timeout. Runs until `stop` is requested, checked after every pass.
void beacon_listener_loop(Socket socket, BeaconStop stop, std::shared_ptr<PeerTable> peers, std::string own_id,
                          BeaconOptions options);

class DiscoveryBeacon {
 public:
  // Binds the listening socket (SO_REUSEADDR, SO_BROADCAST, receive timeout)
  // and starts the sender and then the listener. Fails, with nothing left
  // running or bound, when the socket or a thread cannot be made.
  static Result<std::unique_ptr<DiscoveryBeacon>> start(const BeaconPlan& plan, const BeaconOptions& options);

  ~DiscoveryBeacon();
  DiscoveryBeacon(const DiscoveryBeacon&) = delete;
  DiscoveryBeacon& operator=(const DiscoveryBeacon&) = delete;

  // Requests the stop and waits for both threads. Idempotent.
  void stop_and_join();

  // Where the listener is bound.
  const SocketAddress& listen_address() const { return listen_address_; }

 private:
  DiscoveryBeacon() = default;
  friend std::vector<DiscoveredPeer> discovered_peers_snapshot(const DiscoveryBeacon& beacon);

  std::thread sender_;
  std::thread listener_;
  BeaconStop stop_;
  std::shared_ptr<PeerTable> peers_;
  MonotonicClock clock_;
  std::chrono::seconds peer_max_age_{PEER_MAX_AGE};
  SocketAddress listen_address_;
};

// Copies of the entries heard within the maximum age (by the beacon's clock,
// taken before the table's lock), ordered by id.
std::vector<DiscoveredPeer> discovered_peers_snapshot(const DiscoveryBeacon& beacon);

// The shell's beacon slot: empty while discovery is off, else the running
// beacon. The shell's application state holds one for the life of the
// process.
class BeaconSlot {
 public:
  explicit BeaconSlot(BeaconOptions options = {});
  ~BeaconSlot();
  BeaconSlot(const BeaconSlot&) = delete;
  BeaconSlot& operator=(const BeaconSlot&) = delete;

  // For the discovery commands: none while the slot is empty (discovery is
  // off), else discovered_peers_snapshot of the running beacon. Takes the slot
  // lock, then the table's lock.
  std::optional<std::vector<DiscoveredPeer>> peers() const;

  bool running() const;

  // Where the running beacon listens; none while the slot is empty.
  std::optional<SocketAddress> listen_address() const;

 private:
  friend void svc_restart_beacon(BeaconSlot& slot, const std::function<Settings()>& copy_settings);

  mutable std::mutex mutex_;
  std::unique_ptr<DiscoveryBeacon> beacon_;
  const BeaconOptions options_;
};

// Stops the slot's beacon, if any (joining both threads), then starts a new
// one when the settings allow it. `copy_settings` returns a copy of the
// current settings, taken under the caller's settings lock; it is called
// without the slot lock held. Reports nothing: when the settings allow no
// beacon or the port cannot be bound, the slot stays empty. Call from one
// thread (the shell's main thread), so the slot gains no beacon elsewhere.
void svc_restart_beacon(BeaconSlot& slot, const std::function<Settings()>& copy_settings);

}  // namespace bw
