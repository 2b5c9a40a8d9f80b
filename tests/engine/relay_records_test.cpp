// The end-to-end record layer: the cipher against the published vector,
// records in both directions, the opener's checks in their order, the
// session key, and the crypto handshake over the stand-in relay.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <expected>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/relay/relay_handshake.h"
#include "engine/relay/relay_records.h"
#include "foundation/engine_log.h"
#include "foundation/file_io.h"
#include "support/fake_relay.h"
#include "support/relay_token.h"
#include "support/temp_dir.h"

namespace bw {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

Bytes from_hex(std::string_view hex) {
  Bytes out;
  auto val = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    if (hex[i] == ' ') {
      --i;
      continue;
    }
    out.push_back(static_cast<std::uint8_t>(val(hex[i]) * 16 + val(hex[i + 1])));
  }
  return out;
}

Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

Digest test_key(std::uint8_t seed) {
  Digest k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(seed + i);
  return k;
}

// A handshake body with `prefix` and the fresh bytes fresh, fresh + 1, ...
RelayHandshakeBody body_of(const RelayNoncePrefix& prefix, std::uint8_t fresh = 0x10) {
  RelayHandshakeBody body{};
  std::copy(prefix.begin(), prefix.end(), body.begin());
  for (std::size_t i = 4; i < body.size(); ++i) body[i] = static_cast<std::uint8_t>(fresh + i - 4);
  return body;
}

TEST(RelayRecords, CipherMatchesThePublishedAeadVector) {
  Digest key{};
  for (std::size_t i = 0; i < 32; ++i) key[i] = static_cast<std::uint8_t>(0x80 + i);
  const Bytes nonce = from_hex("070000004041424344454647");
  const Bytes aad = from_hex("50515253c0c1c2c3c4c5c6c7");
  const Bytes plain = bytes(
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen would "
      "be it.");
  const Bytes expected = from_hex(
      "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69da92728b"
      "1a71de0a9e060b2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc"
      "3ff4def08e4b7a9de576d26586cec64b6116"
      "1ae10b594f09e26a7e902ecbd0600691");
  const std::span<const std::uint8_t, RELAY_NONCE_SIZE> n(nonce.data(), RELAY_NONCE_SIZE);
  EXPECT_EQ(chacha20_poly1305_seal(key, n, aad, plain), expected);
  EXPECT_EQ(chacha20_poly1305_open(key, n, aad, expected), plain);
  Bytes bad = expected;
  bad[3] ^= 1;
  EXPECT_FALSE(chacha20_poly1305_open(key, n, aad, bad).has_value());
}

// A sealer and an opener that already took the sealer's handshake frame.
struct Pair {
  RelaySealer sealer{test_key(1), RelayNoncePrefix{9, 8, 7, 6}};
  RelayOpener opener{test_key(1)};
  Pair() { EXPECT_TRUE(opener.accept_handshake_frame(relay_handshake_frame(body_of(sealer.prefix()))).has_value()); }
};

TEST(RelayRecords, RecordsCarryPrefixAndCountersFromZeroWithoutGaps) {
  Pair p;
  for (std::uint64_t i = 0; i < 3; ++i) {
    const Bytes piece = bytes("piece " + std::to_string(i));
    const Bytes record = p.sealer.seal(piece);
    ASSERT_EQ(record.size(), piece.size() + RELAY_RECORD_MIN_SIZE);
    EXPECT_EQ(Bytes(record.begin(), record.begin() + 4), (Bytes{9, 8, 7, 6}));
    EXPECT_EQ(Bytes(record.begin() + 4, record.begin() + 12), (Bytes{0, 0, 0, 0, 0, 0, 0, static_cast<std::uint8_t>(i)}));
    auto opened = p.opener.open(record);
    ASSERT_TRUE(opened.has_value()) << opened.error().message;
    EXPECT_EQ(*opened, piece);
  }
  EXPECT_EQ(p.opener.expected_counter(), 3u);
  // An empty piece is a valid 28-byte record.
  auto empty = p.opener.open(p.sealer.seal({}));
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
}

