#include "transport/relay/relay_connection.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <future>
#include <thread>

#include "foundation/file_io.h"
#include "relay_fixture.h"
#include "support/process_memory.h"
#include "support/temp_dir.h"
#include "support/test_ports.h"
#include "transport/relay/relay_send_budget.h"

namespace bw::test {
namespace {

class RelayClient : public RelayFixture {};

// A sender that offers 16 KiB records the moment there is room, as the relay
// pump does during a file, so the io thread never finds the queue empty;
// counts how often the queue was full. Stops and joins when it goes.
class QueueFeeder {
 public:
  // Before the thread, which counts into it from its first pass.
  std::atomic<std::size_t> refused{0};

  explicit QueueFeeder(std::shared_ptr<RelayConnection> c)
      : thread_([this, c = std::move(c)](std::stop_token stop) {
          const std::vector<std::uint8_t> record(16 * 1024, 0x5a);
          while (!stop.stop_requested()) {
            if (relay_try_send_data(*c, record)) continue;
            ++refused;
            (void)relay_wait_for_room(*c, record.size(), 5ms);
          }
        }) {}

 private:
  std::jthread thread_;
};

TEST_F(RelayClient, AuthWelcomeSignalsOfEveryKindAndDataInOrderBetweenTwoDevices) {
  auto a = connect("dev-a", "dev-b");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->device_id(), "dev-a");
  EXPECT_EQ(a->peer_device_id(), "dev-b");
  EXPECT_TRUE(a->observed_endpoint().starts_with("127.0.0.1:")) << a->observed_endpoint();
  EXPECT_EQ(relay_.auth_messages().at(0), "{\"token\":\"" + token("dev-a", "dev-b") + "\",\"type\":\"auth\"}");

  // A signal for a device that is not there yet reaches it before "paired".
  ASSERT_TRUE(relay_try_send_signal(*a, J(R"({"kind":"candidates","endpoints":["1.2.3.4:5"]})")));
  ASSERT_TRUE(relay_.wait_until([&] { return !relay_.texts_from("dev-a").empty(); }));
  auto b = connect("dev-b", "dev-a");
  ASSERT_TRUE(b);
  const RelayEvent early = next(*b);
  ASSERT_EQ(early.kind, RelayEvent::Kind::Signal) << ::testing::PrintToString(early);
  EXPECT_EQ(json_to_compact_text(early.payload), R"({"endpoints":["1.2.3.4:5"],"kind":"candidates"})");
  EXPECT_EQ(next(*b).kind, RelayEvent::Kind::Paired);
  EXPECT_EQ(next(*a).kind, RelayEvent::Kind::Paired);
  EXPECT_EQ(relay_.texts_from("dev-a").at(0),
            R"({"payload":{"endpoints":["1.2.3.4:5"],"kind":"candidates"},"to_device":"dev-b","type":"signal"})");

  // Payloads of any JSON kind arrive unchanged.
  for (const char* payload : {"[1,\"x\",null]", "42.5", "\"text\"", "null", "true", "{}"}) {
    ASSERT_TRUE(relay_try_send_signal(*b, J(payload)));
    const RelayEvent e = next(*a);
    ASSERT_EQ(e.kind, RelayEvent::Kind::Signal) << ::testing::PrintToString(e);
    EXPECT_EQ(json_to_compact_text(e.payload), payload);
  }

  // Binary messages both ways, unchanged and in order, empty and large ones too.
  std::vector<std::vector<std::uint8_t>> sent;
  for (std::size_t n : {0u, 1u, 28u, 16384u, 300000u}) {
    std::vector<std::uint8_t> m(n);
    for (std::size_t i = 0; i < n; ++i) m[i] = static_cast<std::uint8_t>(i * 7 + n);
    // One larger than the byte budget goes once the queue is empty.
    ASSERT_TRUE(relay_wait_for_room(*a, n, kLimit));
    ASSERT_TRUE(relay_try_send_data(*a, m));
    sent.push_back(std::move(m));
  }
  ASSERT_TRUE(relay_try_send_data(*b, bytes_of("back")));
  for (const auto& m : sent) {
    const RelayEvent e = next(*b);
    ASSERT_EQ(e.kind, RelayEvent::Kind::Data) << ::testing::PrintToString(e);
    EXPECT_EQ(e.bytes, m);
  }
  const RelayEvent back = next(*a);
  EXPECT_EQ(back.bytes, bytes_of("back"));
  EXPECT_EQ(a->queued_bytes(), 0u);

