// The end-to-end record layer: the cipher against the published vector,
// records in both directions, the opener's checks in their order, and the
// crypto handshake over the stand-in relay.
#include <gtest/gtest.h>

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
  Pair() { EXPECT_TRUE(opener.accept_handshake_frame(relay_handshake_frame(sealer.prefix())).has_value()); }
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
      {"handshake frame mid-session", [](Pair& p) { return relay_handshake_frame(p.sealer.prefix()); },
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
  const std::vector<std::pair<Bytes, std::string>> cases = {
      {bytes("XWR1abcd"), "len 8, head XWR1"},
      {bytes("BWR1abcde"), "len 9, head BWR1"},
      {Bytes{0xff, 'B'}, "len 2, head \xef\xbf\xbd" "B"},
  };
  for (const auto& [frame, shown] : cases) {
    RelayOpener opener(test_key(1));
    auto r = opener.accept_handshake_frame(frame);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, RELAY_BAD_HANDSHAKE);
    EXPECT_FALSE(opener.ready());
    const std::string log = read_text_file(home.path() / "logs" / "engine.log").value_or("");
    EXPECT_NE(log.find("relay crypto: handshake frame rejected (" + shown +
                       "): relay crypto: bad crypto handshake frame"),
              std::string::npos)
        << log;
  }
}

TEST(RelayRecords, NoncePrefixesDifferBetweenDraws) {
  // Both directions share one key: equal prefixes would repeat nonces.
  const RelayNoncePrefix a = draw_relay_nonce_prefix();
  bool differs = false;
  for (int i = 0; i < 8 && !differs; ++i) differs = draw_relay_nonce_prefix() != a;
  EXPECT_TRUE(differs);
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
  test::TempDir config_;
  RelaySeenPrefixes seen_{config_.path()};
  test::FakeRelay relay_;
};

TEST_F(RelayHandshake, BothSidesLearnEachOthersPrefixAndOpenEachOthersRecords) {
  auto a = connect("dev-a", "dev-b");
  auto b = connect("dev-b", "dev-a");
  ASSERT_TRUE(a && b);
  wait_paired(*a);
  wait_paired(*b);
  const Digest key = test_key(5);
  std::optional<std::expected<RelayCryptoState, std::string>> sb;
  std::thread t([&] { sb.emplace(relay_crypto_handshake(*b, key, {}, seen_, 20s)); });
  auto sa = relay_crypto_handshake(*a, key, {}, seen_, 20s);
  t.join();
  ASSERT_TRUE(sa.has_value()) << sa.error();
  ASSERT_TRUE(sb->has_value()) << sb->error();
  EXPECT_NE(sa->sealer.prefix(), (*sb)->sealer.prefix());
  EXPECT_EQ(sa->opener.peer_prefix(), (*sb)->sealer.prefix());
  auto opened = (*sb)->opener.open(sa->sealer.seal(bytes("a to b")));
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(*opened, bytes("a to b"));
  // The frame on the wire is exactly the tag and the prefix.
  ASSERT_TRUE(relay_.wait_until([&] { return !relay_.binaries_from("dev-a").empty(); }));
  const std::string frame = relay_.binaries_from("dev-a").front();
  EXPECT_EQ(frame.substr(0, 4), "BWR1");
  EXPECT_EQ(frame.size(), 8u);
}

TEST_F(RelayHandshake, EarlyFrameIsUsedWithoutWaitingAndWrongOrMissingFramesFail) {
  auto a = connect("dev-a", "dev-b");
  ASSERT_TRUE(a);
  const Digest key = test_key(5);
  // The peer's frame arrived before "paired": taken at once (a zero wait
  // would time out otherwise).
  auto early = relay_crypto_handshake(*a, key, {bytes("BWR1wxyz"), bytes("ignored")}, seen_, 0ms);
  ASSERT_TRUE(early.has_value()) << early.error();
  EXPECT_EQ(early->opener.peer_prefix(), (RelayNoncePrefix{'w', 'x', 'y', 'z'}));

  auto wrong = relay_crypto_handshake(*a, key, {bytes("BWR1wxyz!")}, seen_, 0ms);
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error(), "relay crypto: bad crypto handshake frame");

  auto nothing = relay_crypto_handshake(*a, key, {}, seen_, 50ms);
  ASSERT_FALSE(nothing.has_value());
  EXPECT_EQ(nothing.error(), "等对方完成加密握手超时");
}

TEST_F(RelayHandshake, AFrameCarryingOurOwnPrefixIsRefused) {
  test::TempDir home;
  test::ScopedEnv env("BRINDLEWAVE_CONFIG_DIR", home.path().string());
  // A relay (here: the peer's connection) that sends our own frame back:
  // taken, it would have our records opened as the peer's, and a peer that
  // drew our prefix would repeat every nonce under the shared key.
  auto a = connect("dev-a", "dev-b");
  auto b = connect("dev-b", "dev-a");
  ASSERT_TRUE(a && b);
  wait_paired(*a);
  wait_paired(*b);
  std::optional<std::expected<RelayCryptoState, std::string>> sa;
  std::thread t([&] { sa.emplace(relay_crypto_handshake(*a, test_key(5), {}, seen_, 20s)); });
  std::optional<RelayEvent> frame = relay_recv_event(*b, 20s);
  ASSERT_TRUE(frame && frame->kind == RelayEvent::Kind::Data);
  ASSERT_TRUE(relay_try_send_data(*b, frame->bytes));
  t.join();
  ASSERT_FALSE(sa->has_value());
  EXPECT_EQ(sa->error(), "relay crypto: peer nonce prefix equals our own");
  const std::string log = read_text_file(home.path() / "logs" / "engine.log").value_or("");
  EXPECT_NE(log.find("relay crypto: handshake frame rejected (len 8, head BWR1): relay crypto: peer nonce prefix "
                     "equals our own"),
            std::string::npos)
      << log;

  // The opener of a sealer refuses only that sealer's own prefix.
  RelayOpener opener(test_key(1), RelayNoncePrefix{1, 2, 3, 4});
  EXPECT_FALSE(opener.accept_handshake_frame(relay_handshake_frame({1, 2, 3, 4})).has_value());
  EXPECT_FALSE(opener.ready());
  EXPECT_TRUE(opener.accept_handshake_frame(relay_handshake_frame({1, 2, 3, 5})).has_value());
}

