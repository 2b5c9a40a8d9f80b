// Session authentication, client side, and the reasons of AuthReject.
//
// The controlling computer proves that it holds the pair token by sending its
// SHA-256 digest in Auth and waits a short, fixed time for AuthOk or
// AuthReject. The answering side (the engine's inbound session) replies with
// the messages and reason codes given here.
//
// authenticate_to_peer runs on the thread that owns the Connection; the other
// functions keep no state and may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "foundation/error.h"
#include "transport/connection.h"

namespace bw {

// The reason byte of AuthReject. Values other than these are possible on the
// wire and read as "unknown auth rejection".
enum class AuthRejectReason : std::uint8_t {
  TokenMismatch = 1,      // "pair token mismatch"
  FirstFrameNotAuth = 2,  // "first frame is not Auth"
  AlreadyControlled = 3,  // "already controlled by another machine"
};

// The text of a reason byte; every byte outside 1..3 gives "unknown auth rejection".
std::string_view auth_reject_reason_text(std::uint8_t reason);

struct AuthOptions {
  // How long to wait for the verdict after sending Auth.
  std::chrono::milliseconds verdict_wait{3000};
};

// Sends Auth with SHA-256(pair_token) and waits for the whole verdict until
// one deadline (the socket's read timeout is left alone). Fails with:
// - PermissionDenied "auth rejected by peer (code <r>): <reason text>";
// - InvalidData "auth failed: peer answered with an unexpected frame";
// - UnexpectedEnd "auth failed: peer closed without a verdict";
// - TimedOut "auth failed: peer gave no verdict within 3s" (the wait shown);
// - a send or any other receive error unchanged (a bad frame included).
// Messages that arrived with the verdict stay queued for the session.
Status authenticate_to_peer(Connection& conn, std::string_view pair_token, const AuthOptions& options = {});

// True for a PermissionDenied error whose text contains "auth rejected by
// peer": the peer refused, as opposed to a network failure.
bool is_auth_rejection(const Error& error);

// Sends AuthReject with the reason byte.
Status send_auth_reject(const Socket& socket, std::uint8_t reason);

}  // namespace bw
