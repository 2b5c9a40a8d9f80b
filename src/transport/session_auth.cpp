/*
 * Client side of session authentication: sends Auth carrying the SHA-256 digest of the pair token,
 * waits for one verdict frame under a single deadline, and turns each outcome into its own error
 * kind and text. It also maps AuthReject reason bytes to text and sends AuthReject for the
 * answering side. is_auth_rejection recognises a refusal by the kind and text prefix that
 * authenticate_to_peer writes, so those two must change together.
 */
#include "transport/session_auth.h"

#include "foundation/sha256.h"

namespace bw {
namespace {

// "3s" for whole seconds, "250ms" otherwise.
std::string wait_text(std::chrono::milliseconds wait) {
  // 3000 ms gives "3s", 2500 ms gives "2500ms", and zero gives "0s".
  if (wait.count() % 1000 == 0) return std::to_string(wait.count() / 1000) + "s";
  return std::to_string(wait.count()) + "ms";
}

}  // namespace

std::string_view auth_reject_reason_text(std::uint8_t reason) {
  switch (reason) {
    case 1: return "pair token mismatch";
    case 2: return "first frame is not Auth";
    case 3: return "already controlled by another machine";
    default: return "unknown auth rejection";
  }
}

Status authenticate_to_peer(Connection& conn, std::string_view pair_token, const AuthOptions& options) {
  if (auto sent = send_message(conn.socket(), msg::Auth{sha256_digest(pair_token)}); !sent) return sent;

  // One deadline for the whole verdict: a peer that trickles its bytes
  // cannot stretch the wait.
  auto verdict = conn_recv_message_by(conn, std::chrono::steady_clock::now() + options.verdict_wait);

  if (!verdict) {
    // Only a wait timeout becomes TimedOut naming the configured wait; any other receive error is
    // passed back unchanged.
    if (is_wait_timeout(verdict.error())) {
      return fail(ErrorKind::TimedOut, "auth failed: peer gave no verdict within " + wait_text(options.verdict_wait));
    }
    return std::unexpected(verdict.error());
  }
  // An empty received value is read as the peer having closed before answering.
  if (!*verdict) return fail(ErrorKind::UnexpectedEnd, "auth failed: peer closed without a verdict");
  if (is<msg::AuthOk>(**verdict)) return {};
  if (const auto* reject = std::get_if<msg::AuthReject>(&**verdict)) {
    return fail(ErrorKind::PermissionDenied, "auth rejected by peer (code " + std::to_string(reject->reason) +
                                                 "): " + std::string(auth_reject_reason_text(reject->reason)));
  }
  return fail(ErrorKind::InvalidData, "auth failed: peer answered with an unexpected frame");
}

bool is_auth_rejection(const Error& error) {
  // Matches the text authenticate_to_peer builds for AuthReject, so a PermissionDenied error from
  // anywhere else does not count.
  return error.kind == ErrorKind::PermissionDenied && error.text.find("auth rejected by peer") != std::string::npos;
}

Status send_auth_reject(const Socket& socket, std::uint8_t reason) {
  return send_message(socket, msg::AuthReject{reason});
}

}  // namespace bw
