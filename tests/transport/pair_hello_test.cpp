/*
 * Tests pair_hello_exchange, which sends our PairHello nonce and PairInfo, reads the peer's, and
 * derives a six-digit code and a 64-character hex token from a SHA-256 digest of both nonces.
 * Tests either run two real exchanges against each other over a socket pair or run one against a
 * ScriptedPeer that sends and expects frames in a set order. The helpers recompute digest and code
 * independently, so the outcome is checked against the description rather than against the code
 * itself. Failure cases check the exact Error, and the digest tests pin nonce ordering and the
 * code and token formats.
 */
#include "transport/pair_hello.h"

#include <gtest/gtest.h>

#include <future>
#include <algorithm>

#include "foundation/sha256.h"
#include "foundation/text.h"
#include "support/scripted_peer.h"
#include "support/trickler.h"
#include "test_print.h"

namespace bw {
namespace {

using namespace std::chrono_literals;
using namespace bw::test;
using Bytes = std::vector<std::uint8_t>;

// The digest as a peer computes it from the description: label, then the
// nonce whose bytes sort first, then the other.
Digest expected_digest(const Nonce& first, const Nonce& second) {
  std::string bytes = "brindlewave-pair-v1";
  bytes.append(first.begin(), first.end());
  bytes.append(second.begin(), second.end());
  // 19 label bytes plus two 8-byte nonces give 35, which guards against a Nonce of another size.
  EXPECT_EQ(bytes.size(), 35u);
  return sha256_digest(bytes);
}

std::string expected_code(const Digest& d) {
  std::uint64_t v = 0;
  // Reads the first eight digest bytes little-endian, d[0] lowest: d[0]=42 with the rest zero
  // gives v=42 and the code "000042".
  for (int i = 7; i >= 0; --i) v = (v << 8) | d[i];
  std::string s = std::to_string(v % 1000000);
  // Left-pads with zeros to six digits, for any remainder below 1000000.
  return std::string(6 - s.size(), '0') + s;
}

// ours goes through the exchange as a Connection; theirs is the raw socket handed to the
// ScriptedPeer.
struct Ends {
  Connection ours;
  Socket theirs;
};

// A five-second deadline that ordinary cases never reach; the timeout tests pass their own,
// shorter ones.
std::chrono::steady_clock::time_point soon() { return std::chrono::steady_clock::now() + 5s; }

Ends make_ends() {
  auto p = socket_pair();
  if (!p) ADD_FAILURE() << p.error().text;
  return Ends{wrap_connection(std::move(p->first)), std::move(p->second)};
}

TEST(PairHello, BothSidesAgreeOnCodeAndToken) {
  auto p = socket_pair();
  ASSERT_TRUE(p.has_value());
  Connection a = wrap_connection(std::move(p->first));
  Connection b = wrap_connection(std::move(p->second));
  const msg::PairInfo info_a{2560, 1600, 2};
  const msg::PairInfo info_b{1920, 1080, 1};
  // Both exchanges run at once, b on an async thread, since each side waits for the other's
  // frames.
  auto fb = std::async(std::launch::async, [&] { return pair_hello_exchange(b, 0x1122334455667788ULL, info_b, soon()); });
  auto ra = pair_hello_exchange(a, 0x8877665544332211ULL, info_a, soon());
  auto rb = fb.get();
  ASSERT_TRUE(ra.has_value()) << ra.error().text;
  ASSERT_TRUE(rb.has_value()) << rb.error().text;
  EXPECT_EQ(ra->code, rb->code);
  EXPECT_EQ(ra->pair_token, rb->pair_token);
  EXPECT_EQ(ra->peer, info_b);
  EXPECT_EQ(rb->peer, info_a);
  const auto digits_of = [](const std::string& s, std::string_view set) {
    return std::all_of(s.begin(), s.end(), [set](char c) { return set.find(c) != std::string_view::npos; });
  };
  EXPECT_EQ(ra->code.size(), 6u);
  EXPECT_TRUE(digits_of(ra->code, "0123456789"));
  EXPECT_EQ(ra->pair_token.size(), 64u);
  EXPECT_TRUE(digits_of(ra->pair_token, "0123456789abcdef"));
  // Little-endian nonce bytes: a's nonce starts with 0x11, b's with 0x88, so a's is first.
  const Digest d = expected_digest(nonce_bytes(0x8877665544332211ULL), nonce_bytes(0x1122334455667788ULL));
  // The token is the lowercase hex of the whole digest and the code comes from its first eight
  // bytes, so both sides share one value.
  EXPECT_EQ(ra->pair_token, hex_encode(d.data(), d.size()));
  EXPECT_EQ(ra->code, expected_code(d));
}

// Whatever order and timing the peer's two frames have, the outcome is the same.
TEST(PairHello, PeerFramesInEitherOrder) {
  const std::uint64_t own = 0x0000000000000005ULL;  // bytes 05 00 .. 00
  const Nonce peer_nonce = {0x04, 0xff, 0, 0, 0, 0, 0, 0x01};
  const msg::PairInfo own_info{1440, 900, 2};
  const msg::PairInfo peer_info{3840, 2160, 3};
  // 04 ... sorts before 05 ... although its little-endian value is larger.
  const Digest d = expected_digest(peer_nonce, nonce_bytes(own));
  const PairHelloOutcome want{expected_code(d), hex_encode(d.data(), d.size()), peer_info};

  // What the scripted peer must read from us, in order: our hello carrying our nonce, then our
  // info.
  const auto expect_own = [&] {
    return Script{expect(msg::PairHello{nonce_bytes(own)}), expect(own_info)};
  };
  struct Case {
    const char* name;
    Script script;
  };
  // Cases 0 and 1 read ours before sending; 2 and 3 send first; 4 sends a hello with nonce 99
  // before the real one, and the want outcome shows the later hello replaced it.
  Case cases[] = {
      {"hello then info, after ours", expect_own()},
      {"info then hello, after ours", expect_own()},
      {"hello then info, before ours", {}},
      {"info then hello, before ours", {}},
      {"hello repeated: the later one counts", {}},
  };
  cases[0].script.insert(cases[0].script.end(), {send(msg::PairHello{peer_nonce}), send(peer_info)});
  cases[1].script.insert(cases[1].script.end(), {send(peer_info), send(msg::PairHello{peer_nonce})});
  cases[2].script = {send(msg::PairHello{peer_nonce}), send(peer_info)};
  cases[2].script.insert(cases[2].script.end(), {expect(msg::PairHello{nonce_bytes(own)}), expect(own_info)});
  cases[3].script = {send(peer_info), send(msg::PairHello{peer_nonce})};
  cases[3].script.insert(cases[3].script.end(), {expect(msg::PairHello{nonce_bytes(own)}), expect(own_info)});
  cases[4].script = expect_own();
  cases[4].script.insert(cases[4].script.end(), {send(msg::PairHello{nonce_bytes(99)}), send(msg::PairHello{peer_nonce}),
                                                 send(peer_info)});

  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Ends e = make_ends();
    // expect_end makes the peer check that nothing follows our two frames.
    c.script.push_back(expect_end());
    auto peer = ScriptedPeer::run_on(std::move(e.theirs), std::move(c.script));
    // The pause gives a "before ours" peer time to get its frames out before the exchange starts
    // sending.
    if (std::string_view(c.name).find("before ours") != std::string_view::npos) std::this_thread::sleep_for(20ms);
    auto r = pair_hello_exchange(e.ours, own, own_info, soon());
    ASSERT_TRUE(r.has_value()) << r.error().text;
    EXPECT_EQ(*r, want);
    // Shutting down our side lets the peer's expect_end finish; an empty string from finish means
    // its script was met.
    e.ours.socket().shutdown_both().value();
    EXPECT_EQ(peer->finish(), "");
  }
}

TEST(PairHello, Failures) {
  struct Case {
    const char* name;
    Script script;
    Error want;
  };
  Case cases[] = {
      // Every peer reads our hello and info before its script ends and it
      // closes: closing on unread data would reset the connection, and
      // closing before we have sent would fail our send instead.
      {"Ping during the hello",
       {send(msg::PairHello{}), send(msg::Ping{}), expect_kind<msg::PairHello>(), expect_kind<msg::PairInfo>()},
       {ErrorKind::PermissionDenied, "pairing failed: unexpected frame during hello exchange"}},
      {"AuthOk instead of the hello",
       {send(msg::AuthOk{}), expect_kind<msg::PairHello>(), expect_kind<msg::PairInfo>()},
       {ErrorKind::PermissionDenied, "pairing failed: unexpected frame during hello exchange"}},
      {"peer closes", {expect_kind<msg::PairHello>(), expect_kind<msg::PairInfo>(), send(msg::PairInfo{}), close_connection()},
       {ErrorKind::PermissionDenied, "pairing failed: peer closed during hello exchange"}},
      {"broken frame",
       {send_raw({1, 0, 0, 0, 0x40}), expect_kind<msg::PairHello>(), expect_kind<msg::PairInfo>()},
       {ErrorKind::InvalidData, "protocol error: unknown event kind 0x40"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Ends e = make_ends();
    auto peer = ScriptedPeer::run_on(std::move(e.theirs), std::move(c.script));
    // Nonce 1 and an empty info: only the returned error matters here.
    auto r = pair_hello_exchange(e.ours, 1, msg::PairInfo{}, soon());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.want);
    EXPECT_EQ(peer->finish(), "");
  }
}

// The peer sends a hello but never an info, so the exchange can only end at its 150 ms deadline,
// as TimedOut.
TEST(PairHello, SilentPeerEndsAtTheDeadline) {
  Ends e = make_ends();
  auto peer = ScriptedPeer::run_on(std::move(e.theirs), {send(msg::PairHello{}), expect_kind<msg::PairHello>(),
                                                         expect_kind<msg::PairInfo>(), expect_end()});
  auto r = pair_hello_exchange(e.ours, 1, msg::PairInfo{}, std::chrono::steady_clock::now() + 150ms);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, ErrorKind::TimedOut);
  e.ours.socket().shutdown_both().value();
  EXPECT_EQ(peer->finish(), "");
}

// A peer that trickles its hello a byte at a time cannot stretch the wait:
// the exchange ends at its deadline, long before the bytes are through.
TEST(PairHello, TrickledHelloEndsAtTheDeadline) {
  auto p = socket_pair();
  ASSERT_TRUE(p.has_value());
  Connection ours = wrap_connection(std::move(p->first));
  Bytes hello = encode_message(msg::PairHello{nonce_bytes(5)});
  const Bytes info = encode_message(msg::PairInfo{1, 2, 3});
  // Hello and info go out as one byte stream, so the deadline has to cut off the first frame in
  // the middle.
  hello.insert(hello.end(), info.begin(), info.end());
  Trickler trickler(std::move(p->second), hello, 40ms);
  // At 40 ms a step only a few steps fit into 200 ms, so the trickler is still busy when the
  // exchange gives up.
  auto r = pair_hello_exchange(ours, 1, msg::PairInfo{}, std::chrono::steady_clock::now() + 200ms);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, ErrorKind::TimedOut);
  EXPECT_FALSE(trickler.finished());
}

