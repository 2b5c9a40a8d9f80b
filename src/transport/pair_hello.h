// The pairing hello: after the answering user accepted a pairing request, both
// ends send a fresh nonce and their PairInfo, and derive the same 32-byte
// digest from the two nonces. The six-digit confirmation code that both sides
// show and the pair token that both store come from that digest. The exchange
// is symmetric: both sides run the same operation.
//
// pair_hello_exchange runs on the thread that owns the Connection and uses it
// exclusively while it runs; the other functions are pure, any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "foundation/error.h"
#include "foundation/sha256.h"
#include "transport/connection.h"
#include "transport/peer_message.h"

namespace bw {

// Hashed in front of the two nonces; both peers must use the same 19 bytes.
inline constexpr std::string_view PAIR_HELLO_LABEL = "brindlewave-pair-v1";
static_assert(PAIR_HELLO_LABEL.size() == 19);

struct PairHelloOutcome {
  std::string code;        // exactly six decimal digits
  std::string pair_token;  // 64 lower-case hexadecimal characters
  msg::PairInfo peer;      // the peer's PairInfo as received
  bool operator==(const PairHelloOutcome&) const = default;
};

// A PermissionDenied error with the text: a failed hello, as opposed to a
// timeout or a network failure.
Error pairing_error(std::string text);

// The nonce bytes on the wire: the little-endian bytes of the value.
Nonce nonce_bytes(std::uint64_t nonce);

// SHA-256 of label, smaller nonce, larger nonce (compared as unsigned bytes
// from the first byte on), so both sides hash the same 35 bytes.
Digest pair_hello_digest(const Nonce& a, const Nonce& b);

// The first 8 digest bytes as a little-endian u64, modulo 1,000,000, as six
// digits with leading zeros.
std::string pair_code_from_digest(const Digest& digest);

// The 32 digest bytes as lower-case hexadecimal.
std::string pair_token_from_digest(const Digest& digest);

// Sends PairHello (own nonce) and PairInfo (own), then receives until the
// peer's PairHello and PairInfo have both arrived, in either order (a repeat
// replaces the earlier value). Any other kind fails with pairing_error
// "pairing failed: unexpected frame during hello exchange"; the end of the
// stream with "pairing failed: peer closed during hello exchange"; send and
// receive errors are returned unchanged; when both messages have not arrived
// by `deadline` (one wait for the whole exchange, however the bytes trickle)
// it fails with TimedOut.
Result<PairHelloOutcome> pair_hello_exchange(Connection& conn, std::uint64_t own_nonce, const msg::PairInfo& own_info,
                                             std::chrono::steady_clock::time_point deadline);

}  // namespace bw