TEST(RelayRecords, OpenerRejectsInTheOrderOfItsChecksAndDoesNotAdvance) {
  struct Case {
    const char* name;
    std::function<Bytes(Pair&)> record;
    std::string_view error;
  };
  const std::vector<Case> cases = {
      {"27 bytes", [](Pair& p) { Bytes r = p.sealer.seal({}); r.pop_back(); return r; }, RELAY_RECORD_TOO_SHORT},
      {"handshake frame mid-session", [](Pair& p) { return relay_handshake_frame(body_of(p.sealer.prefix())); },
       RELAY_RECORD_TOO_SHORT},
      {"other prefix", [](Pair&) { return RelaySealer(test_key(1), {1, 1, 1, 1}).seal(bytes("x")); },
       RELAY_RECORD_PREFIX_MISMATCH},
      {"counter skips one", [](Pair& p) { (void)p.sealer.seal(bytes("lost")); return p.sealer.seal(bytes("x")); },
       RELAY_RECORD_OUT_OF_ORDER},
      {"flipped ciphertext bit", [](Pair& p) { Bytes r = p.sealer.seal(bytes("hello")); r[13] ^= 0x01; return r; },
       RELAY_RECORD_AEAD_FAILED},
      {"flipped tag bit", [](Pair& p) { Bytes r = p.sealer.seal(bytes("hello")); r.back() ^= 0x80; return r; },
       RELAY_RECORD_AEAD_FAILED},
      {"wrong key", [](Pair& p) {
         RelaySealer other(test_key(2), p.sealer.prefix());
         (void)other.seal(bytes("counter 0"));
         return other.seal(bytes("x"));
       },
       RELAY_RECORD_AEAD_FAILED},
  };
  // The error of opening `record`, copying or in place; none when it opens.
  auto error_of = [](Pair& p, Bytes record, bool in_place) -> std::optional<RelayCryptoError> {
    if (in_place) {
      auto r = p.opener.open_in_place(record);
      return r ? std::nullopt : std::optional(r.error());
    }
    auto r = p.opener.open(record);
    return r ? std::nullopt : std::optional(r.error());
  };
  for (const Case& c : cases) {
    for (const bool in_place : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (in_place ? ", in place" : ""));
      Pair p;
      ASSERT_FALSE(error_of(p, p.sealer.seal(bytes("first")), in_place));
      const auto failed = error_of(p, c.record(p), in_place);
      ASSERT_TRUE(failed.has_value());
      EXPECT_EQ(failed->message, c.error);
      EXPECT_EQ(fmt_relay_crypto_error(*failed), "relay crypto: " + std::string(c.error));
      EXPECT_EQ(p.opener.expected_counter(), 1u);
    }
  }
}

TEST(RelayRecords, SealingIntoAReusedBufferAndOpeningInPlaceGiveTheSameRecords) {
  Pair p;
  RelaySealer twin(test_key(1), p.sealer.prefix());
  Bytes reused(100, 0xee);  // a leftover larger than the record, then a smaller one
  for (const std::string& text : {std::string("short"), std::string(300, 'z'), std::string("x")}) {
    SCOPED_TRACE(text.size());
    p.sealer.seal_into(bytes(text), reused);
    EXPECT_EQ(reused, twin.seal(bytes(text)));
    auto plain = p.opener.open_in_place(reused);
    ASSERT_TRUE(plain.has_value()) << plain.error().message;
    EXPECT_EQ(Bytes(plain->begin(), plain->end()), bytes(text));
    EXPECT_EQ(plain->data(), reused.data() + RELAY_NONCE_SIZE);
  }
  EXPECT_EQ(p.opener.expected_counter(), 3u);
}

TEST(RelayRecords, RecordBeforeHandshakeIsRefused) {
  RelayOpener opener(test_key(1));
  auto r = opener.open(RelaySealer(test_key(1), {1, 2, 3, 4}).seal(bytes("early")));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, RELAY_RECORD_BEFORE_HANDSHAKE);
}

