// The shell's shared state (`AppState`), the options the program runs with
// (`ShellOptions`: fixed ports and waits whose defaults are the shipped
// values; tests pass their own), and the settings writes every part of the
// shell goes through.
//
// AppState is made once by setup_app and registered with the shell; it lives
// until the process ends. Its members, each behind its own lock:
// - settings: `engine.settings`, a SettingsSlot shared by reference with the
//   engine's pairing callback (on_responder_paired);
// - engine: the engine slot (`engine.engine_mutex`, `engine.engine`);
// - beacon: the discovery-beacon slot;
// - code_pair: the pending incoming code-pairing request.
// A member's lock is taken to copy its content or to replace it and released
// before the next step. The settings lock is never held together with
// another lock of AppState; it IS held across a write of settings.json, so
// that two writers of the shell (a save from the pages, a pairing, a grant)
// can never lose each other's change.
//
// settings.json also has a writer outside the shell: the engine's controller
// writes a healed peer address into the file directly. Every write of the
// shell's record goes through the file's one path (commit_settings in
// foundation/settings.h): under the settings lock and the file lock the
// record first takes over what is on disk, then the change is made and
// saved, so neither side undoes the other. After a successful write the
// record is exactly what the file holds.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "account/code_pairing.h"
#include "account/pairing_request.h"
#include "engine/engine_lifecycle.h"
#include "engine/engine_shared.h"
#include "foundation/settings.h"
#include "shell/screen_cell_access.h"
#include "shell/shell_app.h"
#include "transport/beacon.h"
#include "transport/local_ip.h"
#include "updater/updater_options.h"

namespace bw {

// The application's reverse-domain bundle identifier (names the login item).
inline constexpr std::string_view BUNDLE_ID = "com.brindlewave.controls";

// The single-instance port on 127.0.0.1.
inline constexpr std::uint16_t INSTANCE_PORT = 24802;

// A body of a background thread that setup starts with the application handle.
using AppThreadBody = std::function<void(AppHandle)>;

struct AppState;

// An account device to connect to: its account device id, name, operating
// system and LAN IP text (empty when unknown).
struct AccountDeviceTarget {
  std::string device_id;
  std::string name;
  std::string os;
  std::string lan_ip;
  bool operator==(const AccountDeviceTarget&) const = default;
};

// Asks the account service for a connection grant to an account device and
// gives the grant token, or a user text. Blocks for its request (the
// commands run it on the blocking pool).
using ConnectGrantJob = std::function<Result<std::string>(const std::string& device_id)>;

// Connects to an account device with a grant token (directly or through the
// relay), stores it as a machine, saves the settings and restarts a running
// engine; its reply text or a user text. Awaited in the command's task; it
// hands its own slow work to the application's blocking pool.
using ConnectAfterGrant = std::function<Result<std::string>(const AppHandle& app, AppState& state,
                                                            const AccountDeviceTarget& target,
                                                            const std::string& token)>;

struct ShellOptions {
  std::uint16_t instance_port = INSTANCE_PORT;
  // Pause after a failed accept of the single-instance listener.
  std::chrono::milliseconds instance_accept_pause{200};
  // A second start's whole exchange with the port's holder, connect
  // included; the listener's wait for the hello of one connection.
  std::chrono::milliseconds instance_answer_wait{3000};
  std::chrono::milliseconds instance_hello_wait{500};
  std::uint16_t engine_port = ENGINE_PORT;
  EngineOptions engine;
  EngineWorkers engine_workers = default_engine_workers();
  BeaconOptions beacon;
  PairRequestOptions pairing;
  LocalIpProbeOptions local_ip;
  // Manifest locations, programs and waits of the update commands.
  UpdaterOptions updater;
  // The screen cells the screen commands use (the engine's, in the program).
  std::shared_ptr<ScreenCells> screen = std::make_shared<EngineScreenCells>();
  std::string bundle_id = std::string(BUNDLE_ID);

  // The features built in other libraries or on the windowed shell, handed
  // in here: program_shell_options() fills the thread bodies, the install
  // worker, the helper mode and the connect jobs; add_windowed_features()
  // the tray, the floating-window watcher and the window-event handler.
  // Tests leave the ones they do not exercise empty; setup starts each
  // thread body only when it is present.
  AppThreadBody presence_heartbeat;                   // setup step 10
  AppThreadBody code_pair_poll;                       // setup step 11
  AppThreadBody update_check;                         // setup step 12
  std::function<Status(const AppHandle&)> build_tray; // setup step 13
  AppThreadBody float_watcher;                        // setup step 14
  // Where the account commands work: unset members are the configuration
  // folder and the service's address, read at each use (the product); a test
  // names its own for each simulated installation.
  AccountLocation account;
  // The requesting side's waits of pairing by code (its location is replaced
  // by `account`).
  CodePairingOptions code_pairing;
  // Connecting to an account device: the grant request and the connection
  // after it (when empty, devices_connect and start_code_pairing answer "not
  // available" at that step).
  ConnectGrantJob connect_grant_job;
  ConnectAfterGrant connect_after_grant;
  // The update install worker started by install_update (when empty,
  // install_update answers "not available").
  AppThreadBody install_update_worker;
  // The window-event handler (when empty, events go their default way).
  std::function<void(const AppHandle&, ShellWindow&, WindowEvent&)> window_event;
  // The update-helper mode, given the whole command line (when empty, the
  // mode only logs that it is not available).
  std::function<int(const std::vector<std::string>&)> update_helper;
};

struct AppState {
  AppState(Settings settings, ShellOptions options);
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;

  const ShellOptions options;
  // Settings slot and engine slot (the engine's lifecycle works on this).
  EngineHost engine;
  BeaconSlot beacon;
  std::mutex code_pair_mutex;
  // Filled by the code-pairing poll (account/code_pairing.h), which gets
  // {code_pair_mutex, code_pair} as its CodePairSlot.
  std::optional<IncomingCodePairRequest> code_pair;
  // An update install is under way (at most one at a time).
  std::atomic<bool> install_running{false};

  SettingsSlot& settings() { return *engine.settings; }
  // A copy taken under the settings lock.
  Settings copy_settings();
};

// The one way the shell replaces its whole settings record (a save from the
// pages): through commit_settings, `prepare` (when given) merges the current
// record, which has taken over the engine's own writes, into `next`; `next`
// is saved and becomes the shell's record. On a failed or refused save the
// record keeps the engine's writes only and the error is returned.
Status store_settings(SettingsSlot& slot, Settings next,
                      const std::function<void(const Settings& current, Settings& next)>& prepare = {});

// The way a pairing, a grant or a connected account device changes the
// shell's record: through commit_settings; the change stays in memory when
// the save fails (it is written with the next save).
Status change_settings(SettingsSlot& slot, const std::function<void(Settings&)>& change);

// on_responder_paired: stores a pairing made with this computer as the
// answering side (upsert and save through change_settings, then the log
// line). Holds the slot and nothing else.
PairedCallback make_on_responder_paired(std::shared_ptr<SettingsSlot> slot);

// svc_restart_beacon for the application state.
void restart_beacon(AppState& state);

}  // namespace bw
