#include "transport/connection.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <pthread.h>
#include <signal.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "support/socket_segment.h"
#include "support/test_ports.h"
#include "test_print.h"

namespace bw {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

struct Pair {
  Connection conn;  // the side under test
  Socket other;     // the far end, written by the test
};

Pair make_pair_conn() {
  auto p = socket_pair();
  if (!p) ADD_FAILURE() << p.error().text;
  return Pair{wrap_connection(std::move(p->first)), std::move(p->second)};
}

void write(const Socket& s, const Bytes& b) { ASSERT_TRUE(s.write_all(b).has_value()); }

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

bool cloexec(const Socket& s) { return (::fcntl(s.fd(), F_GETFD) & FD_CLOEXEC) != 0; }

TEST(Connection, BurstIsDecodedInOneReadAndHandedOutInOrder) {
  auto [conn, other] = make_pair_conn();
  write(other, concat({encode_message(msg::Ping{}), encode_message(msg::Key{13, true, 0}),
                       encode_message(msg::ClipboardText{"x"})}));
  auto first = recv_message(conn);
  ASSERT_TRUE(first && *first);
  EXPECT_TRUE(is<msg::Ping>(**first));
  EXPECT_EQ(conn.queued_messages(), 2u);
  other.close();  // nothing more to read: the rest must come from the queue
  auto second = recv_message(conn);
  ASSERT_TRUE(second && *second);
  EXPECT_TRUE(**second == PeerMessage(msg::Key{13, true, 0}));
  auto third = recv_message(conn);
  ASSERT_TRUE(third && *third);
  EXPECT_TRUE(is<msg::ClipboardText>(**third));
  auto end = recv_message(conn);
  ASSERT_TRUE(end.has_value());
  EXPECT_FALSE(end->has_value());
}

TEST(Connection, FrameSplitAcrossReadsIsJoined) {
  Pair p = make_pair_conn();
  const Bytes f = encode_message(msg::FileChunk{1, Bytes(10000, 7)});
  std::thread writer([&p, &f] {
    for (std::size_t at = 0; at < f.size(); at += 3000) {
      const std::size_t n = std::min<std::size_t>(3000, f.size() - at);
      EXPECT_TRUE(p.other.write_all(std::span(f).subspan(at, n)).has_value());
      std::this_thread::sleep_for(2ms);
    }
  });
  auto m = recv_message(p.conn);
  writer.join();
  ASSERT_TRUE(m && *m);
  EXPECT_EQ(std::get<msg::FileChunk>(**m).data.size(), 10000u);
  EXPECT_EQ(p.conn.buffered_bytes(), 0u);
}

// A read asks for the rest of a large frame at once, but only a little of
// what follows it: a burst of small frames behind it is decoded a few KiB at
// a time, so the queue of decoded messages (each far larger in memory than
// its frame) stays small whatever the peer sends.
TEST(Connection, ALargeFrameIsTakenWholeAndTheBurstBehindItIsDecodedInSmallReads) {
  Pair p = make_pair_conn();
  constexpr int kPings = 3000;
  Bytes stream = encode_message(msg::FileChunk{1, Bytes(100000, 5)});
  for (int i = 0; i < kPings; ++i) {
    const Bytes ping = encode_message(msg::Ping{});
    stream.insert(stream.end(), ping.begin(), ping.end());
  }
  std::thread writer([&p, &stream] { EXPECT_TRUE(p.other.write_all(stream).has_value()); });
  auto first = recv_message(p.conn);
  ASSERT_TRUE(first && *first);
  EXPECT_EQ(std::get<msg::FileChunk>(**first).data, Bytes(100000, 5));
  int pings = 0;
  while (pings < kPings) {
    EXPECT_LE(p.conn.queued_messages(), CONNECTION_READ_SIZE / 5);
    EXPECT_LE(p.conn.buffered_bytes(), CONNECTION_READ_SIZE);
    auto m = recv_message(p.conn);
    ASSERT_TRUE(m && *m);
    ASSERT_TRUE(is<msg::Ping>(**m));
    ++pings;
  }
  writer.join();
}

TEST(Connection, EndOfStreamDropsPartialFrame) {
  auto [conn, other] = make_pair_conn();
  write(other, {5, 0, 0});
  other.close();
  auto r = recv_message(conn);
  ASSERT_TRUE(r.has_value()) << r.error().text;
  EXPECT_FALSE(r->has_value());
}

TEST(Connection, ProtocolErrorKeepsEarlierAndLaterFrames) {
  auto [conn, other] = make_pair_conn();
  write(other, concat({encode_message(msg::Ping{}), Bytes{2, 0, 0, 0, 12, 0}, encode_message(msg::Pong{})}));
  other.close();
  auto a = recv_message(conn);
  ASSERT_FALSE(a.has_value());  // the bad frame stops the loop ...
  EXPECT_EQ(a.error().kind, ErrorKind::InvalidData);
  EXPECT_EQ(a.error().text, "protocol error: frame length mismatch");
  EXPECT_EQ(conn.queued_messages(), 1u);  // ... after the Ping was queued
  auto b = recv_message(conn);
  ASSERT_TRUE(b && *b);
  EXPECT_TRUE(is<msg::Ping>(**b));
  // The Pong behind the bad frame is still delivered, even at end of stream.
  auto c = recv_message(conn);
  ASSERT_TRUE(c && *c);
  EXPECT_TRUE(is<msg::Pong>(**c));
  auto d = recv_message(conn);
  ASSERT_TRUE(d.has_value());
  EXPECT_FALSE(d->has_value());
}

// After an oversized header the connection stays failed without reading: a
// caller that keeps receiving cannot make the buffer grow.
TEST(Connection, OversizedHeaderIsStickyAndStopsReading) {
  auto [conn, other] = make_pair_conn();
  write(other, {0x01, 0x00, 0x10, 0x00, 1, 2, 3});  // N = 1048577
  for (int i = 0; i < 3; ++i) {
    auto r = i % 2 ? conn_recv_message(conn) : recv_message(conn);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, ErrorKind::InvalidData);
    EXPECT_EQ(r.error().text, "frame payload 1048577 exceeds max 1048576");
    // Were it reading, the bytes below would join the buffer (or block).
    write(other, Bytes(1000, 0));
    EXPECT_EQ(conn.buffered_bytes(), 7u);
  }
}

