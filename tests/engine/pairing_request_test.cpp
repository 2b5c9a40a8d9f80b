// Pairing by request, the asking side, against a real answering engine in
// this process (its own port and settings) and against scripted peers for the
// replies a real engine never gives.
#include "account/pairing_request.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <future>

#include "account/paired_peer.h"
#include "engine_fixture.h"
#include "foundation/local_machine.h"
#include "support/test_ports.h"
#include "transport/pair_hello.h"

namespace bw::test {
namespace {

// The tests compare error texts character for character, so any change to the wording in the
// pairing code must be made in these constants too. kRefusedText covers both a user's refusal and
// a scripted verdict of 1.
const std::string kRefusedText = "对方拒绝了连接请求。确认对方确实想与你配对后，可以再发一次。";
const std::string kNoAnswerText = "对方在 60 秒内没有回应，请求已超时。确认对方电脑开着 Brindlewave 后再试一次。";
const std::string kBusyText = "对方正在处理另一个连接请求，请稍后再试。";
const std::string kWaitOverText =
    "等待对方回应超时：对方没有在时限内处理这条连接请求。确认对方电脑开着 Brindlewave 后再试一次。";
const std::string kClosedText =
    "对方没有接受连接请求：连接被对方关闭。对方版本较旧时不支持「请求连接」，请让对方更新 Brindlewave 后再试。";
const std::string kBrokenText =
    "对方没有接受连接请求：连接中断。对方版本较旧时不支持「请求连接」，请让对方更新 Brindlewave 后再试。";

// Sets all three timeouts to 2 s so that failing cases finish quickly. Single tests then shorten
// one field: connect to 300 ms, hello to 200 ms, or the answer margin to 150 ms.
PairRequestOptions quick() {
  PairRequestOptions o;
  o.connect_timeout = 2000ms;
  o.answer_margin = 2000ms;
  o.hello_timeout = 2000ms;
  return o;
}

// A token counts as valid when it is exactly 64 characters and every character is a lowercase hex
// digit. Uppercase digits or any other length fail.
bool is_token(const std::string& t) {
  return t.size() == 64 && t.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// The asking side against a real engine that answers as the user says.
class RequestPairing : public EngineFixture {
 protected:
  void SetUp() override {
    EngineFixture::SetUp();
    host.on_responder_paired = [this](ResponderPairing r) {
      // What the shell's callback does: store through the shared upsert.
      std::lock_guard lock(host.settings->mutex);
      // If the asker sent no resolution, the record stores false with a size of 0 x 0. Otherwise
      // it stores true with the reported width and height.
      PairedPeerRecord record{r.addr, r.token, std::nullopt, r.name, r.os, r.resolution.has_value(),
                              r.resolution ? r.resolution->width : 0, r.resolution ? r.resolution->height : 0};
      upsert_paired_peer_machine(host.settings->settings, record, true);
      ++responder_stored;
    };
    set_display_size_provider([] { return DisplaySize{3000, 2000}; });
  }
  // The provider is cleared only after the fixture's teardown, so it stays set while the engine
  // shuts down.
  void TearDown() override {
    EngineFixture::TearDown();
    set_display_size_provider({});
  }

  // The job blocks until the answering user decides. It therefore runs on its own thread, so the
  // test thread stays free to find the pending request and call set_answer. The port is captured
  // by value when the job is launched.
  std::future<Result<PairRequestOutcome>> ask(std::string name = "Asker", PairRequestOptions options = quick()) {
    return std::async(std::launch::async, [port = port(), name, options] {
      return start_pairing_request_job("127.0.0.1", port, name, "asker-id", options);
    });
  }

  // This is atomic because the responder callback increments it on the engine's thread while the
  // test thread reads it.
  std::atomic<int> responder_stored{0};
};

TEST_F(RequestPairing, AcceptedBothSidesStoreTheSameToken) {
  auto shared = start();
  ASSERT_TRUE(wait_phase(*shared, "listening"));
  auto asked = ask();
  auto pending = wait_pending(*shared, "Asker");
  ASSERT_NE(pending, nullptr);
  EXPECT_EQ(pending->id, "asker-id");
  pending->set_answer(true);

  ASSERT_EQ(asked.wait_for(kEventWait), std::future_status::ready);
  auto outcome = asked.get();
  ASSERT_TRUE(outcome.has_value()) << outcome.error().text;
  EXPECT_TRUE(is_token(outcome->token));
  EXPECT_EQ(outcome->addr, address());
  EXPECT_EQ(outcome->peer_name, "My Mac");  // the answering computer's local machine
  EXPECT_EQ(outcome->peer_info, (msg::PairInfo{1920, 1080, 2}));

  // The asking side stores its peer and restarts its engine.
  std::mutex asking_mutex;
  Settings asking = test_settings();
  int restarts = 0;
  // On success persist_requested_peer adds the machine to the given settings and calls the restart
  // callback exactly once.
  auto reply = persist_requested_peer(asking_mutex, asking, *outcome, "127.0.0.1", std::nullopt, [&] { ++restarts; });
  ASSERT_TRUE(reply.has_value()) << reply.error().text;
  EXPECT_EQ(restarts, 1);
  EXPECT_EQ(asking.machines.back().id, "peer-127-0-0-1");
  EXPECT_EQ(asking.machines.back().name, "My Mac");
  EXPECT_EQ(asking.machines.back().token, outcome->token);

  // The answering side stored the same token, with what the asker told of itself.
  ASSERT_TRUE(wait_until([&] { return responder_stored.load() == 1; }));
  std::lock_guard lock(host.settings->mutex);
  const Machine& stored = host.settings->settings.machines.back();
  EXPECT_EQ(stored.id, "peer-127-0-0-1");
  EXPECT_EQ(stored.token, outcome->token);
  EXPECT_EQ(stored.name, "Asker");
  EXPECT_EQ(stored.os, "macos");
  EXPECT_EQ(stored.resolution, (Resolution{3000, 2000}));
  EXPECT_EQ(stored.role, "controlled");  // the answering engine's local machine is a controller
  EXPECT_DOUBLE_EQ(stored.x, -300);
}

TEST_F(RequestPairing, RefusedByTheUser) {
  auto shared = start();
  ASSERT_TRUE(wait_phase(*shared, "listening"));
  auto asked = ask();
  auto pending = wait_pending(*shared, "Asker");
  ASSERT_NE(pending, nullptr);
  pending->set_answer(false);
  auto outcome = asked.get();
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().text, kRefusedText);
  EXPECT_EQ(responder_stored.load(), 0);
}

// The variable shortens the answering engine's wait to 300 ms. Resetting the option makes the
// engine read the variable instead of a value set by the fixture. A lower bound of 250 ms shows
// the reply came from that timer and not from an immediate failure.
TEST_F(RequestPairing, NoAnswerWithinTheAnsweringSidesWait) {
  ScopedEnv wait("BRINDLEWAVE_PAIR_REQ_WAIT_MS", "300");
  host.options.pair_request_wait.reset();  // the engine reads the variable too
  auto shared = start();
  ASSERT_TRUE(wait_phase(*shared, "listening"));
  const auto begin = std::chrono::steady_clock::now();
  auto outcome = ask().get();
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().text, kNoAnswerText);
  EXPECT_GE(std::chrono::steady_clock::now() - begin, 250ms);
}

// Only one request can wait at a time, so the second gets the busy reply at once. The first is
// then refused, which lets its future finish. A std::async future would otherwise block in its
// destructor until the job times out.
TEST_F(RequestPairing, ASecondRequestWhileOneWaitsIsBusy) {
  auto shared = start();
  ASSERT_TRUE(wait_phase(*shared, "listening"));
  auto first = ask("First");
  auto pending = wait_pending(*shared, "First");
  ASSERT_NE(pending, nullptr);
  auto second = ask("Second").get();
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().text, kBusyText);
  pending->set_answer(false);
  EXPECT_EQ(first.get().error().text, kRefusedText);
}

