// Address healing: finding the served peer at another address when it no
// longer answers at the one it was paired at.
//
// Two sources, in order: the account's device list (the device of the same
// name that is online with a LAN address, or the only such device), then one
// short listen for LAN beacon hellos on the beacon's UDP port (the hello of
// the same name, or the only computer heard). A candidate already tried, or
// equal to the current address, is dropped. The listening socket does not set
// SO_REUSEADDR: while this computer's own discovery listener holds the port,
// the bind fails and healing ends without a result.
//
// Once a session at a found address passed the injection probe, the pump
// stores it in settings.json (store_healed_address).
//
// Runs on the session loop's thread; blocks for one account request and at
// most the listening time. Any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "account/device_list.h"
#include "engine/controller_options.h"
#include "foundation/error.h"
#include "transport/hello_line.h"

namespace bw {

struct HealingInput {
  std::string peer_name;
  std::optional<std::string> current_addr;  // the record's address
  std::string own_install_id;               // this computer's beacon id (ignored when heard)
  std::filesystem::path config_dir;         // where the account sign-in lives
};

// Looks for a new address; adds the current one to `tried`. The candidate
// "<ip>:<port>" or none. Logs "controller: <name> not answering at <addr>;
// will try rediscovered <candidate>" when it finds one.
std::optional<std::string> heal_peer_address(const HealingInput& input, std::set<std::string>& tried,
                                             const ControllerOptions& options);

// Stores a healed address in the settings file itself (the shell's copy takes
// it over at its next write): on every machine with the peer's pair token,
// or with its id, whose address differs and which is not reached through the
// relay (path "relay"). Goes through the file's one locked read-merge-write
// path, so whatever another writer stores at the same moment is kept. A missing, damaged or unreadable file is left alone.
// Whether the file changed, or the write's error.
Result<bool> store_healed_address(const std::filesystem::path& settings_file, const std::string& peer_id,
                                  const std::optional<std::string>& token, const std::string& healed);

// The account's devices that can be reached on the LAN: not this device,
// online, with a LAN address account_host_address accepts; in list order.
std::vector<DeviceRecord> reachable_account_devices(const std::vector<DeviceRecord>& devices);

// The candidate from the account's devices: the reachable device named
// `peer_name`, else the only reachable device; "<lan_ip>:<port>".
std::optional<std::string> account_candidate(const std::vector<DeviceRecord>& devices, const std::string& peer_name,
                                             std::uint16_t port);

// One hello heard while listening, with its sender's IP address.
struct HeardHello {
  HelloLine hello;
  std::string sender;  // "<ip>:<hello port>", ready to connect to
};

// Listens on `listen_addr` (no SO_REUSEADDR) for `listen_for`, keeping the
// latest hello of each id other than `own_id`; tells `heal_listening` the
// port it bound. None when the port cannot be bound.
std::optional<std::vector<HeardHello>> listen_for_hellos(const std::string& listen_addr, const std::string& own_id,
                                                         const ControllerOptions& options);

// The hello named `peer_name`, else the only one heard; its "<ip>:<port>".
std::optional<std::string> beacon_candidate(const std::vector<HeardHello>& heard, const std::string& peer_name);

}  // namespace bw