TEST(Connection, ConnRecvDecodesBufferedBytesBeforeReading) {
  auto [conn, other] = make_pair_conn();
  // A Ping sits behind a bad frame in the buffer after the first receive.
  write(other, concat({Bytes{1, 0, 0, 0, 0}, encode_message(msg::Ping{})}));
  ASSERT_FALSE(recv_message(conn).has_value());
  ASSERT_EQ(conn.buffered_bytes(), 5u);
  ASSERT_TRUE(conn.socket().set_read_timeout(50ms).has_value());
  // recv_message would read first (and time out); conn_recv_message finds it.
  auto m = conn_recv_message(conn);
  ASSERT_TRUE(m && *m) << (m ? "" : m.error().text);
  EXPECT_TRUE(is<msg::Ping>(**m));
}

TEST(Connection, ReadTimeoutShowsAsWouldBlock) {
  auto [conn, other] = make_pair_conn();
  ASSERT_TRUE(conn.socket().set_read_timeout(30ms).has_value());
  auto r = recv_message(conn);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, ErrorKind::WouldBlock);
}

TEST(Connection, WrapSetsFiveSecondSendTimeout) {
  auto [conn, other] = make_pair_conn();
  timeval tv{};
  socklen_t len = sizeof tv;
  ASSERT_EQ(::getsockopt(conn.socket().fd(), SOL_SOCKET, SO_SNDTIMEO, &tv, &len), 0);
  EXPECT_EQ(tv.tv_sec, 5);
  EXPECT_EQ(tv.tv_usec, 0);
}

// Writing to a peer that has gone away is an error value; with SIGPIPE at its
// default disposition the test process would die instead.
TEST(SendMessage, ClosedPeerGivesBrokenPipeNotSignal) {
  auto p = socket_pair();
  ASSERT_TRUE(p.has_value());
  p->second.close();
  auto r = send_message(p->first, msg::Ping{});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, ErrorKind::BrokenPipe);
}

TEST(SendMessage, SendTimeoutFailsABlockedWrite) {
  auto p = socket_pair();
  ASSERT_TRUE(p.has_value());
  ASSERT_TRUE(p->first.set_write_timeout(50ms).has_value());
  const PeerMessage big = msg::FileChunk{1, Bytes(1 << 20, 0)};
  Status r;
  for (int i = 0; i < 64 && r; ++i) r = send_message(p->first, big);  // nobody reads
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, ErrorKind::WouldBlock);
}