// A port with no listener gives a refused connect. The error text names both the host and the
// port, and the engine log records the failed address.
TEST_F(RequestPairing, ARefusedConnectionNamesTheHostAndPort) {
  const ClosedPort closed;
  auto outcome = start_pairing_request_job("127.0.0.1", closed.port(), "Asker", "asker-id", quick());
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().text, "对方拒绝了连接：127.0.0.1 可以到达，但端口 " + std::to_string(closed.port()) +
                                      " 上没有 Brindlewave 在监听，或连接被对方防火墙拦截。确认对方已打开 Brindlewave "
                                      "并启动引擎、防火墙放行 Brindlewave 后重试。");
  EXPECT_TRUE(wait_log("request pairing connect to " + closed.address() + " failed: "));
}

// Each bad address is padded with a space and a tab. The error quotes it without them, which shows
// that trimming happens before the check. The list covers too few and too many parts, an octet
// above 255, a leading zero, a port suffix, an empty input, an empty part, a sign, an inner blank
// and a full-width digit.
TEST(RequestPairingAddress, OnlyDottedIpv4AddressesAreAskedAndBlanksAroundAreTrimmed) {
  for (const char* bad : {"1.2.3", "localhost", "256.1.1.1", "1.2.3.4.5", "01.2.3.4", "1.2.3.4:80", "", "1..2.3",
                          "1.2.3.-4", "1.2.3.4 5", "１.2.3.4"}) {
    auto outcome = start_pairing_request_ip_job(std::string(" ") + bad + "\t", "Asker", "id", quick());
    ASSERT_FALSE(outcome.has_value()) << bad;
    EXPECT_EQ(outcome.error().text,
              std::string("IP 地址格式不对：「") + bad + "」。请输入对方电脑的局域网 IP，形如 192.168.1.23。");
  }
  EXPECT_TRUE(is_dotted_ipv4("0.0.0.0"));
  EXPECT_TRUE(is_dotted_ipv4("255.255.255.255"));
  EXPECT_TRUE(is_dotted_ipv4("192.168.1.23"));

  // A trimmed address connects.
  auto peer = ScriptedPeer::serve(Script{expect(msg::PairRequest{"Asker", "id"}), send(msg::PairDecision{1, ""})});
  TempDir dir;
  ScopedEnv env("BRINDLEWAVE_CONFIG_DIR", dir.path().string());
  auto outcome = start_pairing_request_job(" \u3000127.0.0.1 ", peer->port(), "Asker", "id", quick());
  EXPECT_EQ(peer->finish(), "");
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().text, kRefusedText);
}

