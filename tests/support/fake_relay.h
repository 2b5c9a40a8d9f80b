// A stand-in for the relay service: a websocket server (ws, or wss with a
// certificate the test hands in) on an ephemeral port that speaks the relay
// protocol as the client expects it (docs/protocol.md, "Relay").
//
// It checks the auth message byte for byte, admits tokens it was told about
// (allow_token) or made with the shared test secret (support/relay_token.h),
// sends the welcome, pairs two devices that name each other, forwards
// signals (keeping those for a device that is not there yet and delivering
// them before its "paired") and binary messages (unchanged, in order),
// reports "peer_gone" and "replaced", answers unknown messages with error
// codes, and records what each device sent. Switches give the faults tests
// need: refusal with or without a code, no welcome, no "paired", noise before
// the welcome, a chosen or missing observed_endpoint, a relay that names a
// listener of its own as every device's address and records what reaches
// it, dropped, duplicated or bit-flipped binary messages, abrupt closes
// and resets, raw messages of any kind, long runs of messages sent as fast
// as a device's connection takes them (a flood of signals, a fast sender),
// and a slow uplink (a device whose messages the relay takes at a bounded
// rate).
//
// Threads: one io thread serves every connection; every public member may be
// called from any thread. Actions on a device are carried out by the io
// thread shortly after the call; wait_until waits for their effects.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/relay_token.h"

namespace bw::test {

struct FakeRelayOptions {
  std::string bind_address = "127.0.0.1";
  std::uint16_t port = 0;  // 0: chosen by the system
  // wss when both are set.
  std::string cert_chain_pem;
  std::string private_key_pem;
  std::string token_secret = std::string(FAKE_RELAY_TOKEN_SECRET);
  // Keep a copy of every binary message for binaries_from. Long runs that
  // never look (the benchmark) turn it off so the record does not grow with
  // every byte moved.
  bool keep_binaries = true;
  // The receive buffer of every device's connection, 0 for the system's own
  // (which grows to megabytes on loopback). What a device sent before it is
  // throttled waits there and drains at the throttled rate, so a test that
  // throttles a fast session bounds it.
  std::size_t receive_buffer = 0;
  // The largest segment device connections send the relay, 0 for the
  // system's (64 KiB on loopback). A throttled device's small receive buffer
  // then holds less than one loopback segment, and the device's sends stall
  // on window updates far below its rate; a network's segment size (about
  // 1.4 kB) lets a loopback device reach it, as over a real uplink.
  std::size_t max_segment = 0;
};

enum class BinaryFault { None, Drop, Duplicate, FlipBit };

class FakeRelay {
 public:
  explicit FakeRelay(FakeRelayOptions options = {});
  ~FakeRelay();
  FakeRelay(const FakeRelay&) = delete;
  FakeRelay& operator=(const FakeRelay&) = delete;

  std::uint16_t port() const;
  // "ws://<host>:<port>/relay", or wss:// with a certificate.
  std::string url(std::string_view host = "127.0.0.1") const;

  // Admits `token` as `device_id`, to meet `peer_device_id`.
  void allow_token(std::string token, std::string device_id, std::string peer_device_id);

  // --- switches, for connections that authenticate from now on ---
  // Answer every auth with {"type":"error","code":<code>} (no "code" member
  // with nullopt) and close.
  void refuse(std::optional<std::string> code);
  void stop_refusing();
  void withhold_welcome(bool on);
  void withhold_paired(bool on);
  // The welcome's observed_endpoint: this text instead of the address the
  // connection came from; omit_observed_endpoint() leaves the member out.
  void observe_as(std::string endpoint);
  void omit_observed_endpoint();
  // The welcome names a TCP listener of the relay's own as observed_endpoint
  // (a relay that wants whatever a client would send to its peer's address);
  // the listener accepts everything and keeps what it receives.
  void name_own_listener();
  // Messages sent after a valid auth and before the welcome: (text?, data).
  void noise_before_welcome(std::vector<std::pair<bool, std::string>> messages);
  // The next `count` forwarded binary messages are dropped, sent twice, or
  // sent with the lowest bit of their last byte flipped.
  void fault_binary(BinaryFault fault, int count = 1);
  // Takes what `device_id` sends at no more than `bytes_per_second` (0: as
  // fast as it comes), as over a slow uplink: the next message is read only
  // once the bytes read so far fit the rate, so the device's own connection
  // fills and pushes back. Holds for the device's connections from now on
  // and for the one it has.
  void throttle(const std::string& device_id, std::size_t bytes_per_second);
  // The same, and once `after_bytes` more of the device's messages have been
  // taken, at `then_bytes_per_second` from then on: a link that slows (or
  // speeds up) in the middle of a transfer.
  void throttle(const std::string& device_id, std::size_t bytes_per_second, std::size_t after_bytes,
                std::size_t then_bytes_per_second);

  // --- actions on the connected session of a device ---
  void send_text(const std::string& device_id, std::string text);
  void send_binary(const std::string& device_id, std::string bytes);
  void send_ping(const std::string& device_id, std::string payload);
  // {"type":"error","code":<code>}
  void send_error(const std::string& device_id, const std::string& code);
  // `count` messages of `bytes` each, made one at a time as the device's
  // connection takes them, so the relay holds one at a time however slowly
  // the device reads. Binary: streamed_binary(i, bytes) for i = 0, 1, ...
  // Signals: {"type":"signal","payload":[0,0,...]} (an array of zeros, the
  // most memory per byte of text when parsed) of about `bytes` each.
  void stream_binary(const std::string& device_id, std::size_t count, std::size_t bytes);
  void flood_signals(const std::string& device_id, std::size_t count, std::size_t bytes);
  static std::string streamed_binary(std::size_t index, std::size_t bytes);
  // Messages of streams a device has not yet been sent.
  std::size_t stream_left(const std::string& device_id) const;
  // Closes the TCP connection without a websocket close.
  void close_abruptly(const std::string& device_id);
  // Once what was sent to the device before has been written, resets the
  // TCP connection (no linger): the device's next send fails with a reset.
  void reset_connection(const std::string& device_id);
  // A websocket close message.
  void close_cleanly(const std::string& device_id);
  // Closes every connection that has not had its welcome (with a websocket
  // close message, or abruptly).
  void hang_up_unwelcomed(bool abrupt);

  // --- the record ---
  // Every first message of a connection, as received.
  std::vector<std::string> auth_messages() const;
  // Text messages after the welcome (pings included), as received.
  std::vector<std::string> texts_from(const std::string& device_id) const;
  // Empty when keep_binaries is off.
  std::vector<std::string> binaries_from(const std::string& device_id) const;
  // Bytes of every binary message the device sent, kept or not.
  std::size_t binary_bytes_from(const std::string& device_id) const;
  std::size_t pings_from(const std::string& device_id) const;
  // Payloads of the websocket pongs the device sent.
  std::vector<std::string> pongs_from(const std::string& device_id) const;
  bool connected(const std::string& device_id) const;
  // Connections closed by the client or the network (not by the relay).
  std::size_t disconnects(const std::string& device_id) const;
  // The relay's own listener (name_own_listener): connections it accepted,
  // and every byte they sent, in arrival order.
  std::size_t own_listener_connections() const;
  std::string own_listener_bytes() const;

  // Waits until `pred` holds; checked whenever the record changes. False
  // when `limit` passes first.
  bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::seconds(20)) const;

  class Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace bw::test