// Chunk frames go out in two parts (head, then the data where it lies). A
// write cut short (here by signals to the writing thread while the socket is
// full) goes on exactly where it stopped.
TEST(SendMessage, ChunkFramesSurviveInterruptedWrites) {
  struct sigaction quiet{}, before{};
  quiet.sa_handler = [](int) {};
  sigemptyset(&quiet.sa_mask);
  quiet.sa_flags = 0;  // no restart: an interrupted send returns what it wrote
  ASSERT_EQ(::sigaction(SIGUSR1, &quiet, &before), 0);

  Pair p = make_pair_conn();
  constexpr int kFrames = 12;
  std::atomic<bool> done{false};
  std::thread sender([&p, &done] {
    for (int i = 0; i < kFrames; ++i) {
      Bytes data(300000 + i * 4099);
      for (std::size_t k = 0; k < data.size(); ++k) data[k] = static_cast<std::uint8_t>(k * 131 + i);
      const PeerMessage m = i % 2 ? PeerMessage(msg::ImageChunk{static_cast<std::uint32_t>(i), std::move(data)})
                                  : PeerMessage(msg::FileChunk{static_cast<std::uint32_t>(i), std::move(data)});
      if (!send_message(p.other, m)) break;  // the reader gave up (its failure is reported)
    }
    done = true;
  });
  [&] {
    for (int i = 0; i < kFrames; ++i) {
      if (!done) ::pthread_kill(sender.native_handle(), SIGUSR1);
      auto m = recv_message(p.conn);
      ASSERT_TRUE(m && *m) << (m ? "end of stream" : m.error().text);
      ASSERT_EQ(message_kind(**m), i % 2 ? message_kind(msg::ImageChunk{}) : message_kind(msg::FileChunk{}));
      const auto& data = i % 2 ? std::get<msg::ImageChunk>(**m).data : std::get<msg::FileChunk>(**m).data;
      ASSERT_EQ(data.size(), 300000u + i * 4099);
      for (std::size_t k = 0; k < data.size(); k += 997) {
        ASSERT_EQ(data[k], static_cast<std::uint8_t>(k * 131 + i)) << "frame " << i << " byte " << k;
      }
    }
  }();
  (void)p.conn.socket().shutdown_both();  // a sender still blocked after a failure ends too
  sender.join();
  ::sigaction(SIGUSR1, &before, nullptr);
}

TEST(SharedWriter, ConcurrentSendersNeverInterleaveFrames) {
  auto [conn, other] = make_pair_conn();
  auto writer = std::make_shared<SharedWriter>(std::move(other));
  constexpr int kPerThread = 40;
  std::vector<std::thread> threads;
  for (std::uint32_t t = 0; t < 3; ++t) {
    threads.emplace_back([writer, t] {
      for (int i = 0; i < kPerThread; ++i) {
        EXPECT_TRUE(writer->send(msg::FrameChunk{t, Bytes(50000, static_cast<std::uint8_t>(t))}).has_value());
      }
    });
  }
  int seen = 0;
  while (seen < 3 * kPerThread) {
    auto m = recv_message(conn);
    ASSERT_TRUE(m && *m) << (m ? "end of stream" : m.error().text);
    const auto& chunk = std::get<msg::FrameChunk>(**m);
    ASSERT_EQ(chunk.data.size(), 50000u);
    EXPECT_EQ(chunk.data.front(), chunk.seq);
    EXPECT_EQ(chunk.data.back(), chunk.seq);
    ++seen;
  }
  for (auto& t : threads) t.join();
}