// With a backlog of 0, the filler connections take up the accept queue. The asker's connect then
// gets no answer and runs into its 300 ms timeout instead of being refused. Only the filler
// connects that succeed are kept open.
TEST(RequestPairingSilentHost, ConnectTimeoutGivesTheTimeoutText) {
  // A listener with a full accept queue drops further connection attempts.
  auto listener = listen_tcp(*SocketAddress::parse("127.0.0.1:0"), 0);
  ASSERT_TRUE(listener.has_value());
  const std::uint16_t port = listener->local_address()->port();
  std::vector<Socket> fillers;
  for (int i = 0; i < 4; ++i) {
    auto s = connect_with_timeout(SocketAddress::loopback_v4(port), 200ms);
    if (s) fillers.push_back(std::move(*s));
  }
  TempDir dir;
  ScopedEnv env("BRINDLEWAVE_CONFIG_DIR", dir.path().string());
  PairRequestOptions o = quick();
  o.connect_timeout = 300ms;
  auto outcome = start_pairing_request_job("127.0.0.1", port, "Asker", "id", o);
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().text,
            "连接超时：127.0.0.1 没有回应——对方 IP 不通，或对方没有打开 Brindlewave 并启动引擎。确认 IP "
            "无误、对方已开机联网后重试。");
}

// ---- replies of scripted peers ---------------------------------------------

