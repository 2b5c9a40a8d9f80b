/*
 * Exercises the client side of the session handshake against scripted and socket-pair peers. Each
 * test sends or expects one Auth frame carrying the token's SHA-256 digest, then checks the
 * verdict mapping: AuthOk succeeds, AuthReject becomes a PermissionDenied error whose text names
 * the code, and closes, stray frames, bad framing and silence each give their own error kind. Most
 * cases also check that the socket is left with no receive timeout and that the scripted peer saw
 * exactly its script, via finish() returning an empty string. Later tests cover frames queued
 * behind the verdict, send failure, the rejection predicate and sending a reject.
 */
#include "transport/session_auth.h"

#include <sys/socket.h>

#include <gtest/gtest.h>

#include "foundation/sha256.h"
#include "support/scripted_peer.h"
#include "support/trickler.h"
#include "test_print.h"

namespace bw {
namespace {

using namespace std::chrono_literals;
using namespace bw::test;
using Bytes = std::vector<std::uint8_t>;

constexpr std::string_view kToken = "3f7a0c2e9b1d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f6a7b8c9d0e1f2a3b";

// Fails the test but still dereferences the result, so a connect failure is reported before the
// test goes on to fail or crash.
Connection connect_to(const ScriptedPeer& peer) {
  auto c = connect_peer(peer.address(), 2s);
  if (!c) ADD_FAILURE() << c.error().text;
  return std::move(*c);
}

bool reads_block(const Socket& s) {
  // Starts from a nonzero value, so a getsockopt that leaves tv untouched cannot look like a zero
  // timeout.
  timeval tv{1, 1};
  socklen_t len = sizeof tv;
  // True only when SO_RCVTIMEO reads back as zero, meaning reads block with no deadline; the tests
  // use it to check that the handshake leaves no verdict deadline on the socket.
  return ::getsockopt(s.fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, &len) == 0 && tv.tv_sec == 0 && tv.tv_usec == 0;
}

TEST(AuthenticateToPeer, AuthOkSucceedsAndSendsTheTokenDigest) {
  auto peer = ScriptedPeer::serve({expect(msg::Auth{sha256_digest(kToken)}), send(msg::AuthOk{}), expect_end()});
  Connection conn = connect_to(*peer);
  auto r = authenticate_to_peer(conn, kToken);
  EXPECT_TRUE(r.has_value()) << r.error().text;
  EXPECT_TRUE(reads_block(conn.socket()));
  // Shutting down our side lets the peer's expect_end() see end of stream so finish() can return.
  conn.socket().shutdown_both().value();
  EXPECT_EQ(peer->finish(), "");
}

TEST(AuthenticateToPeer, EachRejectReasonHasItsText) {
  struct Case {
    std::uint8_t reason;
    const char* text;
  };
  const Case cases[] = {
      {1, "auth rejected by peer (code 1): pair token mismatch"},
      {2, "auth rejected by peer (code 2): first frame is not Auth"},
      {3, "auth rejected by peer (code 3): already controlled by another machine"},
      {0, "auth rejected by peer (code 0): unknown auth rejection"},
      {9, "auth rejected by peer (code 9): unknown auth rejection"},
      {255, "auth rejected by peer (code 255): unknown auth rejection"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // No expect_end() here: after a reject the peer's script is already complete.
    auto peer = ScriptedPeer::serve({expect_kind<msg::Auth>(), send(msg::AuthReject{c.reason})});
    Connection conn = connect_to(*peer);
    auto r = authenticate_to_peer(conn, kToken);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), (Error{ErrorKind::PermissionDenied, c.text}));
    EXPECT_TRUE(is_auth_rejection(r.error()));
    EXPECT_TRUE(reads_block(conn.socket()));
    EXPECT_EQ(peer->finish(), "");
  }
}

TEST(AuthenticateToPeer, OtherOutcomes) {
  struct Case {
    const char* name;
    Script script;
    AuthOptions options;
    Error want;
  };
  Case cases[] = {
      {"peer closes", {expect_kind<msg::Auth>(), close_connection()}, {},
       {ErrorKind::UnexpectedEnd, "auth failed: peer closed without a verdict"}},
      {"peer answers Pong", {expect_kind<msg::Auth>(), send(msg::Pong{})}, {},
       {ErrorKind::InvalidData, "auth failed: peer answered with an unexpected frame"}},
      {"oversized frame header", {expect_kind<msg::Auth>(), send_raw({0, 0, 0x20, 0})}, {},
       {ErrorKind::InvalidData, "frame payload 2097152 exceeds max 1048576"}},
      {"broken frame", {expect_kind<msg::Auth>(), send_raw({2, 0, 0, 0, 10, 0})}, {},
       {ErrorKind::InvalidData, "protocol error: frame length mismatch"}},
      {"silent peer, short wait", {expect_kind<msg::Auth>(), expect_end()}, {250ms},
       {ErrorKind::TimedOut, "auth failed: peer gave no verdict within 250ms"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto peer = ScriptedPeer::serve(std::move(c.script));
    Connection conn = connect_to(*peer);
    auto r = authenticate_to_peer(conn, kToken, c.options);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.want);
    EXPECT_FALSE(is_auth_rejection(r.error()));
    EXPECT_TRUE(reads_block(conn.socket()));
    conn.socket().shutdown_both().value();
    EXPECT_EQ(peer->finish(), "");
  }
}

// The verdict wait as shipped: three seconds, and its exact text.
TEST(AuthenticateToPeer, SilentPeerTimesOutAfterThreeSeconds) {
  ScriptedPeerOptions options;
  // The peer must outlast the 3s verdict wait, or its own expect_end() would give up first.
  options.expect_timeout = 6000ms;
  auto peer = ScriptedPeer::serve({expect_kind<msg::Auth>(), expect_end()}, options);
  Connection conn = connect_to(*peer);
  const auto t0 = std::chrono::steady_clock::now();
  auto r = authenticate_to_peer(conn, kToken);
  const auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), (Error{ErrorKind::TimedOut, "auth failed: peer gave no verdict within 3s"}));
  // A lower bound only, with 100ms of slack for timer granularity; no upper bound is checked.
  EXPECT_GE(took, 2900ms);
  EXPECT_TRUE(reads_block(conn.socket()));
  conn.socket().shutdown_both().value();
  EXPECT_EQ(peer->finish(), "");
}