// A file's sender whose next chunk finds the socket full waits for room
// without holding the writer, so a heartbeat sent meanwhile goes into the
// socket at once, right behind what it already holds, instead of behind
// that chunk too (32 KiB more ahead of it on a slow link). A local socket
// says it has room only once three quarters of its buffer are free, as a
// TCP socket does only once it holds less than half its unsent limit, while
// a small frame still fits before that.
TEST(SharedWriter, AHeartbeatDoesNotWaitForABulkFrameThatWaitsForRoom) {
  auto [conn, other] = make_pair_conn();
  const int buffer = 64 * 1024;
  ASSERT_EQ(::setsockopt(other.fd(), SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer), 0);
  auto writer = std::make_shared<SharedWriter>(std::move(other));
  std::atomic<std::uint32_t> returned{0};
  std::thread bulk([writer, &returned] {
    for (std::uint32_t id = 1;; ++id) {
      if (!writer->send_bulk(msg::FileChunk{id, Bytes(32 * 1024, 7)})) return;
      returned = id;
    }
  });
  // Nothing is read: the sender fills the socket and then waits.
  for (std::uint32_t seen = 0, stable = 0; stable < 30; std::this_thread::sleep_for(10ms)) {
    stable = returned.load() == seen && seen > 0 ? stable + 1 : 0;
    seen = returned.load();
  }
  const std::uint32_t ahead = returned.load();
  std::atomic<bool> pinged{false};
  std::thread heartbeat([writer, &pinged] {
    EXPECT_TRUE(writer->send(msg::Ping{}));
    pinged = true;
  });
  for (int i = 0; i < 1000 && !pinged; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(pinged.load()) << "the heartbeat waited for the bulk frame";
  // Every frame written before the heartbeat comes first, then the
  // heartbeat, then the frame that waited.
  std::uint32_t before = 0;
  for (;;) {
    auto m = recv_message(conn);
    ASSERT_TRUE(m && *m);
    if (std::holds_alternative<msg::Ping>(**m)) break;
    before = std::get<msg::FileChunk>(**m).id;
  }
  EXPECT_EQ(before, ahead);
  auto next = recv_message(conn);
  ASSERT_TRUE(next && *next);
  EXPECT_EQ(std::get<msg::FileChunk>(**next).id, ahead + 1);
  writer->shutdown();
  heartbeat.join();
  bulk.join();
}

TEST(SharedWriter, ShutdownEndsReaderOnAnotherHandle) {
  Pair p = make_pair_conn();
  auto clone = p.conn.socket().try_clone();
  ASSERT_TRUE(clone.has_value());
  EXPECT_TRUE(cloexec(*clone));
  SharedWriter writer(std::move(*clone));
  std::thread reader([&p] {
    auto r = recv_message(p.conn);
    EXPECT_TRUE(r.has_value() && !r->has_value());
  });
  std::this_thread::sleep_for(20ms);
  writer.shutdown();
  reader.join();
}

// ---- connecting ----------------------------------------------------------

struct Listener {
  Socket sock;
  SocketAddress addr;
};

Listener listen_local(int backlog = 16) {
  auto l = listen_tcp(SocketAddress::loopback_v4(0), backlog);
  if (!l) ADD_FAILURE() << l.error().text;
  auto a = l->local_address();
  return Listener{std::move(*l), *a};
}

// A loopback port that refuses connections for the whole test program.
SocketAddress closed_port() {
  static const test::ClosedPort closed;
  return closed.socket_address();
}

// A listener whose accept queue is full, so further connects hang.
Listener full_listener(std::vector<Socket>& fillers) {
  Listener l = listen_local(0);
  for (int i = 0; i < 4; ++i) {
    auto c = connect_with_timeout(l.addr, 100ms);
    if (!c) break;
    fillers.push_back(std::move(*c));
  }
  return l;
}

TEST(ConnectPeer, ConnectsWithNoDelayAndCloseOnExec) {
  auto l = listen_local();
  auto c = connect_peer(l.addr.to_string(), 2s);
  ASSERT_TRUE(c.has_value()) << c.error().text;
  int nodelay = 0;
  socklen_t len = sizeof nodelay;
  ASSERT_EQ(::getsockopt(c->socket().fd(), IPPROTO_TCP, TCP_NODELAY, &nodelay, &len), 0);
  EXPECT_NE(nodelay, 0);
  EXPECT_TRUE(cloexec(c->socket()));
  EXPECT_EQ(::fcntl(c->socket().fd(), F_GETFL) & O_NONBLOCK, 0);

  auto accepted = accept_connection(l.sock);
  ASSERT_TRUE(accepted.has_value());
  EXPECT_TRUE(cloexec(accepted->first));
  EXPECT_TRUE(cloexec(l.sock));
  ASSERT_TRUE(send_message(accepted->first, msg::AuthOk{}).has_value());
  auto m = recv_message(*c);
  ASSERT_TRUE(m && *m);
  EXPECT_TRUE(is<msg::AuthOk>(**m));
}

// A local connection's segments: the end that asks for small ones (the
// listener for what it accepts, or the connecting end) makes the other end
// send no larger; unasked, loopback segments are far larger.
TEST(LocalConnection, TheEndThatAsksForSmallSegmentsGetsThem) {
  constexpr std::size_t kAsked = 16 * 1024;
  struct Case {
    const char* name;
    std::size_t listener_asks;
    std::size_t connector_asks;
  };
  for (const Case& c : {Case{"listener asks", kAsked, 0}, Case{"connector asks", 0, kAsked}, Case{"neither", 0, 0}}) {
    SCOPED_TRACE(c.name);
    auto l = listen_tcp(SocketAddress::loopback_v4(0), 4, c.listener_asks);
    ASSERT_TRUE(l);
    auto connected = connect_with_timeout(*l->local_address(), 2s, c.connector_asks);
    ASSERT_TRUE(connected) << connected.error().text;
    auto accepted = accept_connection(*l);
    ASSERT_TRUE(accepted);
    // Whichever end asked, the other is held to it.
    const Socket& held = c.listener_asks != 0 ? *connected : accepted->first;
    if (c.listener_asks != 0 || c.connector_asks != 0) {
      EXPECT_GT(test::sending_segment(held), 0u);
      EXPECT_LE(test::sending_segment(held), kAsked);
    } else {
      EXPECT_GT(test::sending_segment(*connected), kAsked);
      EXPECT_GT(test::sending_segment(accepted->first), kAsked);
    }
  }
}

TEST(ConnectPeer, HostNameIsResolved) {
  auto l = listen_local();
  auto c = connect_peer("localhost:" + std::to_string(l.addr.port()), 2s);
  ASSERT_TRUE(c.has_value()) << c.error().text;
}

TEST(ConnectPeer, RefusedKeepsTheWordRefused) {
  auto c = connect_peer(closed_port().to_string(), 2s);
  ASSERT_FALSE(c.has_value());
  EXPECT_NE(c.error().text.find("refused"), std::string::npos) << c.error().text;
}

TEST(ConnectPeer, ConnectTimeoutKeepsTheWordsTimedOut) {
  std::vector<Socket> fillers;
  Listener l = full_listener(fillers);
  const auto t0 = std::chrono::steady_clock::now();
  auto c = connect_peer(l.addr.to_string(), 150ms);
  const auto took = std::chrono::steady_clock::now() - t0;
  if (c.has_value()) GTEST_SKIP() << "this kernel accepted beyond the backlog";
  EXPECT_EQ(c.error().kind, ErrorKind::TimedOut);
  EXPECT_NE(c.error().text.find("timed out"), std::string::npos) << c.error().text;
  EXPECT_LT(took, 2s);
}

TEST(ConnectPeer, TriesAddressesInOrderAndReportsTheLastError) {
  auto l = listen_local();
  const SocketAddress refused = closed_port();
  {
    const SocketAddress addrs[] = {refused, l.addr};
    auto c = connect_peer_addresses(addrs, 1s);
    ASSERT_TRUE(c.has_value()) << c.error().text;
    auto peer = c->socket().peer_address();
    ASSERT_TRUE(peer.has_value());
    EXPECT_EQ(peer->port(), l.addr.port());
  }
  std::vector<Socket> fillers;
  Listener full = full_listener(fillers);
  {
    const SocketAddress addrs[] = {full.addr, refused};
    auto c = connect_peer_addresses(addrs, 100ms);
    ASSERT_FALSE(c.has_value());
    EXPECT_NE(c.error().text.find("refused"), std::string::npos) << c.error().text;
  }
  {
    const SocketAddress addrs[] = {refused, full.addr};
    auto c = connect_peer_addresses(addrs, 100ms);
    if (c.has_value()) GTEST_SKIP() << "this kernel accepted beyond the backlog";
    EXPECT_NE(c.error().text.find("timed out"), std::string::npos) << c.error().text;
  }
}

TEST(ConnectPeer, UnusableAddressTexts) {
  auto empty = connect_peer_addresses({}, 1s);
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error(), (Error{ErrorKind::InvalidInput, "address resolved to nothing"}));

  struct Case {
    const char* text;
    ErrorKind kind;
  };
  for (const Case& c : {Case{"no-port-here", ErrorKind::InvalidInput}, Case{"127.0.0.1:99999", ErrorKind::InvalidInput},
                        Case{"127.0.0.1:", ErrorKind::InvalidInput}, Case{"host.invalid:24801", ErrorKind::Other}}) {
    auto r = connect_peer(c.text, 1s);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().kind, c.kind) << c.text << ": " << r.error().text;
  }
}

TEST(SocketAddress, ParsesAndPrints) {
  auto v4 = SocketAddress::parse("10.1.2.3:24801");
  ASSERT_TRUE(v4.has_value());
  EXPECT_EQ(v4->to_string(), "10.1.2.3:24801");
  auto v6 = SocketAddress::parse("[::1]:80");
  ASSERT_TRUE(v6.has_value());
  EXPECT_EQ(v6->to_string(), "[::1]:80");
  EXPECT_FALSE(SocketAddress::parse("::1:80").has_value());
  EXPECT_FALSE(SocketAddress::parse("localhost:80").has_value());
  EXPECT_FALSE(SocketAddress::parse("10.1.2.3").has_value());
}

}  // namespace
}  // namespace bw