TEST(RelayRecords, BadHandshakeFramesAreRejectedAndLogged) {
  test::TempDir home;
  test::ScopedEnv env("BRINDLEWAVE_CONFIG_DIR", home.path().string());
  const std::string body(20, 'b');
  struct Case {
    Bytes frame;
    std::string shown;
    std::string_view error;
  };
  const Case cases[] = {
      {bytes("XWR2" + body), "len 24, head XWR2", RELAY_BAD_HANDSHAKE},
      {bytes("BWR2" + body + "!"), "len 25, head BWR2", RELAY_BAD_HANDSHAKE},
      {bytes("BWR2abcd"), "len 8, head BWR2", RELAY_BAD_HANDSHAKE},
      {bytes("BWR1" + body), "len 24, head BWR1", RELAY_BAD_HANDSHAKE},
      {bytes("BWR1abcde"), "len 9, head BWR1", RELAY_BAD_HANDSHAKE},
      {Bytes{0xff, 'B'}, "len 2, head \xef\xbf\xbd" "B", RELAY_BAD_HANDSHAKE},
      // The frame of a computer that was not updated is told apart.
      {bytes("BWR1abcd"), "len 8, head BWR1", RELAY_PEER_EARLIER_VERSION},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown);
    RelayOpener opener(test_key(1));
    auto r = opener.accept_handshake_frame(c.frame);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, c.error);
    EXPECT_FALSE(opener.ready());
    const std::string log = read_text_file(home.path() / "logs" / "engine.log").value_or("");
    EXPECT_NE(log.find("relay crypto: handshake frame rejected (" + c.shown + "): relay crypto: " +
                       std::string(c.error)),
              std::string::npos)
        << log;
  }
}

TEST(RelayRecords, HandshakeBodiesComeFromOneDrawOfTheSourceWithNoFallback) {
  // Drawn from the system source, bodies differ (a repeat of 160 bits would
  // mean the source is broken).
  const std::optional<RelayHandshakeBody> a = draw_relay_handshake_body();
  const std::optional<RelayHandshakeBody> b = draw_relay_handshake_body();
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  // All 20 bytes are asked of the source at once, and a failing source gives
  // no body at all.
  std::vector<std::size_t> asked;
  auto given = draw_relay_handshake_body([&](std::span<std::uint8_t> out) {
    asked.push_back(out.size());
    std::fill(out.begin(), out.end(), 0xab);
    return true;
  });
  ASSERT_TRUE(given);
  RelayHandshakeBody all_ab{};
  all_ab.fill(0xab);
  EXPECT_EQ(*given, all_ab);
  EXPECT_EQ(asked, (std::vector<std::size_t>{RELAY_HANDSHAKE_BODY_SIZE}));
  EXPECT_FALSE(draw_relay_handshake_body([](std::span<std::uint8_t>) { return false; }));
}

// HMAC-SHA256 by OpenSSL, not by our own code.
Digest openssl_hmac(const Digest& key, const Bytes& message) {
  Digest out{};
  unsigned int len = 0;
  EXPECT_NE(HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), message.data(), message.size(), out.data(),
                 &len),
            nullptr);
  EXPECT_EQ(len, out.size());
  return out;
}

