// The running engine's shared state and what a starting engine is given.
//
// `EngineShared` is one reference-counted record shared by the shell's
// `EngineHandle`, the supervisor and every engine thread; it lives until the
// last of them lets go. Every start builds a new one, so a stop flag once set
// stays set for the threads of that engine and threads of an old engine that
// are still winding down never touch the new one's state.
//
// `EngineConfig` is built once per start and moved into the supervisor;
// workers receive the parts they need by value. `EngineOptions` holds every
// wait and retry time of the engine; the defaults are the shipped values and
// tests pass shorter ones.
//
// Locks (each taken alone and briefly, never two at once, except that
// `publish_mutex` is held around a read and replacement of the status cell):
// `status.mutex`, `responder_paired_mutex`, `relay_peer_mutex`,
// `controller_mutex`, `pending_pair_mutex` and a request's own answer lock
// (taken after `pending_pair_mutex` is released). `stop`, `session_gen` and
// `listening_port` are atomics read without a lock.
//
// Status changes of engine threads go through engine_publish and its
// relatives: once `stop` is set an engine publishes nothing more, so the
// "stopped" of the stop (and, after a restart, the new engine's phases in
// engine-status.json) are never overwritten by threads still winding down.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "account/preauth.h"
#include "engine/controller_options.h"
#include "engine/relay/relay_path_options.h"
#include "foundation/engine_status.h"
#include "foundation/settings.h"

namespace bw {

// The engine's TCP port.
inline constexpr std::uint16_t ENGINE_PORT = 24801;

// Every wait of the engine that tests shorten; defaults are the shipped values.
struct EngineOptions {
  // Listener: a bind that fails with "address in use" is retried this often...
  std::chrono::milliseconds bind_retry_interval{150};
  // ...until this long after the first attempt.
  std::chrono::milliseconds bind_retry_for{3000};
  // After a failed accept (say, out of descriptors) the listener waits this
  // long before accepting again, so a lasting failure does not spin.
  std::chrono::milliseconds accept_retry_pause{100};