TEST_F(RelayHandshake, APeerPrefixTakenBeforeForThePairIsRefused) {
  test::TempDir home;
  test::ScopedEnv env("BRINDLEWAVE_CONFIG_DIR", home.path().string());
  auto a = connect("dev-a", "dev-b");
  ASSERT_TRUE(a);
  // Each step is one handshake whose peer frame (already received) names
  // `prefix`; `opens` makes the peer's first record arrive afterwards.
  struct Step {
    const char* what;
    std::uint8_t key;
    RelayNoncePrefix prefix;
    bool opens;
    std::optional<std::string_view> refused;
  };
  const Step steps[] = {
      {"fresh prefix", 5, {1, 2, 3, 4}, true, std::nullopt},
      {"the same prefix again (a replay)", 5, {1, 2, 3, 4}, false, RELAY_REPLAYED_HANDSHAKE},
      {"the same prefix for another pair", 6, {1, 2, 3, 4}, true, std::nullopt},
      {"a fresh prefix for the first pair", 5, {1, 2, 3, 5}, true, std::nullopt},
      // A frame alone proves nothing (the relay can forge one): it is written
      // down only once a record sealed under it opened.
      {"a frame without records", 5, {7, 7, 7, 7}, false, std::nullopt},
      {"that frame again", 5, {7, 7, 7, 7}, true, std::nullopt},
      {"and once more, now that a record opened", 5, {7, 7, 7, 7}, false, RELAY_REPLAYED_HANDSHAKE},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    const Digest key = test_key(step.key);
    auto state = relay_crypto_handshake(*a, key, {relay_handshake_frame(step.prefix)}, seen_, 0ms);
    if (step.refused) {
      ASSERT_FALSE(state.has_value());
      EXPECT_EQ(state.error(), *step.refused);
      continue;
    }
    ASSERT_TRUE(state.has_value()) << state.error();
    if (step.opens) {
      RelaySealer peer(key, step.prefix);
      auto plain = state->opener.open(peer.seal(bytes("Auth")));
      ASSERT_TRUE(plain.has_value()) << plain.error().message;
      EXPECT_EQ(*plain, bytes("Auth"));
    }
  }
  const std::string log = read_text_file(home.path() / "logs" / "engine.log").value_or("");
  EXPECT_NE(log.find("relay crypto: handshake refused: the peer's nonce prefix was taken before for this pair "
                     "(a replayed session)"),
            std::string::npos)
      << log;
}

TEST_F(RelayHandshake, OfTwoSessionsThatTookOnePrefixOnlyTheFirstToOpenARecordGoesOn) {
  // Two handshakes of this process take the same frame before either has
  // opened a record: the second one's first record is refused, in place or
  // not, and hands nothing on.
  auto a = connect("dev-a", "dev-b");
  ASSERT_TRUE(a);
  const Digest key = test_key(5);
  const RelayNoncePrefix prefix{4, 3, 2, 1};
  for (const bool in_place : {false, true}) {
    SCOPED_TRACE(in_place ? "in place" : "copying");
    const RelaySeenPrefixes seen(config_.path() / (in_place ? "in-place" : "copying"));
    auto first = relay_crypto_handshake(*a, key, {relay_handshake_frame(prefix)}, seen, 0ms);
    auto second = relay_crypto_handshake(*a, key, {relay_handshake_frame(prefix)}, seen, 0ms);
    ASSERT_TRUE(first.has_value() && second.has_value());
    RelaySealer peer(key, prefix);
    Bytes record = peer.seal(bytes("Auth"));
    ASSERT_TRUE(first->opener.open(record).has_value());
    if (in_place) {
      auto r = second->opener.open_in_place(record);
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message, RELAY_PEER_PREFIX_REPLAYED);
    } else {
      auto r = second->opener.open(record);
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message, RELAY_PEER_PREFIX_REPLAYED);
    }
    EXPECT_EQ(second->opener.expected_counter(), 0u);
  }
}

TEST_F(RelayHandshake, PeerLeavingOrReplacementEndTheHandshakeWithTheirTexts) {
  const Digest key = test_key(5);
  {
    auto a = connect("dev-a", "dev-b");
    auto b = connect("dev-b", "dev-a");
    ASSERT_TRUE(a && b);
    wait_paired(*a);
    b.reset();  // the peer leaves before sending its frame
    auto r = relay_crypto_handshake(*a, key, {}, seen_, 20s);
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
      if (!closed_first) t = std::thread([&] { r.emplace(relay_crypto_handshake(*a, key, {}, seen_, 20s)); });
      auto again = connect(self, "dev-d");  // this device connects anew elsewhere
      ASSERT_TRUE(again);
      if (closed_first) {
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (a->alive() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
        ASSERT_FALSE(a->alive());
        r.emplace(relay_crypto_handshake(*a, key, {}, seen_, 20s));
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