// A peer that trickles its verdict a byte at a time gets no longer than the
// verdict wait for the whole of it.
TEST(AuthenticateToPeer, TrickledVerdictEndsAtTheDeadline) {
  auto p = socket_pair();
  ASSERT_TRUE(p.has_value());
  Connection conn = wrap_connection(std::move(p->first));
  // A verdict padded to many bytes (an AuthOk followed by a long text frame
  // would do as well): the first frame is the trickled one.
  const Bytes slow = encode_message(msg::ClipboardText{std::string(40, 'x')});
  Trickler trickler(std::move(p->second), slow, 20ms);
  AuthOptions options;
  options.verdict_wait = 200ms;
  auto r = authenticate_to_peer(conn, kToken, options);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), (Error{ErrorKind::TimedOut, "auth failed: peer gave no verdict within 200ms"}));
  // The trickler is still sending, so the deadline covered the whole verdict rather than
  // restarting with each byte.
  EXPECT_FALSE(trickler.finished());
}

TEST(AuthenticateToPeer, MessagesBehindTheVerdictStayQueued) {
  Bytes both = encode_message(msg::AuthOk{});
  const Bytes ping = encode_message(msg::Ping{});
  // Both frames go out in one write, so the handshake's read can pull the Ping in with the AuthOk;
  // it must keep it queued, not drop it.
  both.insert(both.end(), ping.begin(), ping.end());
  auto peer = ScriptedPeer::serve({expect_kind<msg::Auth>(), send_raw(both), expect_end()});
  Connection conn = connect_to(*peer);
  ASSERT_TRUE(authenticate_to_peer(conn, kToken).has_value());
  EXPECT_EQ(conn.queued_messages(), 1u);
  // Nothing more is sent: the Ping must come without reading.
  conn.socket().set_read_timeout(100ms).value();
  auto m = conn_recv_message(conn);
  // Fails on an error and also on a clean end, which comes back as an empty value.
  ASSERT_TRUE(m && *m) << (m ? "end" : m.error().text);
  EXPECT_TRUE(is<msg::Ping>(**m));
  conn.socket().shutdown_both().value();
  EXPECT_EQ(peer->finish(), "");
}

TEST(AuthenticateToPeer, SendFailureIsReturned) {
  auto p = socket_pair();
  ASSERT_TRUE(p.has_value());
  // Closing the far end makes the Auth send fail; the error kind checked is BrokenPipe.
  p->second.close();
  Connection conn = wrap_connection(std::move(p->first));
  auto r = authenticate_to_peer(conn, kToken);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, ErrorKind::BrokenPipe);
}

TEST(IsAuthRejection, NeedsKindAndPhrase) {
  // Only the PermissionDenied kind together with the "auth rejected by peer" text counts; each of
  // the three other lines drops one of the two.
  EXPECT_TRUE(is_auth_rejection({ErrorKind::PermissionDenied, "auth rejected by peer (code 1): pair token mismatch"}));
  EXPECT_FALSE(is_auth_rejection({ErrorKind::PermissionDenied, "pairing failed: peer closed during hello exchange"}));
  EXPECT_FALSE(is_auth_rejection({ErrorKind::TimedOut, "auth rejected by peer (code 1): pair token mismatch"}));
  EXPECT_FALSE(is_auth_rejection({ErrorKind::TimedOut, "auth failed: peer gave no verdict within 3s"}));
}

TEST(SendAuthReject, ArrivesWithItsReason) {
  auto p = socket_pair();
  ASSERT_TRUE(p.has_value());
  // AlreadyControlled arrives as reason 3, the code whose text says another machine already has
  // control.
  ASSERT_TRUE(send_auth_reject(p->first, static_cast<std::uint8_t>(AuthRejectReason::AlreadyControlled)).has_value());
  Connection conn = wrap_connection(std::move(p->second));
  auto m = recv_message(conn);
  ASSERT_TRUE(m && *m);
  EXPECT_TRUE(**m == PeerMessage(msg::AuthReject{3}));
}

}  // namespace
}  // namespace bw
