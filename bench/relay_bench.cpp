// Relay pump throughput, run by hand: 256 MiB (or the size given in MiB as
// the first argument) from a local connection through the sealer, a relay
// connection, the stand-in relay on loopback, the peer's relay connection
// and opener to the peer's local connection; beside it, in the same run, OpenSSL
// ChaCha20-Poly1305 sealing and opening the same bytes in 16 KiB records.
// The last line reads "ratio <pump throughput / seal+open throughput>".
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "engine/relay/relay_handshake.h"
#include "engine/relay/relay_pump.h"
#include "engine/relay/relay_records.h"
#include "support/fake_relay.h"
#include "support/relay_token.h"
#include "transport/relay/relay_connection.h"
#include "transport/socket.h"

using namespace std::chrono_literals;

namespace {

double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

std::shared_ptr<bw::RelayConnection> connect(const bw::test::FakeRelay& relay, const char* me, const char* peer) {
  auto c = bw::relay_connect(relay.url(), bw::test::make_relay_token(bw::test::FAKE_RELAY_TOKEN_SECRET, {me, peer}));
  if (!c) {
    std::fprintf(stderr, "relay connect failed: %s\n", c.error().text.c_str());
    std::exit(1);
  }
  return *c;
}

// A local connection as the engine and the pump have it: loopback TCP, the
// pump's end announcing the segment size it takes. First the engine's end,
// then the pump's.
std::pair<bw::Socket, bw::Socket> local_connection(bool pump_listens) {
  const std::size_t segment = bw::RELAY_LOCAL_MAX_SEGMENT;
  auto listener = bw::listen_tcp(bw::SocketAddress::loopback_v4(0), 128, pump_listens ? segment : 0);
  if (!listener) std::exit(1);
  auto connected = bw::connect_with_timeout(*listener->local_address(), 5s, pump_listens ? 0 : segment);
  auto accepted = bw::accept_connection(*listener);
  if (!connected || !accepted) std::exit(1);
  (void)connected->set_nodelay(true);
  (void)accepted->first.set_nodelay(true);
  if (pump_listens) return {std::move(*connected), std::move(accepted->first)};
  return {std::move(accepted->first), std::move(*connected)};
}

void wait_paired(const bw::RelayConnection& c) {
  for (;;) {
    auto e = bw::relay_recv_event(c, 10s);
    if (!e) std::exit(1);
    if (e->kind == bw::RelayEvent::Kind::Paired) return;
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 256;
  const std::size_t total = mib << 20;
  constexpr std::size_t kPiece = 16'384;
  bw::Digest key{};
  key.fill(7);
  std::vector<std::uint8_t> piece(kPiece, 0x5a);

  // Baseline: seal and open every 16 KiB record.
  const bw::RelayHandshakeBody body{1, 2, 3, 4};  // prefix 1 2 3 4, fresh bytes all zero
  bw::RelaySealer sealer(key, bw::relay_body_prefix(body));
  bw::RelayOpener opener(key);
  if (!opener.accept_handshake_frame(bw::relay_handshake_frame(body))) return 1;
  auto t0 = std::chrono::steady_clock::now();
  for (std::size_t done = 0; done < total; done += kPiece) {
    auto opened = opener.open(sealer.seal(piece));
    if (!opened || opened->size() != kPiece) return 1;
  }
  const double raw = static_cast<double>(total) / seconds_since(t0);

  // The pump through the stand-in relay.
  bw::test::FakeRelayOptions relay_options;
  relay_options.keep_binaries = false;
  bw::test::FakeRelay relay(relay_options);
  auto a = connect(relay, "bench-a", "bench-b");
  auto b = connect(relay, "bench-b", "bench-a");
  wait_paired(*a);
  wait_paired(*b);
  std::optional<std::expected<bw::RelayCryptoState, std::string>> cb;
  std::thread hb([&] { cb.emplace(bw::relay_crypto_handshake(*b, key, 10s)); });
  auto ca = bw::relay_crypto_handshake(*a, key, 10s);
  hb.join();
  if (!ca || !cb || !cb->has_value()) return 1;
  // A's pump listens (the bridge), B's connects to its engine.
  auto pa = std::optional(local_connection(true));
  auto pb = std::optional(local_connection(false));
  auto stop = std::make_shared<std::atomic<bool>>(false);
  std::thread pump_a(bw::relay_pump_session, std::move(pa->second), a, std::move(*ca), stop, bw::RelayPathOptions{});
  std::thread pump_b(bw::relay_pump_session, std::move(pb->second), b, std::move(**cb), stop, bw::RelayPathOptions{});
  a.reset();
  b.reset();

  t0 = std::chrono::steady_clock::now();
  std::thread writer([&] {
    for (std::size_t done = 0; done < total; done += kPiece) {
      if (!pa->first.write_all(piece)) return;
    }
  });
  std::vector<std::uint8_t> buf(1 << 16);
  std::size_t got = 0;
  while (got < total) {
    auto n = pb->first.read_some(buf);
    if (!n || *n == 0) break;
    got += *n;
  }
  const double elapsed = seconds_since(t0);
  writer.join();
  stop->store(true);
  (void)pa->first.shutdown_both();
  (void)pb->first.shutdown_both();
  pump_a.join();
  pump_b.join();
  if (got < total) {
    std::fprintf(stderr, "pump delivered %zu of %zu bytes\n", got, total);
    return 1;
  }
  const double pumped = static_cast<double>(total) / elapsed;
  std::printf("bytes %zu\n", total);
  std::printf("seal+open %.1f MiB/s\n", raw / (1 << 20));
  std::printf("relay pump %.1f MiB/s\n", pumped / (1 << 20));
  std::printf("ratio %.3f\n", pumped / raw);
  return 0;
}