TEST(RelaySessionKey, MatchesAnHmacComputedByOpenSsl) {
  // The peers must agree on these exact bytes: the 12-byte label, then the
  // 20-byte body (prefix and fresh bytes) that is smaller as unsigned bytes,
  // then the other. In each case a signed comparison of the first differing
  // byte (0x7f against 0x80) would put the bodies the other way round, and
  // in the second the fresh bytes alone would order them the other way too.
  struct Case {
    const char* name;
    const char* low;   // hex, 20 bytes
    const char* high;  // hex, 20 bytes
  };
  const Case cases[] = {
      {"first byte decides", "7fff0001" "00112233445566778899aabbccddeeff",
       "80000000" "00112233445566778899aabbccddeeff"},
      {"last prefix byte decides", "1234567f" "ffffffffffffffffffffffffffffffff",
       "12345680" "00000000000000000000000000000000"},
  };
  const Digest pair_key = test_key(0x30);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes low_bytes = from_hex(c.low);
    const Bytes high_bytes = from_hex(c.high);
    ASSERT_EQ(low_bytes.size(), RELAY_HANDSHAKE_BODY_SIZE);
    ASSERT_EQ(high_bytes.size(), RELAY_HANDSHAKE_BODY_SIZE);
    Bytes message = bytes("BWR2 session");
    message.insert(message.end(), low_bytes.begin(), low_bytes.end());
    message.insert(message.end(), high_bytes.begin(), high_bytes.end());
    ASSERT_EQ(message.size(), 52u);
    const Digest expected = openssl_hmac(pair_key, message);
    RelayHandshakeBody low{}, high{};
    std::copy(low_bytes.begin(), low_bytes.end(), low.begin());
    std::copy(high_bytes.begin(), high_bytes.end(), high.begin());
    EXPECT_EQ(derive_relay_session_key(pair_key, low, high), expected);
    EXPECT_EQ(derive_relay_session_key(pair_key, high, low), expected);
  }
  EXPECT_EQ(RELAY_SESSION_KEY_LABEL, "BWR2 session");
}

TEST(RelaySessionKey, BothSidesDeriveOneKeyAndOpenEachOthersRecordsWhicheverBodyIsSmaller) {
  struct Case {
    const char* name;
    RelayHandshakeBody a;
    RelayHandshakeBody b;
  };
  const Case cases[] = {
      {"first byte decides", body_of({1, 9, 9, 9}, 0xf0), body_of({2, 0, 0, 0}, 0x00)},
      {"last prefix byte decides", body_of({5, 5, 5, 5}), body_of({5, 5, 5, 6})},
      {"high bit set", body_of({0x80, 0, 0, 0}), body_of({0x7f, 0xff, 0xff, 0xff})},
  };
  const Digest pair_key = test_key(7);
  for (const Case& c : cases) {
    for (const bool swapped : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (swapped ? ", sides swapped" : ""));
      const RelayHandshakeBody& mine = swapped ? c.b : c.a;
      const RelayHandshakeBody& theirs = swapped ? c.a : c.b;
      EXPECT_EQ(derive_relay_session_key(pair_key, mine, theirs), derive_relay_session_key(pair_key, theirs, mine));
      auto me = relay_session_crypto(pair_key, mine, relay_handshake_frame(theirs));
      auto peer = relay_session_crypto(pair_key, theirs, relay_handshake_frame(mine));
      ASSERT_TRUE(me.has_value() && peer.has_value());
      EXPECT_EQ(me->sealer.prefix(), relay_body_prefix(mine));
      EXPECT_EQ(me->opener.peer_body(), theirs);
      for (int i = 0; i < 2; ++i) {
        auto there = peer->opener.open(me->sealer.seal(bytes("to the peer")));
        ASSERT_TRUE(there.has_value()) << there.error().message;
        EXPECT_EQ(*there, bytes("to the peer"));
        auto back = me->opener.open(peer->sealer.seal(bytes("and back")));
        ASSERT_TRUE(back.has_value()) << back.error().message;
        EXPECT_EQ(*back, bytes("and back"));
      }
      // Sealed under the session key, not the pair's key.
      RelayOpener under_pair_key(pair_key);
      ASSERT_TRUE(under_pair_key.accept_handshake_frame(relay_handshake_frame(mine)).has_value());
      RelaySealer fresh = relay_session_crypto(pair_key, mine, relay_handshake_frame(theirs))->sealer;
      auto under_pair = under_pair_key.open(fresh.seal(bytes("x")));
      ASSERT_FALSE(under_pair.has_value());
      EXPECT_EQ(under_pair.error().message, RELAY_RECORD_AEAD_FAILED);
    }
  }
}