class ScriptedAnswer : public ::testing::Test {
 protected:
  // Runs the job on the test thread against the script. finish() returns an empty string when
  // every step was played as written. The peer is kept as a member so that addr() and received()
  // still work afterwards.
  Result<PairRequestOutcome> ask(Script script, PairRequestOptions options = quick()) {
    peer = ScriptedPeer::serve(std::move(script));
    auto outcome = start_pairing_request_job("127.0.0.1", peer->port(), "Asker", "asker-id", options);
    script_result = peer->finish();
    return outcome;
  }
  // Reads the engine log under the temporary config directory, giving an empty string if the file
  // is missing.
  std::string log() const { return read_text_file(engine_log_path()).value_or(""); }
  std::string addr() const { return peer->address(); }

  // dir must be declared before env. Members are built in order, so env sees the path; they are
  // destroyed in reverse, so the variable is restored before the directory goes.
  TempDir dir;
  ScopedEnv env{"BRINDLEWAVE_CONFIG_DIR", dir.path().string()};
  std::unique_ptr<ScriptedPeer> peer;
  std::string script_result;
};

// Verdicts 1, 2 and 3 map to refused, no answer and busy. Any other number is quoted in the text.
// Verdict 0, meaning acceptance, is tested further down. Any other kind of message, or a plain
// close, counts as closed, while an unreadable frame counts as broken.
TEST_F(ScriptedAnswer, VerdictsAndReplyKinds) {
  struct Case {
    Script script;
    std::string want;
  };
  const auto request = expect_kind<msg::PairRequest>();
  std::vector<Case> cases;
  cases.push_back({{request, send(msg::PairDecision{1, "x"})}, kRefusedText});
  cases.push_back({{request, send(msg::PairDecision{2, ""})}, kNoAnswerText});
  cases.push_back({{request, send(msg::PairDecision{3, ""})}, kBusyText});
  cases.push_back(
      {{request, send(msg::PairDecision{7, ""})}, "对方回了一个无法识别的结果（7），配对未完成。请让对方更新 Brindlewave 后再试。"});
  cases.push_back({{request, send(msg::PairDecision{255, ""})},
                   "对方回了一个无法识别的结果（255），配对未完成。请让对方更新 Brindlewave 后再试。"});
  // Software that does not know pairing requests closes the connection.
  cases.push_back({{request, close_connection()}, kClosedText});
  cases.push_back({{request, send(msg::Ping{})}, kClosedText});
  cases.push_back({{request, send(msg::AuthReject{2})}, kClosedText});
  // A frame of an unknown kind: the connection broke rather than closed.
  cases.push_back({{request, send_raw({1, 0, 0, 0, 0x7f})}, kBrokenText});
  for (auto& c : cases) {
    auto outcome = ask(c.script);
    // An empty result means the peer played every step of the script for this case.
    EXPECT_EQ(script_result, "");
    ASSERT_FALSE(outcome.has_value()) << c.want;
    EXPECT_EQ(outcome.error().text, c.want);
  }
  EXPECT_NE(log().find("request pairing with " + addr() + " failed waiting for verdict: "), std::string::npos);
}

TEST_F(ScriptedAnswer, TheRequestCarriesTheOwnNameAndId) {
  auto outcome = ask({expect(msg::PairRequest{"Asker", "asker-id"}), send(msg::PairDecision{1, ""})});
  EXPECT_EQ(script_result, "");
  EXPECT_FALSE(outcome.has_value());
}

// The asker waits for the answering side's 200 ms plus its own 150 ms margin, which makes 350 ms.
// The bounds allow 330 ms or more, and less than 1400 ms so the result comes before the peer's
// 1500 ms of silence runs out.
TEST_F(ScriptedAnswer, NoVerdictWithinTheWaitAndItsMarginGivesTheWaitOverText) {
  ScopedEnv wait("BRINDLEWAVE_PAIR_REQ_WAIT_MS", "200");
  PairRequestOptions o = quick();
  o.answer_margin = 150ms;
  const auto begin = std::chrono::steady_clock::now();
  auto outcome = ask({expect_kind<msg::PairRequest>(), expect_silence(1500ms)}, o);
  const auto took = std::chrono::steady_clock::now() - begin;
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().text, kWaitOverText);
  EXPECT_GE(took, 330ms);
  EXPECT_LT(took, 1400ms);
}