  // Inbound session: the whole first frame must arrive within this time.
  std::chrono::milliseconds first_frame_timeout{10'000};
  // While waiting for it, the session looks at `stop` this often.
  std::chrono::milliseconds first_frame_stop_poll{250};
  // Connections waiting for their first frame at once; when they are all
  // taken, the listener closes the one that has waited longest to make room
  // for the newcomer (engine/inbound_waiting.h).
  std::size_t max_awaiting_first_frame{64};
  // Listener lines a flood could repeat (refused and dropped connections)
  // are written at most this often, with how many were held back.
  std::chrono::milliseconds listener_log_interval{10'000};
  // Read timeout of an admitted session: the longest gap between two looks at
  // `stop` and at the session generation; nine in a row end a silent session.
  std::chrono::milliseconds session_read_timeout{5'000};

  // Consent pairing: how long a request waits for the local user; none reads
  // BRINDLEWAVE_PAIR_REQ_WAIT_MS (default 60 s) at each request.
  std::optional<std::chrono::milliseconds> pair_request_wait;
  // How often the waiting session looks for the answer.
  std::chrono::milliseconds pair_poll_interval{120};
  // Deadline of the whole pairing hello after consent.
  std::chrono::milliseconds pair_hello_timeout{10'000};

  // Stop: the wake-up connection to the own listener gives up after this.
  std::chrono::milliseconds wake_connect_timeout{2'000};

  // The controlling side: session loop, address healing and pump.
  ControllerOptions controller;

  // The relay path, pump and responder.
  RelayPathOptions relay;
};

// A pairing made with this computer as the answering side.
struct ResponderPairing {
  std::string addr;                       // the peer's IP without port; empty when unknown
  std::string token;                      // the pair token, 64 lower-case hex characters
  std::optional<std::string> os;          // "windows", "macos" or "linux"
  std::optional<std::string> name;        // the name the peer sent in its PairRequest
  std::optional<Resolution> resolution;   // the peer's screen size, when it sent one
  bool operator==(const ResponderPairing&) const = default;
};

// Called on the inbound session thread that completed a pairing as the
// answering side; the shell stores the peer in its settings. Empty = none.
using PairedCallback = std::function<void(ResponderPairing)>;

enum class PairAnswer { None, Accept, Refuse };

// An inbound pairing request waiting for the local user. Shared between the
// waiting session thread and the pages' commands; the answer has its own lock.
class PendingPairRequest {
 public:
  PendingPairRequest(std::string name, std::string id, std::string addr)
      : name(std::move(name)), id(std::move(id)), addr(std::move(addr)) {}

  const std::string name;  // from the PairRequest (peer-supplied)
  const std::string id;    // from the PairRequest (peer-supplied)
  const std::string addr;  // the asking side's socket address

  // A later answer replaces one the session has not yet read.
  void set_answer(bool accept) {
    std::lock_guard lock(mutex_);
    answer_ = accept ? PairAnswer::Accept : PairAnswer::Refuse;
  }
  PairAnswer answer() const {
    std::lock_guard lock(mutex_);
    return answer_;
  }

 private:
  mutable std::mutex mutex_;
  PairAnswer answer_ = PairAnswer::None;
};

// Counts the engine's running threads, so that whoever needs to can wait
// until an engine has wound down completely (tests do, before they end).
class EngineThreadCount {
 public:
  // Held by a running thread; taken before the thread starts.
  class Token {
   public:
    explicit Token(EngineThreadCount* owner) : owner_(owner) {}
    Token(Token&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    Token& operator=(Token&&) = delete;
    Token(const Token&) = delete;
    ~Token() {
      if (owner_ != nullptr) owner_->leave();
    }

   private:
    EngineThreadCount* owner_;
  };

  Token enter();
  std::size_t count() const;
  // True when no thread is running any more; false when the time ran out.
  bool wait_idle(std::chrono::milliseconds timeout) const;

 private:
  void leave();
  mutable std::mutex mutex_;
  mutable std::condition_variable idle_;
  std::size_t count_ = 0;
};

// Which session holds control of this computer.
struct ControllerHold {
  std::string key;          // identity key: machine id, "ip-<addr>" or "acct-<device id>"
  std::uint64_t generation;  // the session generation it was admitted with
  bool operator==(const ControllerHold&) const = default;
};

struct EngineShared {
  EngineShared(std::vector<PreauthEntry> preauth, std::filesystem::path config_dir_path, EngineOptions options = {})
      : preauth(std::move(preauth)), config_dir_path(std::move(config_dir_path)), options(std::move(options)) {}
  EngineShared(const EngineShared&) = delete;
  EngineShared& operator=(const EngineShared&) = delete;

  // Pre-authorisations loaded at start; read-only while the engine runs.
  const std::vector<PreauthEntry> preauth;
  // The configuration directory resolved at start (status file, account files).
  const std::filesystem::path config_dir_path;
  // Waits and retry times of this engine.
  const EngineOptions options;

  // The status cell; starts as "starting" without being published.
  StatusCell status;
  // Serialises publishing with the stop (see engine_publish).
  std::mutex publish_mutex;

  // Pairings made as the answering side since the start, in the order added.
  std::mutex responder_paired_mutex;
  std::vector<ResponderPairing> responder_paired;

  // The account device whose relay session the relay responder bridges now.
  std::mutex relay_peer_mutex;
  std::optional<std::string> relay_peer;

  // Generation of controlling sessions; each admission draws the next value.
  std::atomic<std::uint64_t> session_gen{0};
  std::mutex controller_mutex;
  std::optional<ControllerHold> controller;

  // The inbound pairing request that waits for the local user.
  std::mutex pending_pair_mutex;
  std::shared_ptr<PendingPairRequest> pending_pair;

  // Set once by the stop, never cleared.
  std::atomic<bool> stop{false};

  // The port the listener is bound to, from the bind on (0 before, and for
  // good when the bind failed): the configured port, or the one the system
  // picked for an engine configured with port 0. The stop wakes the listener
  // there; the relay responder of an engine configured with port 0 bridges to
  // it.
  std::atomic<std::uint16_t> listening_port{0};

  // Inbound sessions still waiting for their first frame, those the listener
  // shut down to make room included until they end (FirstFrameRoom).
  std::atomic<std::size_t> awaiting_first_frame{0};

  // The engine's threads still running.
  EngineThreadCount threads;

  bool stopping() const { return stop.load(); }
};

// Publishes a status record for the engine (writes engine-status.json in its
// configuration directory, then replaces the cell), unless the engine is
// stopping. Returns whether it published.
bool engine_publish(EngineShared& shared, EngineStatus status);

// Publishes phase "connecting" for a peer (publish_status_connecting), unless
// the engine is stopping.
bool engine_publish_connecting(EngineShared& shared, std::string_view peer_id, std::string_view peer_name,
                               std::string_view detail);

// Publishes `make(current)` when `want(current)` holds for the current record,
// as one step with respect to the engine's other publishes; nothing while
// stopping. For changes that depend on the current phase.
bool engine_publish_if(EngineShared& shared, const std::function<bool(const EngineStatus&)>& want,
                       const std::function<EngineStatus(const EngineStatus&)>& make);

// The stop's own "stopped": published whatever the flag says.
void engine_publish_stopped(EngineShared& shared);

// Starts a thread of this engine running `body`: named `name` (at most
// THREAD_NAME_MAX bytes are kept), counted in `shared.threads`, every
// exception caught and logged as "engine thread <name> failed: <what>".
// The caller joins or detaches the returned thread.
std::thread spawn_engine_thread(const std::shared_ptr<EngineShared>& shared, std::string name,
                                std::function<void()> body);

// The detached workers the supervisor starts besides the listener. Each is
// the body of a thread the supervisor spawns and detaches; an empty one is
// not started. Each ends by itself once it sees `stop`.
struct EngineWorkers {
  // The controlling side: serves the paired peer of the canvas. Started on
  // every engine start, whatever the local machine's role.
  std::function<void(Settings settings, std::shared_ptr<EngineShared> shared)> controller_session_loop;
  // The standing relay connection for pre-authorised account devices. Started
  // only when the engine has pre-authorisations.
  std::function<void(std::shared_ptr<EngineShared> shared, std::uint16_t port)> relay_responder_loop;
};

// The workers an engine of this program runs (engine_workers.cpp).
EngineWorkers default_engine_workers();

// What a starting engine receives, built once per start.
struct EngineConfig {
  Settings settings;                     // private copy taken at start
  std::shared_ptr<EngineShared> shared;  // the running engine's state
  PairedCallback on_paired;              // stores answering-side pairings; may be empty
  // The engine's TCP port; 0 lets the system pick a free one when the
  // listener binds (EngineShared::listening_port tells which).
  std::uint16_t port = ENGINE_PORT;
  EngineWorkers workers;                 // started by the supervisor besides the listener
};

// What the shell keeps on a running engine. Move-only. Dropping a handle that
// still holds its supervisor stops the engine first (svc_stop_engine);
// dropping one without it only lets go of the shared state.
class EngineHandle {
 public:
  EngineHandle(std::shared_ptr<EngineShared> shared, std::thread supervisor,
               std::shared_ptr<std::atomic<bool>> supervisor_done, std::uint16_t port);
  EngineHandle(EngineHandle&& other) noexcept;
  // Stops the engine this handle held before (as dropping would), then takes over.
  EngineHandle& operator=(EngineHandle&& other) noexcept;
  EngineHandle(const EngineHandle&) = delete;
  EngineHandle& operator=(const EngineHandle&) = delete;
  ~EngineHandle();

  std::shared_ptr<EngineShared> shared;
  // Present from start until svc_stop_engine takes it.
  std::optional<std::thread> supervisor;
  // The configured port (0: the system's choice).
  std::uint16_t port = ENGINE_PORT;

  // The port the listener is bound to; 0 until it is (and when it failed).
  std::uint16_t listening_port() const { return shared ? shared->listening_port.load() : 0; }

  // The supervisor is still held and has not finished: the engine runs (its
  // `stop` may be set, though).
  bool supervisor_running() const;

 private:
  friend void svc_stop_engine(EngineHandle& handle);
  // Set by the supervisor thread as its last step.
  std::shared_ptr<std::atomic<bool>> supervisor_done_;
};

// Stops the engine behind a handle without waiting for its threads: logs
// "engine stop requested", sets `stop`, wakes the listener with one
// connection to 127.0.0.1:<port> (the port it is bound to; none while an
// engine configured with port 0 has not bound yet, since such a listener sees
// the flag right after its bind), hands the supervisor to a detached thread
// that waits for it, and publishes "stopped". Never blocks on engine threads.
void svc_stop_engine(EngineHandle& handle);

}  // namespace bw