TEST(RelaySessionKey, ChangesWithAnyByteOfEitherBodyAndWithThePairKey) {
  const Digest pair_key = test_key(7);
  const RelayHandshakeBody a = body_of({1, 2, 3, 4}, 0x10);
  const RelayHandshakeBody b = body_of({9, 8, 7, 6}, 0x40);
  const Digest base = derive_relay_session_key(pair_key, a, b);
  auto changed = [](RelayHandshakeBody body, std::size_t at) {
    body[at] ^= 0x01;
    return body;
  };
  struct Case {
    const char* name;
    Digest key;
  };
  const Case cases[] = {
      {"first prefix changed", derive_relay_session_key(pair_key, changed(a, 3), b)},
      {"second prefix changed", derive_relay_session_key(pair_key, a, changed(b, 0))},
      {"first side's fresh bytes changed", derive_relay_session_key(pair_key, changed(a, 4), b)},
      {"second side's last fresh byte changed", derive_relay_session_key(pair_key, a, changed(b, 19))},
      {"both bodies equal", derive_relay_session_key(pair_key, a, a)},
      {"other pair", derive_relay_session_key(test_key(8), a, b)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_NE(c.key, base);
    EXPECT_NE(c.key, pair_key);
  }
}

TEST(RelaySessionKey, ADirectionRecordedInOneSessionFailsAtItsFirstRecordInTheNext) {
  // Session 1 between a controller (body c1) and an answering side (a1); the
  // relay records one direction (the sender's frame and records) and plays
  // it back to the receiver's next session. The frame is taken (nothing
  // tells it from a genuine one), and the first record fails: the
  // receiver's key now mixes in its new fresh bytes, even when its prefix
  // came round (the relay waited for that meeting).
  const Digest pair_key = test_key(11);
  const RelayHandshakeBody c1 = body_of({0xc1, 1, 1, 1}, 0x11), a1 = body_of({0xa1, 1, 1, 1}, 0x21);
  struct Case {
    const char* name;
    RelayHandshakeBody sender, receiver, receiver_later;
  };
  const Case cases[] = {
      {"controller to answering side", c1, a1, body_of({0xa2, 2, 2, 2}, 0x22)},
      {"answering side to controller", a1, c1, body_of({0xc2, 2, 2, 2}, 0x12)},
      {"controller to answering side, same prefix again", c1, a1, body_of(relay_body_prefix(a1), 0x23)},
      {"answering side to controller, same prefix again", a1, c1, body_of(relay_body_prefix(c1), 0x13)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto sender = relay_session_crypto(pair_key, c.sender, relay_handshake_frame(c.receiver));
    auto receiver = relay_session_crypto(pair_key, c.receiver, relay_handshake_frame(c.sender));
    ASSERT_TRUE(sender && receiver);
    const Bytes frame = relay_handshake_frame(c.sender);
    std::vector<Bytes> recorded;
    for (const char* piece : {"Auth", "Ping", "keys"}) recorded.push_back(sender->sealer.seal(bytes(piece)));
    // Genuine in its own session.
    for (const Bytes& record : recorded) ASSERT_TRUE(receiver->opener.open(record).has_value());

    auto replayed_to = relay_session_crypto(pair_key, c.receiver_later, frame);
    ASSERT_TRUE(replayed_to.has_value());
    Bytes first = recorded.front();
    auto opened = replayed_to->opener.open_in_place(first);
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().message, RELAY_RECORD_AEAD_FAILED);
    EXPECT_EQ(replayed_to->opener.expected_counter(), 0u);
  }
}

class RelayHandshake : public ::testing::Test {
 protected:
  std::shared_ptr<RelayConnection> connect(const std::string& me, const std::string& peer) {
    auto c = relay_connect(relay_.url(), test::make_relay_token(test::FAKE_RELAY_TOKEN_SECRET, {me, peer}));
    EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().text);
    return c ? *c : nullptr;
  }
  static void wait_paired(const RelayConnection& c) {
    for (;;) {
      auto e = relay_recv_event(c, 20s);
      ASSERT_TRUE(e.has_value());
      if (e->kind == RelayEvent::Kind::Paired) return;
    }
  }
  // dev-a and dev-b, each after its "paired".
  std::pair<std::shared_ptr<RelayConnection>, std::shared_ptr<RelayConnection>> met_pair() {
    auto a = connect("dev-a", "dev-b");
    auto b = connect("dev-b", "dev-a");
    if (a && b) {
      wait_paired(*a);
      wait_paired(*b);
    }
    return {a, b};
  }
  test::FakeRelay relay_;
};