  // One side leaving is reported to the other.
  b.reset();
  EXPECT_EQ(next(*a).kind, RelayEvent::Kind::PeerGone);
  EXPECT_TRUE(relay_.wait_until([&] { return relay_.disconnects("dev-b") == 1; }));
}

TEST_F(RelayClient, RefusalsAndWhatThisPhaseIgnoresOrRejects) {
  auto refused = try_connect("dev-a", "dev-b", options());
  ASSERT_TRUE(refused);  // a known token is admitted

  auto bad = relay_connect(relay_.url(), "not-a-token", options());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), (Error{ErrorKind::PermissionDenied, "relay refused the connection: bad_token"}));

  relay_.refuse(std::nullopt);
  auto codeless = try_connect("dev-c", "dev-d", options());
  ASSERT_FALSE(codeless);
  EXPECT_EQ(codeless.error(), (Error{ErrorKind::PermissionDenied, "relay refused the connection: error"}));
  relay_.stop_refusing();

  // Other texts (another type, no type, not an object) and binary messages
  // before the welcome are passed over.
  relay_.noise_before_welcome({{true, R"({"type":"paired"})"}, {true, R"({"no":"type"})"}, {true, "[1,2]"},
                               {false, std::string("\x00\x01", 2)}});
  relay_.omit_observed_endpoint();
  auto noisy = try_connect("dev-e", "dev-f", options());
  ASSERT_TRUE(noisy) << noisy.error().text;
  EXPECT_EQ((*noisy)->observed_endpoint(), "");
  EXPECT_EQ((*noisy)->device_id(), "dev-e");

  // A text that is not JSON fails the connection with the parser's message.
  relay_.noise_before_welcome({{true, "{not json"}});
  auto garbled = try_connect("dev-g", "dev-h", options());
  ASSERT_FALSE(garbled);
  EXPECT_EQ(garbled.error().kind, ErrorKind::InvalidData);
  EXPECT_EQ(garbled.error().text, json_parse("{not json").error());
}

TEST_F(RelayClient, ChosenObservedEndpointIsTaken) {
  relay_.observe_as("203.0.113.7:40000");
  auto a = connect("dev-a", "dev-b");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->observed_endpoint(), "203.0.113.7:40000");
}

TEST_F(RelayClient, NoWelcomeAndAHangUpDuringAuth) {
  relay_.withhold_welcome(true);
  RelayOptions quick = options();
  quick.welcome_timeout = 300ms;
  auto silent = try_connect("dev-a", "dev-b", quick);
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error(), (Error{ErrorKind::TimedOut, "relay gave no welcome within 12s"}));

  auto pending = std::async(std::launch::async, [&] { return try_connect("dev-c", "dev-d", options()); });
  ASSERT_TRUE(relay_.wait_until([&] { return relay_.auth_messages().size() == 2; }));
  relay_.hang_up_unwelcomed(false);
  auto hung_up = pending.get();
  ASSERT_FALSE(hung_up);
  EXPECT_EQ(hung_up.error(), (Error{ErrorKind::UnexpectedEnd, "relay closed the connection during auth"}));
}

TEST_F(RelayClient, WebsocketThatNeverOpensTimesOutAtTheConnectLimit) {
  // A listener that never accepts: the TCP connect completes in the kernel,
  // the websocket handshake never gets an answer.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::string url = "ws://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/relay";
  RelayOptions quick = options();
  quick.connect_timeout = 300ms;
  auto r = relay_connect(url, "t", quick);
  ::close(fd);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), (Error{ErrorKind::TimedOut, "websocket connect to " + url + " timed out"}));
}

TEST_F(RelayClient, FailuresOfTheWebsocketItself) {
  auto scheme = relay_connect("http://127.0.0.1:1/relay", "t", options());
  ASSERT_FALSE(scheme);
  EXPECT_EQ(scheme.error().text, "unsupported URL scheme: http://127.0.0.1:1/relay");

  // Nothing listens on the port.
  const ClosedPort closed;
  auto refused = relay_connect("ws://" + closed.address() + "/relay", "t", options());
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().text.find("refused"), std::string::npos) << refused.error().text;
}

