// Storing a newly paired LAN peer in the settings: one rule for both sides of
// a pairing by consent, so the computer that asked and the computer that
// answered keep the same kind of machine record ("peer-<address>", the pair
// token, the engine address) and only differ in where a first-time peer is
// put on the canvas (right of the local machine on the asking side, left of
// it on the answering side).
//
// upsert_paired_peer_machine changes the record it is given and nothing else;
// the caller holds its settings lock across the call (and the save after it).
// Pure otherwise; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/settings.h"

namespace bw {

// The engine port every stored peer address names, whatever port a request
// used to reach it.
inline constexpr std::uint16_t PAIRED_PEER_ENGINE_PORT = 24801;

// Screen size assumed for a first-time peer that did not tell its own.
inline constexpr Resolution PAIRED_PEER_DEFAULT_RESOLUTION{1920, 1080};

// What is stored of a newly paired LAN peer on either side.
struct PairedPeerRecord {
  std::string host;                    // the peer's IPv4 address text, without port
  std::string token;                   // the pair token
  std::optional<std::string> peer_id;  // the id of its discovery beacon, when the request went to a discovered peer
  std::optional<std::string> name;
  std::optional<std::string> os;       // "windows", "macos" or "linux"
  bool size_known = false;             // width and height below are the peer's screen size
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const PairedPeerRecord&) const = default;
};

// "peer-" and the host with every '.' replaced by '-'.
std::string paired_peer_machine_id(std::string_view host);

// Replaces every older record of this peer (same id, same beacon id, same
// address host or same token; never the local machine) by one new machine at
// the end of the list, keeping the older record's place, size and role on the
// canvas and, where the new record lacks them, its name, os and screen size.
// A first-time peer goes off the canvas beside the local machine with the
// opposite role. Returns the new machine's id.
std::string upsert_paired_peer_machine(Settings& settings, const PairedPeerRecord& record, bool answering_side);

// Whether `settings` hold an older record of this peer, one that
// upsert_paired_peer_machine would replace.
bool holds_paired_peer(const Settings& settings, const PairedPeerRecord& record);

// The pairing a stored peer machine stands for (host, token, name, os and its
// screen size), or none unless the machine holds a pair token and an address
// and its id is the one its address's host gives.
std::optional<PairedPeerRecord> paired_peer_record_of(const Machine& machine);

}  // namespace bw