TEST_F(RelayHandshake, BothSidesLearnEachOthersPrefixAndOpenEachOthersRecords) {
  auto [a, b] = met_pair();
  ASSERT_TRUE(a && b);
  const Digest key = test_key(5);
  std::optional<std::expected<RelayCryptoState, std::string>> sb;
  std::thread t([&] { sb.emplace(relay_crypto_handshake(*b, key, 20s)); });
  auto sa = relay_crypto_handshake(*a, key, 20s);
  t.join();
  ASSERT_TRUE(sa.has_value()) << sa.error();
  ASSERT_TRUE(sb->has_value()) << sb->error();
  EXPECT_NE(sa->sealer.prefix(), (*sb)->sealer.prefix());
  EXPECT_EQ(sa->opener.peer_prefix(), (*sb)->sealer.prefix());
  auto opened = (*sb)->opener.open(sa->sealer.seal(bytes("a to b")));
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(*opened, bytes("a to b"));
  // The frame on the wire is exactly the tag and the body: the prefix the
  // records carry, then 16 fresh bytes the peer took into the key.
  ASSERT_TRUE(relay_.wait_until([&] { return !relay_.binaries_from("dev-a").empty(); }));
  const std::string frame = relay_.binaries_from("dev-a").front();
  ASSERT_EQ(frame.size(), 24u);
  EXPECT_EQ(frame.substr(0, 4), "BWR2");
  EXPECT_EQ(bytes(frame.substr(4, 4)), Bytes(sa->sealer.prefix().begin(), sa->sealer.prefix().end()));
  EXPECT_EQ(bytes(frame.substr(4)), Bytes((*sb)->opener.peer_body().begin(), (*sb)->opener.peer_body().end()));
}

TEST_F(RelayHandshake, WrongOrMissingFramesFail) {
  auto [a, b] = met_pair();
  ASSERT_TRUE(a && b);
  const Digest key = test_key(5);
  struct Case {
    std::string frame;
    std::string_view error;
  };
  const Case cases[] = {
      {"BWR2" + std::string(21, 'w'), "relay crypto: bad crypto handshake frame"},
      // A computer of an earlier version: told at once, not after the wait.
      {"BWR1wxyz", RELAY_PEER_OUTDATED_TEXT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.frame);
    std::optional<std::expected<RelayCryptoState, std::string>> wrong;
    const auto began = std::chrono::steady_clock::now();
    std::thread t([&] { wrong.emplace(relay_crypto_handshake(*a, key, 20s)); });
    ASSERT_TRUE(relay_try_send_data(*b, bytes(c.frame)));
    t.join();
    ASSERT_FALSE(wrong->has_value());
    EXPECT_EQ(wrong->error(), c.error);
    EXPECT_LT(std::chrono::steady_clock::now() - began, 10s);
  }

  auto nothing = relay_crypto_handshake(*a, key, 50ms);
  ASSERT_FALSE(nothing.has_value());
  EXPECT_EQ(nothing.error(), "等对方完成加密握手超时");
}

TEST_F(RelayHandshake, AFailingRandomSourceFailsTheHandshakeBeforeAnythingIsSent) {
  auto [a, b] = met_pair();
  ASSERT_TRUE(a && b);
  int draws = 0;
  auto r = relay_crypto_handshake(*a, test_key(5), 20s, nullptr, [&](std::span<std::uint8_t>) {
    ++draws;
    return false;
  });
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), RELAY_NO_RANDOM_TEXT);
  EXPECT_EQ(draws, 1);
  // No frame went out (none made of the clock either): the first thing the
  // peer receives is what is queued after the failure.
  ASSERT_TRUE(relay_try_send_data(*a, bytes("after")));
  for (;;) {
    std::optional<RelayEvent> e = relay_recv_event(*b, 20s);
    ASSERT_TRUE(e);
    if (e->kind != RelayEvent::Kind::Data) continue;
    EXPECT_EQ(e->bytes, bytes("after"));
    break;
  }
}