TEST_F(RelayClient, ErrorReportsAuthFailedReplacedAndClosesEndTheSessionAsTheyShould) {
  auto [a, b] = pair(options());
  ASSERT_TRUE(a && b);

  // An error code other than auth_failed is reported and the session goes on.
  relay_.send_error("dev-a", "rate_limited");
  EXPECT_EQ(next(*a), RelayEvent::error("rate_limited"));
  ASSERT_TRUE(relay_try_send_data(*a, bytes_of("still here")));
  EXPECT_EQ(next(*b).bytes, bytes_of("still here"));

  relay_.send_error("dev-a", "auth_failed");
  EXPECT_EQ(next(*a), RelayEvent::closed("relay auth failed"));
  EXPECT_EQ(next(*a), RelayEvent::closed("relay io thread ended"));
  EXPECT_EQ(next(*a), RelayEvent::closed("relay io thread ended"));
  EXPECT_FALSE(a->alive());
  EXPECT_EQ(relay_try_send_data(*a, bytes_of("x")), fail(ErrorKind::BrokenPipe, "relay connection is gone"));
  EXPECT_EQ(relay_try_send_signal(*a, JsonValue(1)), fail(ErrorKind::BrokenPipe, "relay connection is gone"));
  EXPECT_EQ(a->queued_bytes(), 0u);
  EXPECT_EQ(next(*b).kind, RelayEvent::Kind::PeerGone);

  // A second connection of dev-b replaces the first.
  auto b2 = connect("dev-b", "dev-a");
  ASSERT_TRUE(b2);
  EXPECT_EQ(next(*b), RelayEvent::replaced());
  EXPECT_EQ(next(*b), RelayEvent::closed("relay io thread ended"));
  EXPECT_FALSE(b->alive());

  // A close message from the relay, and a connection that just drops.
  relay_.close_cleanly("dev-b");
  EXPECT_EQ(next(*b2), RelayEvent::closed("relay closed the connection"));
  auto c = connect("dev-c", "dev-d");
  ASSERT_TRUE(c);
  relay_.close_abruptly("dev-c");
  const RelayEvent dropped = next(*c);
  EXPECT_EQ(dropped.kind, RelayEvent::Kind::Closed);
  EXPECT_TRUE(dropped.text.starts_with("relay read failed: ")) << dropped.text;
}

TEST_F(RelayClient, WordsTheRelaySentBeforeResettingStillDecideTheEndOfAFailedSend) {
  // The relay stops reading (a stalled uplink), so the io thread waits in a
  // send; meanwhile the relay says why it is ending the session and then
  // resets the connection instead of closing it. The send fails with the
  // reset, but the words were read during the wait and must still come
  // first: they, not "relay send failed", decide what the user is told.
  // The peer's data may come before them (a busy session): the websocket
  // aborts every read after the failed write, so all of it must have been
  // read during the wait, not only the first message.
  struct Case {
    const char* device;
    int data_before;
    const char* words;
    RelayEvent expected;
  };
  const Case cases[] = {
      {"dev-r", 0, R"({"type":"replaced"})", RelayEvent::replaced()},
      {"dev-g", 0, R"({"type":"peer_gone"})", RelayEvent::peer_gone()},
      {"dev-s", 3, R"({"type":"replaced"})", RelayEvent::replaced()},
      {"dev-t", 3, R"({"type":"peer_gone"})", RelayEvent::peer_gone()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.device);
    relay_.throttle(c.device, 1);  // one byte a second: after the first message, nothing more is read
    auto a = connect(c.device, "nobody-here");
    ASSERT_TRUE(a);
    const std::vector<std::uint8_t> chunk(256 * 1024, 0x33);
    // Fill the relay's and both systems' buffers until the io thread is
    // stuck in a send (no room in the queue for a while).
    bool stuck = false;
    for (int i = 0; i < 400 && !stuck; ++i) {
      if (!relay_try_send_data(*a, chunk)) stuck = !relay_wait_for_room(*a, chunk.size(), 300ms);
    }
    ASSERT_TRUE(stuck);
    for (int i = 0; i < c.data_before; ++i) relay_.send_binary(c.device, "data " + std::to_string(i));
    relay_.send_text(c.device, c.words);
    // The words are read by the io thread during its send's wait; the reset
    // comes a moment later, as over a real link. (Nothing outside the io
    // thread can see that read happen, so this is a pause, not a wait for
    // an event; a reset arriving with the words in one go is another case,
    // in which the websocket library drops what it read after the failed
    // send.)
    std::this_thread::sleep_for(300ms);
    relay_.reset_connection(c.device);
    std::vector<RelayEvent> events;
    for (;;) {
      RelayEvent e = next(*a);
      events.push_back(e);
      if (e.kind == RelayEvent::Kind::Closed || e.kind == RelayEvent::Kind::Replaced) break;
    }
    EXPECT_NE(std::find(events.begin(), events.end(), c.expected), events.end()) << ::testing::PrintToString(events);
    EXPECT_EQ(std::count_if(events.begin(), events.end(), [](const RelayEvent& e) { return e.kind == RelayEvent::Kind::Data; }),
              c.data_before)
        << ::testing::PrintToString(events);
  }
}

