/*
 * Finds a new address for a peer that stopped answering at its stored one. It asks the account
 * service first: an online account device with a dialable LAN address, chosen by the peer's name
 * or as the only one. Failing that, it listens for discovery hellos and picks a sender by name or
 * as the only one heard. A candidate equal to the current address or already in the caller's tried
 * set is refused, and the tried set persists across calls. store_healed_address then writes the
 * chosen address into the stored settings.
 */
#include "engine/address_healing.h"

#include <sys/socket.h>

#include <array>
#include <map>
#include <span>

#include "account/account_address.h"
#include "account/account_request.h"
#include "foundation/engine_log.h"
#include "foundation/settings.h"
#include "foundation/text.h"
#include "transport/socket.h"
#include "transport/udp_socket.h"

namespace bw {

Result<bool> store_healed_address(const std::filesystem::path& settings_file, const std::string& peer_id,
                                  const std::optional<std::string>& token, const std::string& healed) {
  // The callback's result reports whether any machine's address differs from before.
  return update_stored_settings(settings_file, [&](Settings& stored) {
    bool changed = false;
    for (Machine& m : stored.machines) {
      // A machine matches by equal tokens when both have one, or by id. So an entry with the
      // peer's token but another id is updated too.
      const bool same_token = token && m.token && *m.token == *token;
      if (!same_token && m.id != peer_id) continue;
      // A machine reached through the relay dials no address: one stored
      // there would only make it look like the device at that address.
      if (m.path == "relay") continue;
      // Already holding this address is no change, so the result is false when every match is
      // already up to date.
      if (m.addr && *m.addr == healed) continue;
      m.addr = healed;
      changed = true;
    }
    return changed;
  });
}

std::vector<DeviceRecord> reachable_account_devices(const std::vector<DeviceRecord>& devices) {
  std::vector<DeviceRecord> out;
  for (const DeviceRecord& d : devices) {
    // A LAN address we would not dial does not make a device reachable, so
    // it cannot be "the only reachable device" either.
    if (!d.is_self && d.online && account_host_address(d.lan_ip)) out.push_back(d);
  }
  return out;
}

std::optional<std::string> account_candidate(const std::vector<DeviceRecord>& devices, const std::string& peer_name,
                                             std::uint16_t port) {
  const std::vector<DeviceRecord> reachable = reachable_account_devices(devices);
  const DeviceRecord* chosen = nullptr;
  for (const DeviceRecord& d : reachable) {
    if (d.name == peer_name) {
      chosen = &d;
      break;
    }
  }
  // Name first, then the sole survivor. For example, reachable devices "A" and "B" with peer name
  // "C" give no candidate.
  if (chosen == nullptr && reachable.size() == 1) chosen = &reachable.front();
  if (chosen == nullptr) return std::nullopt;
  // The port comes from the caller (account_peer_port), not from the device record.
  return account_lan_endpoint(chosen->lan_ip, port);
}

namespace {

std::string endpoint_text(const SocketAddress& from, std::uint16_t port) {
  const std::string ip = ip_text(from);
  if (from.family() == AF_INET6) return "[" + ip + "]:" + std::to_string(port);
  return ip + ":" + std::to_string(port);
}

}  // namespace

std::optional<std::vector<HeardHello>> listen_for_hellos(const std::string& listen_addr, const std::string& own_id,
                                                         const ControllerOptions& options) {
  const auto addr = SocketAddress::parse(listen_addr);
  if (!addr) return std::nullopt;
  // No SO_REUSEADDR: beside the discovery listener this bind must fail.
  auto socket = bind_udp(*addr, false);
  if (!socket) return std::nullopt;
  if (options.heal_listening) {
    // Reports the port actually bound, which differs from listen_addr's when that asks for port 0.
    if (auto local = socket->local_address()) options.heal_listening(local->port());
  }
  (void)socket->set_read_timeout(options.heal_recv_timeout);

  // The latest hello of each computer, in the order first heard.
  std::vector<HeardHello> heard;
  // Maps a computer's id to its slot in heard, so a later hello replaces the earlier one in place.
  std::map<std::string, std::size_t> index;
  std::array<std::uint8_t, 2048> buffer{};
  const auto started = std::chrono::steady_clock::now();
  // The read timeout wakes receive_datagram regularly, so the loop re-checks the clock and ends
  // after heal_listen_for even in silence.
  while (std::chrono::steady_clock::now() - started < options.heal_listen_for) {
    auto datagram = receive_datagram(*socket, buffer);
    if (!datagram) continue;  // timeouts and errors alike
    // Only the bytes received are parsed, not the whole buffer.
    auto hello = parse_hello_line(std::span<const std::uint8_t>(buffer.data(), datagram->size));
    // This installation's own hellos are ignored.
    if (!hello || hello->id == own_id) continue;
    HeardHello item{*hello, endpoint_text(datagram->from, hello->port)};
    if (auto it = index.find(hello->id); it != index.end()) {
      heard[it->second] = std::move(item);
    } else {
      index.emplace(hello->id, heard.size());
      heard.push_back(std::move(item));
    }
  }
  // An empty list means the socket was bound but nothing was heard. nullopt means the bind or the
  // address failed.
  return heard;
}

std::optional<std::string> beacon_candidate(const std::vector<HeardHello>& heard, const std::string& peer_name) {
  for (const HeardHello& h : heard) {
    if (h.hello.name == peer_name) return h.sender;
  }
  // With no name match, a lone sender is taken; two or more unmatched senders give nothing.
  if (heard.size() == 1) return heard.front().sender;
  return std::nullopt;
}

std::optional<std::string> heal_peer_address(const HealingInput& input, std::set<std::string>& tried,
                                             const ControllerOptions& options) {
  // The current address goes into tried, so a later call for this peer still refuses it after
  // current_addr changes.
  if (input.current_addr) tried.insert(*input.current_addr);
  auto usable = [&](const std::string& candidate) {
    return !(input.current_addr && *input.current_addr == candidate) && !tried.contains(candidate);
  };

  std::optional<std::string> found;
  // Not signed in, or the service unreachable: this source gives nothing.
  if (auto devices = fetch_devices(input.config_dir, account_api_base())) {
    if (auto candidate = account_candidate(*devices, input.peer_name, options.account_peer_port);
        candidate && usable(*candidate)) {
      found = std::move(candidate);
    }
  }
  if (!found) {
    auto heard = listen_for_hellos(options.heal_listen_addr, input.own_install_id, options);
    // A failed bind, for example beside the running discovery listener, ends the search without a
    // result.
    if (!heard) return std::nullopt;
    auto candidate = beacon_candidate(*heard, input.peer_name);
    if (!candidate || !usable(*candidate)) return std::nullopt;
    found = std::move(candidate);
  }
  elog_append("controller: " + log_text_cut(input.peer_name) + " not answering at " + input.current_addr.value_or("<none>") +
              "; will try rediscovered " + *found);
  // The returned address is not added to tried here; only a later call that has it as current_addr
  // records it.
  return found;
}

}  // namespace bw