TEST_F(RelayHandshake, AFrameCarryingOurOwnPrefixIsRefused) {
  test::TempDir home;
  test::ScopedEnv env("BRINDLEWAVE_CONFIG_DIR", home.path().string());
  // A relay (here: the peer's connection) that sends our own frame back:
  // taken, it would have our records opened as the peer's, and a peer that
  // drew our prefix would repeat every nonce under the session's key.
  auto [a, b] = met_pair();
  ASSERT_TRUE(a && b);
  std::optional<std::expected<RelayCryptoState, std::string>> sa;
  std::thread t([&] { sa.emplace(relay_crypto_handshake(*a, test_key(5), 20s)); });
  std::optional<RelayEvent> frame = relay_recv_event(*b, 20s);
  ASSERT_TRUE(frame && frame->kind == RelayEvent::Kind::Data);
  ASSERT_TRUE(relay_try_send_data(*b, frame->bytes));
  t.join();
  ASSERT_FALSE(sa->has_value());
  EXPECT_EQ(sa->error(), "relay crypto: peer nonce prefix equals our own");
  const std::string log = read_text_file(home.path() / "logs" / "engine.log").value_or("");
  EXPECT_NE(log.find("relay crypto: handshake frame rejected (len 24, head BWR2): relay crypto: peer nonce prefix "
                     "equals our own"),
            std::string::npos)
      << log;

  // The opener of a sealer refuses that sealer's own prefix whatever fresh
  // bytes follow it, and only that prefix.
  RelayOpener opener(test_key(1), RelayNoncePrefix{1, 2, 3, 4});
  for (const std::uint8_t fresh : {0x00, 0x77}) {
    EXPECT_FALSE(opener.accept_handshake_frame(relay_handshake_frame(body_of({1, 2, 3, 4}, fresh))).has_value());
  }
  EXPECT_FALSE(opener.ready());
  EXPECT_TRUE(opener.accept_handshake_frame(relay_handshake_frame(body_of({1, 2, 3, 5}))).has_value());
}

TEST_F(RelayHandshake, PeerLeavingOrReplacementEndTheHandshakeWithTheirTexts) {
  const Digest key = test_key(5);
  {
    auto a = connect("dev-a", "dev-b");
    auto b = connect("dev-b", "dev-a");
    ASSERT_TRUE(a && b);
    wait_paired(*a);
    b.reset();  // the peer leaves before sending its frame
    auto r = relay_crypto_handshake(*a, key, 20s);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "对方在加密握手前断开了");
  }
  {
    // Replaced while the handshake waits, and replaced before it starts: the
    // relay has then already closed the connection, so the frame cannot be
    // queued, and the relay's reason is still the one reported.
    for (const bool closed_first : {false, true}) {
      SCOPED_TRACE(closed_first ? "closed before the handshake" : "replaced during the handshake");
      const std::string self = closed_first ? "dev-e" : "dev-c";
      auto a = connect(self, "dev-d");
      ASSERT_TRUE(a);
      std::optional<std::expected<RelayCryptoState, std::string>> r;
      std::thread t;
      if (!closed_first) t = std::thread([&] { r.emplace(relay_crypto_handshake(*a, key, 20s)); });
      auto again = connect(self, "dev-d");  // this device connects anew elsewhere
      ASSERT_TRUE(again);
      if (closed_first) {
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (a->alive() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
        ASSERT_FALSE(a->alive());
        r.emplace(relay_crypto_handshake(*a, key, 20s));
      } else {
        t.join();
      }
      ASSERT_FALSE(r->has_value());
      EXPECT_EQ(r->error(), "本机在别处打开了新的连接，这个连接被顶替了");
    }
  }
}

}  // namespace
}  // namespace bw
