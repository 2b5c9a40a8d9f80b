/*
 * Derives the shared pairing secret. Each side sends its nonce and PairInfo, then collects the
 * peer's two messages. It hashes a label and both nonces in byte order, so both ends get the same
 * digest. A six-digit code and a hexadecimal token are cut from that digest. pair_hello_exchange
 * drives the messages over the Connection, and the other functions are the pure steps it calls
 * after receiving.
 */
#include "transport/pair_hello.h"

#include <algorithm>
#include <cstdio>
#include <optional>

#include "foundation/text.h"

namespace bw {

Error pairing_error(std::string text) { return Error{ErrorKind::PermissionDenied, std::move(text)}; }

Nonce nonce_bytes(std::uint64_t nonce) {
  Nonce out;
  // Byte i holds bits 8i..8i+7: 0x0102 gives {0x02, 0x01, 0, 0, 0, 0, 0, 0}.
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(nonce >> (8 * i));
  return out;
}

Digest pair_hello_digest(const Nonce& a, const Nonce& b) {
  // std::array compares lexicographically as unsigned bytes.
  const Nonce& first = std::min(a, b);
  // The second nonce is picked by address, not by value. When the nonces are equal, min returns a,
  // so second is b, and the hashed bytes are the same either way.
  const Nonce& second = (&first == &a) ? b : a;
  Sha256Context ctx;
  sha256_update(ctx, PAIR_HELLO_LABEL);
  sha256_update(ctx, std::span<const std::uint8_t>(first));
  sha256_update(ctx, std::span<const std::uint8_t>(second));
  return sha256_finalize(ctx);
}

std::string pair_code_from_digest(const Digest& digest) {
  std::uint64_t v = 0;
  // Worked number: first bytes 0x40, 0x42, 0x0F and then zeros give v = 1000000, so the code is
  // "000000".
  for (int i = 0; i < 8; ++i) v |= std::uint64_t{digest[i]} << (8 * i);
  char code[8];
  // The remainder is below 1,000,000, so six digits and the terminator always fit in 8 bytes.
  std::snprintf(code, sizeof code, "%06u", static_cast<unsigned>(v % 1000000));
  return code;
}

std::string pair_token_from_digest(const Digest& digest) { return hex_encode(digest.data(), digest.size()); }

Result<PairHelloOutcome> pair_hello_exchange(Connection& conn, std::uint64_t own_nonce, const msg::PairInfo& own_info,
                                             std::chrono::steady_clock::time_point deadline) {
  const Nonce own = nonce_bytes(own_nonce);
  // Both sends come before any receive. If each side waited for the peer first, the symmetric
  // exchange would stall until the deadline.
  if (auto s = send_message(conn.socket(), msg::PairHello{own}); !s) return std::unexpected(s.error());
  if (auto s = send_message(conn.socket(), own_info); !s) return std::unexpected(s.error());

  std::optional<Nonce> peer_nonce;
  std::optional<msg::PairInfo> peer_info;
  while (!peer_nonce || !peer_info) {
    auto m = conn_recv_message_by(conn, deadline);
    if (!m) return std::unexpected(m.error());
    // An empty optional from the receive means the stream ended.
    if (!*m) return std::unexpected(pairing_error("pairing failed: peer closed during hello exchange"));
    if (const auto* hello = std::get_if<msg::PairHello>(&**m)) {
      peer_nonce = hello->nonce;
    } else if (const auto* info = std::get_if<msg::PairInfo>(&**m)) {
      peer_info = *info;
    } else {
      return std::unexpected(pairing_error("pairing failed: unexpected frame during hello exchange"));
    }
  }

  // The argument order does not matter, because pair_hello_digest sorts the nonces.
  const Digest digest = pair_hello_digest(own, *peer_nonce);
  return PairHelloOutcome{pair_code_from_digest(digest), pair_token_from_digest(digest), *peer_info};
}

}  // namespace bw