TEST_F(RelayClient, CloseAndDroppingEndTheIoThread) {
  auto [a, b] = pair(options());
  ASSERT_TRUE(a && b);
  // Data queued before the close still leaves.
  ASSERT_TRUE(relay_try_send_data(*a, bytes_of("last words")));
  relay_close(*a);
  EXPECT_EQ(next(*b).bytes, bytes_of("last words"));
  EXPECT_EQ(next(*b).kind, RelayEvent::Kind::PeerGone);
  EXPECT_EQ(next(*a), RelayEvent::closed("relay io thread ended"));
  EXPECT_FALSE(a->alive());
  relay_close(*a);  // ignored

  b.reset();
  EXPECT_TRUE(relay_.wait_until([&] { return relay_.disconnects("dev-b") == 1; }));
}

TEST_F(RelayClient, PingsGoOutOnTheirIntervalWhateverTheTraffic) {
  RelayOptions o = options();
  o.ping_interval = 100ms;
  auto a = connect("dev-a", "dev-b", o);
  auto b = connect("dev-b", "dev-a");
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(relay_.wait_until([&] { return relay_.pings_from("dev-a") >= 3; }));
  // Busy: data leaves all the time, and pings still go out.
  const std::size_t before = relay_.pings_from("dev-a");
  std::atomic<bool> stop{false};
  std::thread busy([&] {
    while (!stop) {
      (void)relay_try_send_data(*a, bytes_of("tick"));
      std::this_thread::sleep_for(2ms);
    }
  });
  EXPECT_TRUE(relay_.wait_until([&] { return relay_.pings_from("dev-a") >= before + 3; }));
  stop = true;
  busy.join();
  for (const std::string& t : relay_.texts_from("dev-a")) EXPECT_EQ(t, R"({"type":"ping"})");
  // With the product's interval of 30 s, a fresh connection has sent none.
  EXPECT_EQ(relay_.pings_from("dev-b"), 0u);
}

TEST_F(RelayClient, WebsocketPingIsAnsweredWithItsPayloadAndGivesNoEvent) {
  auto [a, b] = pair(options());
  ASSERT_TRUE(a && b);
  relay_.send_ping("dev-a", "are you there");
  ASSERT_TRUE(relay_.wait_until([&] { return !relay_.pongs_from("dev-a").empty(); }));
  EXPECT_EQ(relay_.pongs_from("dev-a"), std::vector<std::string>{"are you there"});
  relay_.send_text("dev-a", R"({"type":"signal","payload":7})");
  EXPECT_EQ(next(*a), RelayEvent::signal(JsonValue(7)));  // nothing came before it
}

TEST_F(RelayClient, MessagesTheSessionIgnores) {
  TempDir home;
  ScopedEnv log_dir("BRINDLEWAVE_CONFIG_DIR", home.path().string());
  auto [a, b] = pair(options());
  ASSERT_TRUE(a && b);
  for (const char* text : {"not json", "[]", R"({"type":"signal"})", R"({"type":"welcome"})", R"({"type":7})",
                           R"({"type":"mystery"})"}) {
    relay_.send_text("dev-a", text);
  }
  // A text longer than the limit is dropped unread, one at the limit is read.
  const auto signal_of = [](std::size_t size) {
    std::string text = R"({"type":"signal","payload":")";
    text.append(size - text.size() - 2, 'x');
    return text + "\"}";
  };
  relay_.send_text("dev-a", signal_of(RELAY_TEXT_MAX_BYTES + 1));
  relay_.send_text("dev-a", signal_of(RELAY_TEXT_MAX_BYTES));
  const RelayEvent at_limit = next(*a);
  ASSERT_EQ(at_limit.kind, RelayEvent::Kind::Signal);
  EXPECT_EQ(at_limit.payload.if_string()->size(), RELAY_TEXT_MAX_BYTES - 30);
  const std::string log = read_text_file(home.path() / "logs" / "engine.log").value_or("");
  EXPECT_NE(log.find("relay: dropped a text message of 65537 bytes unread (more than 65536)"), std::string::npos)
      << log;
  relay_.send_text("dev-a", R"({"payload":{"b":1,"a":2},"type":"signal"})");
  const RelayEvent e = next(*a);
  ASSERT_EQ(e.kind, RelayEvent::Kind::Signal);
  EXPECT_EQ(json_to_compact_text(e.payload), R"({"a":2,"b":1})");
}

