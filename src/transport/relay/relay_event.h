// What the relay connection hands its users (RelayEvent) and what they queue
// for the relay (RelayOutbound).
//
// Plain data; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/json.h"

namespace bw {

struct RelayEvent {
  enum class Kind {
    Paired,    // the peer device is at the relay too
    Data,      // one binary message from the peer: `bytes`
    Signal,    // one signal from the peer: `payload`, any JSON value
    PeerGone,  // the peer device left the relay
    Replaced,  // another connection of this device took over; the session has ended
    Error,     // an error report of the relay: `text` is its code
    Closed,    // the session has ended: `text` is the reason
  };
  Kind kind = Kind::Closed;
  std::vector<std::uint8_t> bytes;
  JsonValue payload;
  std::string text;

  static RelayEvent paired() { return {Kind::Paired, {}, {}, {}}; }
  static RelayEvent data(std::vector<std::uint8_t> bytes) { return {Kind::Data, std::move(bytes), {}, {}}; }
  static RelayEvent signal(JsonValue payload) { return {Kind::Signal, {}, std::move(payload), {}}; }
  static RelayEvent peer_gone() { return {Kind::PeerGone, {}, {}, {}}; }
  static RelayEvent replaced() { return {Kind::Replaced, {}, {}, {}}; }
  static RelayEvent error(std::string code) { return {Kind::Error, {}, {}, std::move(code)}; }
  static RelayEvent closed(std::string reason) { return {Kind::Closed, {}, {}, std::move(reason)}; }

  bool operator==(const RelayEvent&) const = default;
};

struct RelayOutbound {
  enum class Kind {
    Data,    // one binary message: `bytes`
    Signal,  // one signal to the peer: `payload`
    Close,   // ends the connection's io thread
  };
  Kind kind = Kind::Close;
  std::vector<std::uint8_t> bytes;
  JsonValue payload;
};

}  // namespace bw