TEST(PairHelloDigest, NoncesAreOrderedByTheirBytes) {
  const Nonce first_byte_small = {0x01, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
  const Nonce first_byte_large = {0x02, 0, 0, 0, 0, 0, 0, 0};
  // Ordering is by the first differing byte: 01 sorts before 02 whatever the later bytes or the
  // argument order.
  EXPECT_EQ(pair_hello_digest(first_byte_large, first_byte_small), expected_digest(first_byte_small, first_byte_large));
  EXPECT_EQ(pair_hello_digest(first_byte_small, first_byte_large), expected_digest(first_byte_small, first_byte_large));

  const Nonce last_1 = {9, 9, 9, 9, 9, 9, 9, 1};
  const Nonce last_2 = {9, 9, 9, 9, 9, 9, 9, 2};
  EXPECT_EQ(pair_hello_digest(last_2, last_1), expected_digest(last_1, last_2));
  // The reverse order gives a different digest, so the ordering matters.
  EXPECT_NE(pair_hello_digest(last_2, last_1), expected_digest(last_2, last_1));

  const Nonce same = {7, 7, 7, 7, 7, 7, 7, 7};
  // Equal nonces are taken as they are, with no special case.
  EXPECT_EQ(pair_hello_digest(same, same), expected_digest(same, same));
}

TEST(PairHelloDigest, CodeAndTokenForms) {
  struct Case {
    std::uint64_t first8;
    const char* code;
  };
  // 1000000 wraps to 0, 99999 gains a leading zero, and the all-ones value 18446744073709551615
  // leaves 551615.
  for (const Case& c : {Case{42, "000042"}, Case{1000000, "000000"}, Case{99999, "099999"},
                        Case{0xFFFFFFFFFFFFFFFFULL, "551615"}, Case{123456789, "456789"}}) {
    Digest d{};
    for (int i = 0; i < 8; ++i) d[i] = static_cast<std::uint8_t>(c.first8 >> (8 * i));
    // A byte past the eighth shows that only the first eight bytes feed the code.
    d[31] = 0xAB;
    EXPECT_EQ(pair_code_from_digest(d), c.code) << c.first8;
  }
  Digest d{};
  d[0] = 0x0F;
  d[31] = 0xA0;
  // Two lowercase hex characters per byte over 32 bytes give 64 characters: 0x0F becomes "0f" and
  // 0xA0 becomes "a0".
  EXPECT_EQ(pair_token_from_digest(d), "0f" + std::string(60, '0') + "a0");
  // nonce_bytes lays the value out little-endian, lowest byte first.
  EXPECT_EQ(nonce_bytes(0x0102030405060708ULL), (Nonce{8, 7, 6, 5, 4, 3, 2, 1}));
  EXPECT_EQ(pairing_error("x"), (Error{ErrorKind::PermissionDenied, "x"}));
}

}  // namespace
}  // namespace bw