// Verdict 0 accepts the request. With an empty name, the host string becomes the peer name. The
// peer sends its hello and info before expecting the asker's.
TEST_F(ScriptedAnswer, AnEmptyDecisionNameGivesTheHostAsThePeerName) {
  const std::uint64_t nonce = 0x0102030405060708ull;
  auto outcome = ask({expect_kind<msg::PairRequest>(), send(msg::PairDecision{0, ""}),
                      send(msg::PairHello{nonce_bytes(nonce)}), send(msg::PairInfo{1366, 768, 1}),
                      expect_kind<msg::PairHello>(), expect_kind<msg::PairInfo>()});
  EXPECT_EQ(script_result, "");
  ASSERT_TRUE(outcome.has_value()) << outcome.error().text;
  EXPECT_EQ(outcome->peer_name, "127.0.0.1");
  EXPECT_EQ(outcome->addr, addr());
  EXPECT_EQ(outcome->peer_info, (msg::PairInfo{1366, 768, 1}));
  // The token is the one both nonces give.
  const auto received = peer->received();
  const msg::PairHello* own = nullptr;
  // The last PairHello the peer received is the asker's own. The token is derived from the asker's
  // nonce first and the peer's nonce second.
  for (const auto& m : received) {
    if (const auto* h = std::get_if<msg::PairHello>(&m)) own = h;
  }
  ASSERT_NE(own, nullptr);
  EXPECT_EQ(outcome->token, pair_token_from_digest(pair_hello_digest(own->nonce, nonce_bytes(nonce))));
}

// accepted() puts a request and an acceptance in front of each script. With a 200 ms hello
// timeout, the three cases are a wrong message, silence, and a broken frame.
TEST_F(ScriptedAnswer, HelloFailuresAfterAcceptance) {
  const auto accepted = [](Script rest) {
    Script s{expect_kind<msg::PairRequest>(), send(msg::PairDecision{0, "Peer"})};
    s.insert(s.end(), rest.begin(), rest.end());
    return s;
  };
  PairRequestOptions o = quick();
  o.hello_timeout = 200ms;

  // Something answers, but not with the hello.
  const ScriptStep own_hello = expect_kind<msg::PairHello>();
  const ScriptStep own_info = expect_kind<msg::PairInfo>();
  // The asker still sends its own hello and info even though the peer's first message was wrong.
  auto outcome = ask(accepted({send(msg::Ping{}), own_hello, own_info, expect_end()}), o);
  EXPECT_EQ(script_result, "");
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().text,
            "对方端口上有程序应答，但不是 Brindlewave（握手校验失败）。确认 127.0.0.1 是另一台装了 Brindlewave 的电脑。");
  EXPECT_NE(log().find("request pairing hello with " + addr() + " failed: "), std::string::npos);

  // Silence.
  outcome = ask(accepted({own_hello, own_info, expect_end()}), o);
  EXPECT_EQ(script_result, "");
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().text, "对方接通后没有回应（握手超时）。确认对方 Brindlewave 的引擎正在运行后重试。");

  // A broken frame: any other failure names the host and the error.
  outcome = ask(accepted({own_hello, own_info, send_raw({1, 0, 0, 0, 0x7f}), expect_end()}), o);
  EXPECT_EQ(script_result, "");
  ASSERT_FALSE(outcome.has_value());
  // Only the start and end of the text are fixed; the middle carries the underlying error.
  EXPECT_TRUE(outcome.error().text.starts_with("与 127.0.0.1 的配对握手失败：")) << outcome.error().text;
  EXPECT_TRUE(outcome.error().text.ends_with("。确认对方引擎正在运行后重试。")) << outcome.error().text;
}

}  // namespace
}  // namespace bw::test
