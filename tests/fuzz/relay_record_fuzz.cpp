// What the relay hands the record layer: the first byte selects how the rest
// is read, as a handshake frame or as a record after a valid handshake. No
// input may crash, and nothing but a well-sealed record may open.
#include <cstddef>
#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

#include "engine/relay/relay_records.h"
#include "fuzz/fuzz_target.h"

BW_FUZZ_TARGET(relay_record) {
  if (size == 0) return 0;
  const std::span<const std::uint8_t> input(data + 1, size - 1);
  bw::Digest key{};
  key.fill(0x42);
  bw::RelayOpener opener(key);
  if (data[0] & 1) {
    const bool ok = opener.accept_handshake_frame(input).has_value();
    if (ok != opener.ready()) __builtin_trap();
    if (ok && input.size() != bw::RELAY_HANDSHAKE_FRAME_SIZE) __builtin_trap();
    // The session built on the same frame takes exactly what the opener
    // takes, less our own prefix; both of its halves then agree with a peer
    // that sent the frame's body and seals under its prefix.
    const bw::RelayHandshakeBody own{1, 2, 3, 4, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9};
    auto session = bw::relay_session_crypto(key, own, input);
    const bool ours = ok && std::equal(own.begin(), own.begin() + 4, input.begin() + 4);
    if (session.has_value() != (ok && !ours)) __builtin_trap();
    if (!ok && !session && session.error().message != bw::RELAY_BAD_HANDSHAKE &&
        session.error().message != bw::RELAY_PEER_EARLIER_VERSION) {
      __builtin_trap();
    }
    if (session) {
      if (!std::equal(opener.peer_body().begin(), opener.peer_body().end(), input.begin() + 4)) __builtin_trap();
      bw::RelaySealer peer(bw::derive_relay_session_key(key, opener.peer_body(), own), opener.peer_prefix());
      const std::uint8_t piece[] = {7, 7};
      if (!session->opener.open(peer.seal(piece))) __builtin_trap();
    }
    return 0;
  }
  const bw::RelayHandshakeBody body{1, 2, 3, 4};
  const bw::RelayNoncePrefix prefix = bw::relay_body_prefix(body);
  if (!opener.accept_handshake_frame(bw::relay_handshake_frame(body))) __builtin_trap();
  auto opened = opener.open(input);
  // Opening in place (as the pump does) gives the same verdict and plaintext.
  bw::RelayOpener in_place(key);
  if (!in_place.accept_handshake_frame(bw::relay_handshake_frame(body))) __builtin_trap();
  std::vector<std::uint8_t> copy(input.begin(), input.end());
  const auto opened_here = in_place.open_in_place(copy);
  if (opened_here.has_value() != opened.has_value()) __builtin_trap();
  if (opened && !std::equal(opened->begin(), opened->end(), opened_here->begin(), opened_here->end())) __builtin_trap();
  if (!opened && opened_here.error().message != opened.error().message) __builtin_trap();
  if (opened) {
    // Only the sealer could have made it: sealing the plaintext again at
    // counter 0 must give the same record.
    bw::RelaySealer sealer(key, prefix);
    const auto again = sealer.seal(*opened);
    if (again.size() != input.size() || !std::equal(again.begin(), again.end(), input.begin())) __builtin_trap();
    if (opener.expected_counter() != 1) __builtin_trap();
  } else if (opener.expected_counter() != 0) {
    __builtin_trap();
  }
  return 0;
}
