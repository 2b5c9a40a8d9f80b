// A stand-in relay for one test, tokens it accepts, and helpers to connect
// and read events with generous limits (the waits end as soon as the
// awaited state is there).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <ostream>
#include <string>

#include "support/fake_relay.h"
#include "support/relay_token.h"
#include "test_print.h"
#include "transport/relay/relay_connection.h"

namespace bw {

inline const char* relay_event_kind_name(RelayEvent::Kind kind) {
  switch (kind) {
    case RelayEvent::Kind::Paired: return "Paired";
    case RelayEvent::Kind::Data: return "Data";
    case RelayEvent::Kind::Signal: return "Signal";
    case RelayEvent::Kind::PeerGone: return "PeerGone";
    case RelayEvent::Kind::Replaced: return "Replaced";
    case RelayEvent::Kind::Error: return "Error";
    case RelayEvent::Kind::Closed: return "Closed";
  }
  return "?";
}

inline void PrintTo(const RelayEvent& e, std::ostream* os) {
  *os << relay_event_kind_name(e.kind) << "{bytes=" << e.bytes.size() << ", payload=" << json_to_compact_text(e.payload)
      << ", text=\"" << e.text << "\"}";
}

namespace test {

using namespace std::chrono_literals;

inline constexpr std::chrono::milliseconds kLimit = 20s;

class RelayFixture : public ::testing::Test {
 protected:
  explicit RelayFixture(FakeRelayOptions options = {}) : relay_(std::move(options)) {}

  static std::string token(const std::string& device, const std::string& peer) {
    return make_relay_token(FAKE_RELAY_TOKEN_SECRET, {device, peer});
  }

  RelayOptions options() const {
    RelayOptions o;
    o.trust_anchors_pem = trust_anchors_;
    return o;
  }

  Result<std::shared_ptr<RelayConnection>> try_connect(const std::string& device, const std::string& peer,
                                                       const RelayOptions& o) {
    return relay_connect(relay_.url(host_), token(device, peer), o);
  }

  std::shared_ptr<RelayConnection> connect(const std::string& device, const std::string& peer) {
    return connect(device, peer, options());
  }

  std::shared_ptr<RelayConnection> connect(const std::string& device, const std::string& peer, const RelayOptions& o) {
    auto c = try_connect(device, peer, o);
    EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().text);
    return c ? *c : nullptr;
  }

  // The next event, waiting up to the limit; Closed "no event" when none came.
  static RelayEvent next(const RelayConnection& c, std::chrono::milliseconds limit = kLimit) {
    auto e = relay_recv_event(c, limit);
    return e ? std::move(*e) : RelayEvent::closed("no event");
  }

  // The first Closed event, skipping whatever comes before it.
  static RelayEvent closed_event(const RelayConnection& c) {
    RelayEvent e = next(c);
    while (e.kind != RelayEvent::Kind::Closed) e = next(c);
    return e;
  }

  // Both ends of a pair, each after its "paired".
  std::pair<std::shared_ptr<RelayConnection>, std::shared_ptr<RelayConnection>> pair(const RelayOptions& o) {
    auto a = connect("dev-a", "dev-b", o);
    auto b = connect("dev-b", "dev-a", o);
    if (!a || !b) return {};
    EXPECT_EQ(next(*a).kind, RelayEvent::Kind::Paired);
    EXPECT_EQ(next(*b).kind, RelayEvent::Kind::Paired);
    return {a, b};
  }

  FakeRelay relay_;
  std::string host_ = "127.0.0.1";
  std::string trust_anchors_;
};

// A JSON document from text; Null when it does not parse.
inline JsonValue J(std::string_view text) { return json_parse(text).value_or(JsonValue()); }

inline std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

}  // namespace test
}  // namespace bw