TEST_F(RelayClient, ASlowReceiverPausesReadingUnderAFastSenderAndLosesNothing) {
  RelayOptions small = options();
  small.inbound_high_water = 64 * 1024;
  small.inbound_low_water = 32 * 1024;
  small.inbound_limit_bytes = 256 * 1024;
  auto [a, b] = pair(small);
  ASSERT_TRUE(a && b);
  // 32 MiB, far more than the limit and than the sockets between the two
  // can hold, sent as fast as a's connection takes it.
  constexpr std::size_t kCount = 8192;
  constexpr std::size_t kSize = 4096;
  relay_.stream_binary("dev-a", kCount, kSize);
  // Nobody receives: the io thread stops at the high-water mark, and the
  // relay is held back by TCP instead of the queue growing.
  ASSERT_TRUE(relay_.wait_until([&] { return a->inbound_held_bytes() >= small.inbound_high_water; }));
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(a->alive());
  EXPECT_GT(relay_.stream_left("dev-a"), 0u);
  EXPECT_LT(a->inbound_held_bytes(), small.inbound_high_water + 2 * kSize);
  // A slow reader takes everything, whole and in order; the session lives on.
  for (std::size_t i = 0; i < kCount; ++i) {
    const RelayEvent e = next(*a);
    ASSERT_EQ(e.kind, RelayEvent::Kind::Data) << i << " " << ::testing::PrintToString(e);
    ASSERT_EQ(std::string(e.bytes.begin(), e.bytes.end()), FakeRelay::streamed_binary(i, kSize)) << i;
    if (i % 256 == 0) std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(a->alive());
  EXPECT_LT(a->inbound_held_peak(), small.inbound_high_water + 2 * kSize);
  ASSERT_TRUE(relay_try_send_data(*a, bytes_of("after the flood")));
  EXPECT_EQ(next(*b).bytes, bytes_of("after the flood"));
}

TEST_F(RelayClient, QueuedSignalsCountTheMemoryTheirParsedPayloadsHold) {
  TempDir home;
  ScopedEnv log_dir("BRINDLEWAVE_CONFIG_DIR", home.path().string());
  auto [a, b] = pair(options());
  ASSERT_TRUE(a && b);
  // Signals of 60 KiB that parse into about twenty times as much, and
  // nobody receiving: counted by their text, 64 MiB of them (over a
  // gigabyte parsed) would be let in, and 8 MiB of them still 180 MiB.
  ResidentPeak memory;
  constexpr std::size_t kCount = 200;
  relay_.flood_signals("dev-a", kCount, 60 * 1024);
  const RelayOptions defaults;
  ASSERT_TRUE(relay_.wait_until([&] { return a->inbound_held_bytes() >= defaults.inbound_high_water; }));
  relay_.wait_until([&] { return relay_.stream_left("dev-a") == 0; }, 1500ms);
  memory.stop();
  EXPECT_GT(relay_.stream_left("dev-a"), 0u);
  EXPECT_LT(a->inbound_held_peak(), defaults.inbound_high_water + (4u << 20));
  EXPECT_LT(memory.peak_growth(), (std::size_t{48} << 20) + kSanitizerAllowance)
      << "resident memory grew by " << (memory.peak_growth() >> 20) << " MiB";
  // Every signal still arrives once it is taken.
  for (std::size_t i = 0; i < kCount; ++i) {
    const RelayEvent e = next(*a);
    ASSERT_EQ(e.kind, RelayEvent::Kind::Signal) << i;
  }
  EXPECT_TRUE(a->alive());
}

TEST_F(RelayClient, StandInFaultsOnForwardedBinaryMessages) {
  auto [a, b] = pair(options());
  ASSERT_TRUE(a && b);
  relay_.fault_binary(BinaryFault::Drop);
  ASSERT_TRUE(relay_try_send_data(*a, bytes_of("one")));
  ASSERT_TRUE(relay_.wait_until([&] { return relay_.binaries_from("dev-a").size() == 1; }));
  relay_.fault_binary(BinaryFault::Duplicate);
  ASSERT_TRUE(relay_try_send_data(*a, bytes_of("two")));
  ASSERT_TRUE(relay_.wait_until([&] { return relay_.binaries_from("dev-a").size() == 2; }));
  relay_.fault_binary(BinaryFault::FlipBit);
  ASSERT_TRUE(relay_try_send_data(*a, bytes_of("ab")));
  ASSERT_TRUE(relay_try_send_data(*a, bytes_of("end")));
  EXPECT_EQ(next(*b).bytes, bytes_of("two"));
  EXPECT_EQ(next(*b).bytes, bytes_of("two"));
  EXPECT_EQ(next(*b).bytes, bytes_of("ac"));
  EXPECT_EQ(next(*b).bytes, bytes_of("end"));
}

TEST_F(RelayClient, WhatTheRelaySendsIsTakenInWhileASlowLinkKeepsTheOutboundQueueFull) {
  // The relay takes dev-a's messages at 1 MB/s (a slow uplink) while a
  // sender keeps dev-a's queue full, as the relay pump does during a file.
  relay_.throttle("dev-a", 1'000'000);
  auto [a, b] = pair(options());
  ASSERT_TRUE(a && b);
  QueueFeeder feeder(a);
  ASSERT_TRUE(relay_.wait_until([&] { return feeder.refused.load() > 0; }));
  // Answers from the peer, one after the other, each taken in while the
  // sender still finds the queue full: none waits for it to run dry (which
  // it never does while the sender refills it at once).
  for (const char* answer : {"pong 1", "pong 2", "pong 3"}) {
    ASSERT_TRUE(relay_try_send_data(*b, bytes_of(answer)));
    const RelayEvent e = next(*a);
    ASSERT_EQ(e.kind, RelayEvent::Kind::Data) << ::testing::PrintToString(e);
    EXPECT_EQ(e.bytes, bytes_of(answer));
  }
}

TEST_F(RelayClient, KeepAlivePingsLeaveWhileASlowLinkKeepsTheOutboundQueueFull) {
  // The io thread used to ping only once the queue had run dry; a sender
  // that refills it as soon as there is room (the pump during a file) kept
  // the relay from hearing any keep-alive at all.
  relay_.throttle("dev-a", 100'000);
  RelayOptions o = options();
  o.ping_interval = 100ms;
  auto [a, b] = pair(o);
  ASSERT_TRUE(a && b);
  // The sender offers the next record the moment there is room, so the io
  // thread never finds the queue empty while it sends.
  QueueFeeder feeder(a);
  ASSERT_TRUE(relay_.wait_until([&] { return feeder.refused.load() > 0; }));
  const std::size_t before = relay_.pings_from("dev-a");
  const std::size_t refused_before = feeder.refused.load();
  EXPECT_TRUE(relay_.wait_until([&] { return relay_.pings_from("dev-a") >= before + 3; }, 10s))
      << "pings while the queue stays full: " << relay_.pings_from("dev-a") - before;
  EXPECT_GT(feeder.refused.load(), refused_before) << "the queue was not kept full meanwhile";
}

// A relay whose device connections keep a bounded receive buffer: what a
// device sent fast before a throttle drains in seconds, not the minutes the
// system's loopback buffer would hold at 100 kB/s.
class RelayClientOverABoundedRelay : public RelayFixture {
 public:
  RelayClientOverABoundedRelay() : RelayFixture(bounded()) {}

 private:
  static FakeRelayOptions bounded() {
    FakeRelayOptions o;
    o.receive_buffer = 128 * 1024;
    return o;
  }
};

TEST_F(RelayClientOverABoundedRelay, TheOutboundBudgetFollowsWhatTheLinkDrains) {
  // At first the queue holds little, since nothing is known of the link.
  // Once the relay takes everything at once it grows to the full budget;
  // over a link that takes 100 kB/s it falls to about what that link drains
  // in a fifth of a second.
  auto [a, b] = pair(options());
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->outbound_byte_limit(), RELAY_BUDGET_MIN_BYTES);
  EXPECT_EQ(relay_send_budget(*a), RELAY_BUDGET_MIN_BYTES);
  QueueFeeder feeder(a);
  std::jthread drain([b = b](std::stop_token stop) {
    while (!stop.stop_requested()) (void)relay_recv_event(*b, 20ms);
  });
  ASSERT_TRUE(relay_.wait_until([&] { return a->outbound_byte_limit() == RELAY_OUTBOUND_BYTE_LIMIT; }))
      << "an unthrottled link keeps the budget at " << a->outbound_byte_limit();
  relay_.throttle("dev-a", 100'000);
  ASSERT_TRUE(relay_.wait_until([&] { return a->outbound_byte_limit() <= 64 * 1024; }))
      << "a 100 kB/s link leaves the budget at " << a->outbound_byte_limit();
}

TEST(RelayOutboundQueue, ALoweredByteLimitRefusesWhatTheOldOneTookAndARaisedOneWakesTheWaiter) {
  RelayOutboundQueue q;
  q.set_byte_limit(1000);
  ASSERT_TRUE(q.try_send_data(std::vector<std::uint8_t>(600)));
  EXPECT_EQ(q.try_send_data(std::vector<std::uint8_t>(600)).error().text, "relay outbound queue full");
  EXPECT_FALSE(q.wait_for_room(600, 0ms));
  std::future<bool> waiter = std::async(std::launch::async, [&] { return q.wait_for_room(600, 10s); });
  q.set_byte_limit(2000);
  EXPECT_TRUE(waiter.get());
  EXPECT_TRUE(q.try_send_data(std::vector<std::uint8_t>(600)));
  EXPECT_EQ(q.queued_bytes(), 1200u);
}

TEST(RelayOutboundQueue, ASenderWaitingForRoomIsToldAsSoonAsThereIsRoom) {
  RelayOutboundQueue q;
  ASSERT_TRUE(q.try_send_data(std::vector<std::uint8_t>(RELAY_OUTBOUND_BYTE_LIMIT - 100)));
  EXPECT_TRUE(q.wait_for_room(100, 0ms));
  EXPECT_FALSE(q.wait_for_room(101, 0ms));
  // Told by the consumer's take, long before the limit.
  auto waiting = std::async(std::launch::async, [&] {
    const auto start = std::chrono::steady_clock::now();
    const bool room = q.wait_for_room(1000, 60s);
    return std::pair(room, std::chrono::steady_clock::now() - start);
  });
  ASSERT_TRUE(q.take().item);
  const auto [room, waited] = waiting.get();
  EXPECT_TRUE(room);
  EXPECT_LT(waited, 30s);
  // An ended consumer ends the wait too, without room.
  ASSERT_TRUE(q.try_send_data(std::vector<std::uint8_t>(RELAY_OUTBOUND_BYTE_LIMIT)));
  auto ended = std::async(std::launch::async, [&] { return q.wait_for_room(1, 60s); });
  q.end();
  EXPECT_FALSE(ended.get());
}

TEST(RelayOutboundQueue, ByteBudgetAndItemCapacityPushBackWithoutChangingTheCount) {
  RelayOutboundQueue q;
  std::vector<std::uint8_t> big(RELAY_OUTBOUND_BYTE_LIMIT - 10);
  ASSERT_TRUE(q.try_send_data(big));
  ASSERT_TRUE(q.try_send_data(std::vector<std::uint8_t>(10)));
  EXPECT_EQ(q.queued_bytes(), RELAY_OUTBOUND_BYTE_LIMIT);
  EXPECT_EQ(q.try_send_data(std::vector<std::uint8_t>(1)), fail(ErrorKind::WouldBlock, "relay outbound queue full"));
  EXPECT_EQ(q.queued_bytes(), RELAY_OUTBOUND_BYTE_LIMIT);
  ASSERT_TRUE(q.try_send_data({}));  // an empty message costs no bytes
  ASSERT_TRUE(q.take().item);
  EXPECT_EQ(q.queued_bytes(), 10u);
  EXPECT_TRUE(q.try_send_data(std::vector<std::uint8_t>(1)));

  // A message larger than the whole budget waits for an empty budget and
  // then goes alone, rather than being refused for good.
  RelayOutboundQueue large;
  ASSERT_TRUE(large.try_send_data(std::vector<std::uint8_t>(1)));
  const std::vector<std::uint8_t> oversized(RELAY_OUTBOUND_BYTE_LIMIT + 1);
  EXPECT_EQ(large.try_send_data(oversized), fail(ErrorKind::WouldBlock, "relay outbound queue full"));
  EXPECT_FALSE(large.wait_for_room(oversized.size(), 0ms));
  ASSERT_TRUE(large.take().item);
  EXPECT_TRUE(large.wait_for_room(oversized.size(), 0ms));
  ASSERT_TRUE(large.try_send_data(oversized));
  EXPECT_EQ(large.try_send_data(std::vector<std::uint8_t>(1)), fail(ErrorKind::WouldBlock, "relay outbound queue full"));

  RelayOutboundQueue items;
  for (std::size_t i = 0; i < RELAY_OUTBOUND_CAPACITY; ++i) ASSERT_TRUE(items.try_send_data(std::vector<std::uint8_t>(1)));
  EXPECT_EQ(items.try_send_data(std::vector<std::uint8_t>(1)), fail(ErrorKind::WouldBlock, "relay outbound queue full"));
  EXPECT_EQ(items.try_send_signal(JsonValue()), fail(ErrorKind::WouldBlock, "relay outbound queue full"));
  EXPECT_EQ(items.queued_bytes(), RELAY_OUTBOUND_CAPACITY);
  // A close request is never lost to a full queue, and comes after the data.
  items.push_close();
  std::size_t taken = 0;
  for (auto t = items.take(); t.item; t = items.take()) {
    if (t.item->kind == RelayOutbound::Kind::Close) {
      EXPECT_EQ(taken, RELAY_OUTBOUND_CAPACITY);
    }
    ++taken;
  }
  EXPECT_EQ(items.queued_bytes(), 0u);

  items.try_send_data(std::vector<std::uint8_t>(5)).value();
  items.end();
  EXPECT_EQ(items.queued_bytes(), 0u);
  EXPECT_EQ(items.try_send_data(std::vector<std::uint8_t>(1)), fail(ErrorKind::BrokenPipe, "relay connection is gone"));
  EXPECT_EQ(items.queued_bytes(), 0u);
}

TEST(RelayOutboundQueue, OwnedDataIsTakenOnlyWhenQueuedAndSentBuffersComeBackForReuse) {
  RelayOutboundQueue q;
  ASSERT_TRUE(q.try_send_data(std::vector<std::uint8_t>(RELAY_OUTBOUND_BYTE_LIMIT - 4)));
  std::vector<std::uint8_t> record(8, 0x42);
  // Refused: the caller keeps its bytes and the count is as before.
  EXPECT_EQ(q.try_send_owned_data(record), fail(ErrorKind::WouldBlock, "relay outbound queue full"));
  EXPECT_EQ(record, std::vector<std::uint8_t>(8, 0x42));
  EXPECT_EQ(q.queued_bytes(), RELAY_OUTBOUND_BYTE_LIMIT - 4);
  EXPECT_TRUE(q.spare_buffer().empty());

  auto big = q.take();
  ASSERT_TRUE(big.item);
  q.recycle(std::move(big.item->bytes));  // larger than any record: not kept
  ASSERT_TRUE(q.try_send_owned_data(record));
  EXPECT_TRUE(record.empty());
  EXPECT_EQ(q.queued_bytes(), 8u);
  auto sent = q.take();
  ASSERT_TRUE(sent.item);
  EXPECT_EQ(sent.item->bytes, std::vector<std::uint8_t>(8, 0x42));
  const std::uint8_t* storage = sent.item->bytes.data();
  q.recycle(std::move(sent.item->bytes));
  std::vector<std::uint8_t> spare = q.spare_buffer();
  EXPECT_EQ(spare.data(), storage);
  EXPECT_TRUE(q.spare_buffer().empty());

  // Once the consumer has ended nothing is kept, and owned data is refused intact.
  q.recycle(std::move(spare));
  q.end();
  EXPECT_TRUE(q.spare_buffer().empty());
  record.assign(3, 1);
  EXPECT_EQ(q.try_send_owned_data(record), fail(ErrorKind::BrokenPipe, "relay connection is gone"));
  EXPECT_EQ(record, std::vector<std::uint8_t>(3, 1));
  EXPECT_EQ(q.queued_bytes(), 0u);
}

}  // namespace
}  // namespace bw::test
