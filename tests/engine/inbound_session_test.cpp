// Inbound sessions against a real engine: the first frame, the digest check
// and its order, exclusive control, the running loop and the end sequence,
// with injection through the simulated desktop.
#include "engine/inbound_session.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>
#include <sys/resource.h>
#include <unistd.h>

#include "account/preauth.h"
#include "engine/inbound_auth.h"
#include "engine/listener.h"
#include "engine_fixture.h"
#include "foundation/text.h"
#include "support/simdesk_driver.h"
#include "support/trickler.h"

namespace bw::test {
namespace {

using Bytes = std::vector<std::uint8_t>;

std::string hex_of(const Digest& d) { return hex_encode(d.data(), d.size()); }

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// A one-shot signal between a peer script and the test.
class Latch {
 public:
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    cv_.notify_all();
  }
  bool wait(std::chrono::milliseconds timeout = 5000ms) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, [this] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = false;
};

class Inbound : public EngineFixture {
 protected:
  std::shared_ptr<EngineShared> start_listening() {
    auto shared = start();
    EXPECT_TRUE(wait_phase(*shared, "listening"));
    return shared;
  }
  SimDesk& desk = SimDesk::get();
};

// ---- the digest check --------------------------------------------------------

TEST_F(Inbound, AdmissionByDigestInTheCheckOrder) {
  const Digest phone = sha256_digest("phone-connect-token");
  const Digest tablet = sha256_digest("tablet-connect-token");
  const std::string short_hex = hex_of(sha256_digest("short")).substr(0, 63);
  const std::string long_hex = hex_of(sha256_digest("long")) + "0";
  std::string bad_hex = hex_of(sha256_digest("bad"));
  bad_hex[10] = 'g';
  for (const PreauthEntry& e : {PreauthEntry{"dev-phone", hex_of(phone), "Phone"},
                                PreauthEntry{"dev-tablet", upper(hex_of(tablet)), "Tablet"},
                                PreauthEntry{"dev-short", short_hex, "Short"},
                                PreauthEntry{"dev-long", long_hex, "Long"},
                                PreauthEntry{"dev-bad", bad_hex, "Bad"},
                                // The same token as the settings' machine "pc": the settings win.
                                PreauthEntry{"dev-pc", hex_of(sha256_digest(kPcToken)), "Shadow"}}) {
    ASSERT_TRUE(save_preauth(config_dir(), e).has_value());
  }
  auto shared = start_listening();
  {
    std::lock_guard lock(shared->responder_paired_mutex);
    shared->responder_paired.push_back({"10.1.2.3", "responder-token", std::nullopt, std::nullopt, std::nullopt});
  }

  struct Case {
    const char* what;
    Digest digest;
    bool admitted;
    std::optional<std::string> peer_id;
    std::string label;
  };
  const Case cases[] = {
      {"settings machine", sha256_digest(kPcToken), true, "pc", "PC"},
      {"second settings machine", sha256_digest(kTpToken), true, "tp", "TP"},
      {"local machine's own token", sha256_digest(kSelfToken), false, std::nullopt, ""},
      {"pairing made since start", sha256_digest("responder-token"), true, std::nullopt, "10.1.2.3"},
      {"pre-authorised, lower-case hex", phone, true, "acct-dev-phone", "Phone"},
      {"pre-authorised, upper-case hex", tablet, true, "acct-dev-tablet", "Tablet"},
      {"63 hex characters", sha256_digest("short"), false, std::nullopt, ""},
      {"65 hex characters", sha256_digest("long"), false, std::nullopt, ""},
      {"a non-hex character", sha256_digest("bad"), false, std::nullopt, ""},
      {"unknown token", sha256_digest("nobody"), false, std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EngineStatus seen;
    if (c.admitted) {
      EXPECT_EQ(run_peer({send(msg::Auth{c.digest}), expect(msg::AuthOk{}), send(msg::Ping{}), expect(msg::Pong{}),
                          call([&] { seen = engine_status_snapshot(shared->status); }), close_connection()}),
                "");
      EXPECT_EQ(seen.phase, "connected");
      EXPECT_EQ(seen.peer_id, c.peer_id);
      EXPECT_EQ(seen.peer_name, c.label);
      EXPECT_EQ(seen.controlled_by, c.label);
      EXPECT_EQ(seen.path, "lan");
    } else {
      EXPECT_EQ(run_peer({send(msg::Auth{c.digest}), expect(msg::AuthReject{1}), expect_end()}), "");
    }
    // Each session is over before the next: the controller slot is free again.
    ASSERT_TRUE(wait_until([&] {
      std::lock_guard lock(shared->controller_mutex);
      return !shared->controller.has_value();
    }));
  }
  EXPECT_EQ(log_count("auth digest matches no paired token"), 5u);
  EXPECT_EQ(log_count("session accepted: PC (127.0.0.1:"), 1u) << log_text();
}

TEST(PreauthDigest, OnlyExactlySixtyFourHexDigitsMatch) {
  const Digest d = sha256_digest("x");
  const std::string hex = hex_encode(d.data(), d.size());
  EXPECT_TRUE(preauth_digest_matches(hex, d));
  EXPECT_TRUE(preauth_digest_matches(upper(hex), d));
  EXPECT_FALSE(preauth_digest_matches(hex.substr(0, 63), d));
  EXPECT_FALSE(preauth_digest_matches(hex + "0", d));
  EXPECT_FALSE(preauth_digest_matches(" " + hex.substr(1), d));
  std::string last_byte_off = hex;
  last_byte_off[63] = last_byte_off[63] == '0' ? '1' : '0';
  EXPECT_FALSE(preauth_digest_matches(last_byte_off, d));
  EXPECT_FALSE(preauth_digest_matches("", d));
}

// ---- the first frame ------------------------------------------------------------

TEST_F(Inbound, AFirstFrameOtherThanAuthOrPairRequestGetsReason2) {
  auto shared = start_listening();
  const PeerMessage firsts[] = {msg::Ping{}, msg::MouseMove{1, 1}, msg::AuthOk{}, msg::PairDecision{0, "x"},
                                msg::Key{65, true, 0}};
  for (const PeerMessage& first : firsts) {
    EXPECT_EQ(run_peer({send(first), expect(msg::AuthReject{2}), expect_end()}), "");
  }
  EXPECT_TRUE(wait_until([&] { return log_count("refused: first frame is not Auth/PairRequest") == 5; }));
  EXPECT_EQ(phase(*shared), "listening");
  // Nothing was injected for a connection that never authenticated.
  // Injection posts at the HID location (0); the tap self-check of an
  // earlier test's capture, still on its way in this process, posts its
  // probe at the session location and is no injection.
  for (const std::string& line : desk.journal_take()) EXPECT_EQ(line.find("post loc=0 "), std::string::npos) << line;
}

TEST_F(Inbound, NoFirstFrameInTimeDropsTheConnection) {
  host.options.first_frame_timeout = 200ms;
  auto shared = start_listening();
  Connection conn = dial();
  EXPECT_TRUE(closed_within(conn, 3000ms));
  ASSERT_TRUE(wait_log("dropped before its first frame: "));
  EXPECT_EQ(log_count("inbound connection from 127.0.0.1:"), 1u) << log_text();
}

// The first frame has one deadline for all of it: a peer trickling a byte at
// a time is dropped when it passes, however long its bytes would take.
TEST_F(Inbound, ATrickledFirstFrameEndsAtItsDeadline) {
  host.options.first_frame_timeout = 300ms;
  auto shared = start_listening();
  auto conn = connect_with_timeout(*SocketAddress::parse(address()), 2000ms);
  ASSERT_TRUE(conn.has_value());
  Trickler trickler(std::move(*conn), encode_message(msg::Auth{sha256_digest(kPcToken)}), 40ms);
  ASSERT_TRUE(wait_log("dropped before its first frame: timed out waiting for a whole message"));
  EXPECT_FALSE(trickler.finished());
  EXPECT_EQ(log_count("session accepted"), 0u);
}

// A stop does not wait for a silent connection's first-frame deadline.
TEST_F(Inbound, TheFirstFrameWaitEndsWithTheEngine) {
  host.options.first_frame_timeout = 60'000ms;
  auto shared = start_listening();
  Connection conn = dial();
  ASSERT_TRUE(wait_until([&] { return shared->awaiting_first_frame.load() == 1; }));
  stop_engine_in_slot(host);
  EXPECT_TRUE(shared->threads.wait_idle(kEventWait)) << shared->threads.count() << " engine threads still running";
  EXPECT_TRUE(closed_within(conn, 3000ms));
}

// Before authentication a frame may be at most 64 KiB: a larger announced
// length ends the connection without buffering it.
TEST_F(Inbound, AFirstFrameAbove64KiBIsRefusedUnread) {
  auto shared = start_listening();
  Connection conn = dial();
  const Bytes header = {0x01, 0x00, 0x01, 0x00};  // N = 65537
  ASSERT_TRUE(conn.socket().write_all(header).has_value());
  EXPECT_TRUE(closed_within(conn, 3000ms));
  ASSERT_TRUE(wait_log("dropped before its first frame: frame payload 65537 exceeds max 65536"));
  // At the limit a frame is taken (and refused for its kind).
  EXPECT_EQ(run_peer({send(msg::ClipboardText{std::string(65536 - 5, 'x')}), expect(msg::AuthReject{2}),
                      expect_end()}),
            "");
}

// Strangers' connections that each trickle a first frame a byte at a time
// (within the size allowed before authentication, far from complete), on
// one thread; a connection the engine has closed is dropped.
class TrickleCrowd {
 public:
  explicit TrickleCrowd(std::chrono::milliseconds gap) : thread_([this, gap] { run(gap); }) {}
  ~TrickleCrowd() {
    stop_ = true;
    thread_.join();
  }
  void add(Socket socket) {
    std::lock_guard lock(mutex_);
    crowd_.push_back({std::move(socket), 0});
  }

 private:
  struct Trickling {
    Socket socket;
    std::size_t sent;
  };
  void run(std::chrono::milliseconds gap) {
    const Bytes header = {0x60, 0xEA, 0x00, 0x00};  // a 60000-byte frame announced
    while (!stop_) {
      {
        std::lock_guard lock(mutex_);
        std::erase_if(crowd_, [&](Trickling& t) {
          const std::uint8_t byte = t.sent < header.size() ? header[t.sent] : 0x01;
          ++t.sent;
          return !t.socket.write_all({&byte, 1});
        });
      }
      std::this_thread::sleep_for(gap);
    }
  }

  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<Trickling> crowd_;
  std::thread thread_;
};

// Idle and trickling strangers by the hundred, a few milliseconds apart and
// all held open, fill the places of connections waiting for their first
// frame many times over. The one that has waited longest makes room for
// each newcomer, so a real controller connecting at any moment of the flood
// is admitted on its first try; threads stay bounded, the status stays
// "listening", and the closings are logged without flooding the log.
TEST_F(Inbound, AFloodOfIdleAndTricklingConnectionsCannotKeepAControllerOut) {
  // Both ends of hundreds of connections live in this process.
  rlimit files{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
  if (files.rlim_cur < 4096 && files.rlim_max > files.rlim_cur) {
    files.rlim_cur = std::min<rlim_t>(files.rlim_max, 4096);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &files), 0);
  }
  host.options.max_awaiting_first_frame = 64;
  host.options.first_frame_timeout = 60'000ms;  // no stranger's deadline frees a place meanwhile
  auto shared = start_listening();
  const auto engine_addr = *SocketAddress::parse(address());

  const auto flood_start = std::chrono::steady_clock::now();
  std::atomic<bool> flooding{true};
  std::atomic<std::size_t> opened{0};
  std::atomic<std::size_t> most_threads{0};
  std::atomic<std::size_t> most_waiting{0};
  std::vector<Socket> idle;
  TrickleCrowd tricklers(50ms);
  std::thread flood([&] {
    for (int i = 0; i < 600; ++i) {
      if (auto s = connect_with_timeout(engine_addr, 2000ms)) {
        if (i % 2 == 0) {
          idle.push_back(std::move(*s));
        } else {
          tricklers.add(std::move(*s));
        }
        ++opened;
      }
      std::size_t threads = shared->threads.count();
      std::size_t waiting = shared->awaiting_first_frame.load();
      most_threads.store(std::max(most_threads.load(), threads));
      most_waiting.store(std::max(most_waiting.load(), waiting));
      std::this_thread::sleep_for(3ms);
    }
    flooding = false;
  });

  // The first controller comes once the places are taken, the others while
  // the flood goes on.
  ASSERT_TRUE(wait_until([&] { return opened.load() >= 100; }, 20'000ms));
  int controllers = 0;
  while (flooding.load()) {
    auto peer = ScriptedPeer::connect(address(), {send(msg::Auth{sha256_digest(kPcToken)}), expect(msg::AuthOk{}),
                                                  send(msg::Ping{}), expect(msg::Pong{}), close_connection()});
    EXPECT_EQ(peer->finish(), "") << "controller " << controllers << " after " << opened.load() << " strangers";
    ++controllers;
    ASSERT_TRUE(wait_phase(*shared, "listening"));
    std::this_thread::sleep_for(100ms);
  }
  flood.join();
  EXPECT_GE(controllers, 3);
  EXPECT_EQ(log_count("session accepted: PC"), static_cast<std::size_t>(controllers));
  EXPECT_GE(opened.load(), 500u);
  // Listener, supervisor, the waiting sessions, at most as many winding
  // down, a controller's session, and sessions that have left the room and
  // are returning (no wait of theirs is left; on a loaded machine under the
  // sanitizers dozens can be on their way out at one moment: 225 were seen).
  // Still far below the 500 and more strangers, one thread each, that an
  // unbounded listener would hold.
  EXPECT_LE(most_waiting.load(), 2u * 64u);
  EXPECT_LE(most_threads.load(), 4u * 64u + 4u);
  EXPECT_EQ(phase(*shared), "listening");
  EXPECT_EQ(log_count("engine listener thread died"), 0u);
  // Hundreds of closed connections, few lines about them, none per
  // connection: each of the two kinds of closing is logged at most once per
  // interval, however long a loaded machine takes over the flood.
  const auto intervals = static_cast<std::size_t>((std::chrono::steady_clock::now() - flood_start) /
                                                  host.options.listener_log_interval);
  EXPECT_GE(log_count("connections waiting for their first frame"), 1u) << log_text();
  EXPECT_LE(log_count("connections waiting for their first frame"), 2u * (1u + intervals)) << log_text();
  EXPECT_EQ(log_count("dropped before its first frame"), 0u) << log_text();
  EXPECT_TRUE(wait_phase(*shared, "listening"));
}

TEST_F(Inbound, AConnectionClosedBeforeAnyFrameLeavesNoLogLine) {
  auto shared = start_listening();
  { Connection conn = dial(); }
  // The next connection is served after the silent one ended.
  EXPECT_EQ(run_peer({send(msg::Ping{}), expect(msg::AuthReject{2})}), "");
  ASSERT_TRUE(wait_log("first frame is not Auth/PairRequest"));
  EXPECT_EQ(log_count("inbound connection from"), 1u) << log_text();
}

// ---- exclusive control ----------------------------------------------------------

TEST_F(Inbound, ASecondControllerIsRefusedWhileTheFirstIsLive) {
  auto shared = start_listening();
  Latch a_in, b_done;
  auto a = ScriptedPeer::connect(address(), {send(msg::Auth{sha256_digest(kPcToken)}), expect(msg::AuthOk{}),
                                             call([&] { a_in.open(); }), call([&] { b_done.wait(); }),
                                             send(msg::Ping{}), expect(msg::Pong{}), close_connection()});
  ASSERT_TRUE(a_in.wait());
  // A's session is published just after its AuthOk went out.
  ASSERT_TRUE(wait_phase(*shared, "connected"));
  EXPECT_EQ(run_peer({send(msg::Auth{sha256_digest(kTpToken)}), expect(msg::AuthReject{3}), expect_end()}), "");
  EXPECT_TRUE(wait_log("session REFUSED from 127.0.0.1:"));
  EXPECT_EQ(log_count("(TP): this machine is already controlled by another machine (exclusive control)"), 1u);
  // The first controller is untouched by the refusal.
  EXPECT_EQ(engine_status_snapshot(shared->status).controlled_by, "PC");
  b_done.open();
  EXPECT_EQ(a->finish(), "");

  // Once A has gone, B is admitted.
  ASSERT_TRUE(wait_phase(*shared, "listening"));
  EXPECT_EQ(run_peer({send(msg::Auth{sha256_digest(kTpToken)}), expect(msg::AuthOk{}), close_connection()}), "");
}

TEST_F(Inbound, TheSameControllerSupersedesItsOlderSession) {
  auto shared = start_listening();
  Latch first_in;
  ScriptedPeerOptions opts;
  opts.expect_timeout = kEventWait;  // the session ends only after the test's next steps
  auto first = ScriptedPeer::connect(
      address(), {send(msg::Auth{sha256_digest(kPcToken)}), expect(msg::AuthOk{}), call([&] { first_in.open(); }),
                  expect_end()},
      opts);
  ASSERT_TRUE(first_in.wait());
  Latch second_in, first_gone;
  auto second = ScriptedPeer::connect(address(), {send(msg::Auth{sha256_digest(kPcToken)}), expect(msg::AuthOk{}),
                                                  call([&] { second_in.open(); }), call([&] { first_gone.wait(); }),
                                                  send(msg::Ping{}), expect(msg::Pong{}), close_connection()});
  ASSERT_TRUE(second_in.wait());
  // The older session closes within one read timeout, and leaves the status alone.
  EXPECT_EQ(first->finish(), "");
  ASSERT_TRUE(wait_log("session gen 1 superseded by a newer connection: closing"));
  ASSERT_TRUE(wait_until([&] { return log_count("session ended") == 1; }));
  EXPECT_EQ(phase(*shared), "connected");
  {
    std::lock_guard lock(shared->controller_mutex);
    EXPECT_EQ(shared->controller, (ControllerHold{"pc", 2}));
  }
  first_gone.open();
  EXPECT_EQ(second->finish(), "");
  EXPECT_TRUE(wait_phase(*shared, "listening"));
}

// ---- the running session --------------------------------------------------------

TEST_F(Inbound, HeldKeysAndButtonsAreReleasedWhenTheSessionEnds) {
  auto shared = start_listening();
  desk.journal_take();
  EXPECT_EQ(run_peer({send(msg::Auth{sha256_digest(kPcToken)}), expect(msg::AuthOk{}), send(msg::FocusEnter{100, 200}),
                      send(msg::Key{65, true, 0}), send(msg::Key{16, true, 1}), send(msg::Key{66, true, 0}),
                      send(msg::Key{66, false, 0}), send(msg::MouseButton{MouseButtonKind::Back, true}),
                      send(msg::MouseButton{MouseButtonKind::Left, true}), send(msg::Probe{}),
                      expect(msg::ProbeAck{}), close_connection()}),
            "");
  ASSERT_TRUE(wait_phase(*shared, "listening"));
  ASSERT_TRUE(wait_log("session ended"));
  std::vector<std::string> posts;
  for (std::string& line : desk.journal_take()) {
    if (line.rfind("post", 0) == 0) posts.push_back(std::move(line));
  }
  // Seven inputs and the probe, then the releases: keys in ascending code
  // order (shift 16 = mac 56, then A 65 = mac 0) with no modifiers, then
  // buttons in ascending order (Left, then Back) where the cursor is.
  ASSERT_EQ(posts.size(), 12u) << testing::PrintToString(posts);
  const std::vector<std::string> releases(posts.end() - 4, posts.end());
  EXPECT_EQ(releases, (std::vector<std::string>{
                          "post loc=0 type=11 key=56 flags=0x0",
                          "post loc=0 type=11 key=0 flags=0x0",
                          "post loc=0 type=2 x=100 y=200 button=0 flags=0x0",
                          "post loc=0 type=26 x=100 y=200 button=3 flags=0x0",
                      }));
  EXPECT_EQ(posts[2], "post loc=0 type=10 key=56 flags=0x20000");  // the press, for comparison
}

TEST_F(Inbound, ProbeBeforeFocusEnterPostsAZeroMoveAtTheOrigin) {
  auto shared = start_listening();
  desk.journal_take();
  EngineStatus seen;
  EXPECT_EQ(run_peer({send(msg::Auth{sha256_digest(kPcToken)}), expect(msg::AuthOk{}), send(msg::Probe{}),
                      expect(msg::ProbeAck{}), send(msg::MouseMove{3, 4}), send(msg::MouseMove{1, 1}),
                      send(msg::Ping{}), expect(msg::Pong{}),
                      call([&] { seen = engine_status_snapshot(shared->status); }), close_connection()}),
            "");
  const auto journal = desk.journal_take();
  ASSERT_GE(journal.size(), 3u);
  EXPECT_EQ(journal[0], "post loc=0 type=5 x=0 y=0 button=0 flags=0x0");
  EXPECT_EQ(journal[1], "post loc=0 type=5 x=3 y=4 button=0 flags=0x0");
  EXPECT_EQ(journal[2], "post loc=0 type=5 x=4 y=5 button=0 flags=0x0");
  // Input counts as events (the probe and the heartbeat do not), kept in the
  // cell without publishing.
  EXPECT_EQ(seen.events, 2u);
  EXPECT_EQ(status_file().find("\"events\": 2"), std::string::npos);
}

TEST_F(Inbound, AFailedInjectionProbeEndsTheSessionWithTheAccessibilityHint) {
  auto shared = start_listening();
  desk("events fail all");
  EXPECT_EQ(run_peer({send(msg::Auth{sha256_digest(kPcToken)}), expect(msg::AuthOk{}), send(msg::MouseMove{1, 1}),
                      send(msg::Probe{}), expect_end()}),
            "");
  desk("events fail none");
  ASSERT_TRUE(wait_phase(*shared, "error"));
  const EngineStatus status = engine_status_snapshot(shared->status);
  EXPECT_EQ(status.detail, INJECTION_FAILED_DETAIL);
  EXPECT_EQ(status.perm_hint, "accessibility");
  EXPECT_EQ(log_count("injection probe FAILED"), 1u);
  // A failed ordinary injection was ignored, the probe ended it.
  EXPECT_EQ(log_count("session ended\n"), 1u);
}

TEST_F(Inbound, SilenceEndsTheSessionAfterNineReadTimeoutsAndAnyMessageResetsTheCount) {
  host.options.session_read_timeout = 50ms;  // nine of them: 450 ms
  auto shared = start_listening();
  Script script = {send(msg::Auth{sha256_digest(kPcToken)}), expect(msg::AuthOk{})};
  // 800 ms of pings 200 ms apart keep it alive...
  for (int i = 0; i < 4; ++i) {
    script.push_back(pause(200ms));
    script.push_back(send(msg::Ping{}));
    script.push_back(expect(msg::Pong{}));
  }
  // ...then silence ends it.
  script.push_back(expect_end());
  EXPECT_EQ(run_peer(std::move(script)), "");
  EXPECT_EQ(log_count("session idle for 45s with no heartbeat: peer presumed dead, closing"), 1u);
  EXPECT_TRUE(wait_phase(*shared, "listening"));
}

TEST_F(Inbound, AnAccountDeviceBridgedByTheRelayReportsPathRelay) {
  ASSERT_TRUE(save_preauth(config_dir(), {"dev1", hex_of(sha256_digest("acct-token")), "Phone"}).has_value());
  auto shared = start_listening();
  {
    std::lock_guard lock(shared->relay_peer_mutex);
    shared->relay_peer = "dev1";
  }
  EngineStatus seen;
  EXPECT_EQ(run_peer({send(msg::Auth{sha256_digest("acct-token")}), expect(msg::AuthOk{}), send(msg::Ping{}),
                      expect(msg::Pong{}), call([&] { seen = engine_status_snapshot(shared->status); }),
                      close_connection()}),
            "");
  EXPECT_EQ(seen.path, "relay");
  EXPECT_EQ(seen.detail, "经跨网络中继连接");
  EXPECT_EQ(seen.peer_id, "acct-dev1");
  // The first session has ended once the engine is back to listening (its
  // hold is released before that): only then is another controller admitted.
  ASSERT_TRUE(wait_phase(*shared, "listening"));
  // Another device admitted meanwhile is on the LAN.
  EXPECT_EQ(run_peer({send(msg::Auth{sha256_digest(kPcToken)}), expect(msg::AuthOk{}), send(msg::Ping{}),
                      expect(msg::Pong{}), call([&] { seen = engine_status_snapshot(shared->status); }),
                      close_connection()}),
            "");
  EXPECT_EQ(seen.path, "lan");
  EXPECT_EQ(seen.detail, "");
}

TEST_F(Inbound, StoppingEndsARunningSessionAndTheStatusStaysStopped) {
  auto shared = start_listening();
  desk.journal_take();
  Latch in;
  ScriptedPeerOptions opts;
  opts.expect_timeout = kEventWait;  // the session ends only after the test's next steps
  auto peer = ScriptedPeer::connect(address(),
                                    {send(msg::Auth{sha256_digest(kPcToken)}), expect(msg::AuthOk{}),
                                     send(msg::Key{65, true, 0}), send(msg::Ping{}), expect(msg::Pong{}),
                                     call([&] { in.open(); }), expect_end()},
                                    opts);
  ASSERT_TRUE(in.wait());
  stop_engine_in_slot(host);
  EXPECT_EQ(peer->finish(), "");
  ASSERT_TRUE(shared->threads.wait_idle(kEventWait));
  // The held key was released; the session's end did not overwrite "stopped".
  const auto journal = desk.journal_take();
  ASSERT_FALSE(journal.empty());
  EXPECT_NE(journal.back().find("type=11"), std::string::npos) << journal.back();
  EXPECT_EQ(phase(*shared), "stopped");
  EXPECT_NE(status_file().find("\"phase\": \"stopped\""), std::string::npos);
}

// ---- the listener keeps going ---------------------------------------------------

TEST_F(Inbound, AConnectionWhoseOptionsCannotBeSetIsDroppedAlone) {
  auto shared = start_listening();
  // No-delay cannot be set on a local socket pair: that one connection is
  // closed, nothing else happens.
  auto pair = socket_pair();
  ASSERT_TRUE(pair.has_value());
  EngineConfig config{host.settings->settings, shared, {}, host.port, {}};
  EXPECT_FALSE(hand_over_connection(config, std::move(pair->first)));
  std::uint8_t byte = 0;
  auto r = pair->second.read_some({&byte, 1});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, 0u);
  EXPECT_TRUE(wait_log("inbound connection from <unknown> dropped: "));
}

TEST_F(Inbound, AFailedAcceptDoesNotEndTheListener) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizers' own checks need descriptors (they probe memory through a
  // pipe), so a process without any cannot run under them.
  GTEST_SKIP() << "needs a process that can run out of descriptors";
#endif
  auto shared = start_listening();
  const std::uint16_t port = this->port();
  rlimit original{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &original), 0);
  // Every descriptor below the lowest free one is in use: with the limit just
  // above it, the client's socket takes the last slot and the listener's
  // accept finds none (EMFILE) until the limit is restored.
  const int lowest_free = ::dup(2);
  ASSERT_GE(lowest_free, 0);
  ::close(lowest_free);
  rlimit lowered = original;
  lowered.rlim_cur = static_cast<rlim_t>(lowest_free + 1);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  auto client = connect_with_timeout(SocketAddress::loopback_v4(port), 1000ms);
  std::this_thread::sleep_for(300ms);  // the listener meets EMFILE over and over
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &original), 0);
  ASSERT_TRUE(client.has_value()) << client.error().text;

  // The waiting connection is served once descriptors are free again, and so is the next.
  ASSERT_TRUE(send_message(*client, msg::Ping{}).has_value());
  Connection waiting = wrap_connection(std::move(*client));
  auto reply = recv_within(waiting, 3000ms);
  ASSERT_TRUE(reply.has_value()) << log_text();
  EXPECT_EQ(*reply, PeerMessage(msg::AuthReject{2}));
  EXPECT_EQ(run_peer({send(msg::Auth{sha256_digest(kPcToken)}), expect(msg::AuthOk{}), close_connection()}), "");
  EXPECT_EQ(log_count("engine listener: accepting again after "), 1u) << log_text();
  EXPECT_EQ(log_count("Too many open files"), 1u) << log_text();
  EXPECT_EQ(log_count("engine worker failed"), 0u);
  EXPECT_TRUE(wait_phase(*shared, "listening"));
}

// Size of this process's address space, from the system.
long long address_space_bytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmSize:", 0) == 0) return std::stoll(line.substr(7)) * 1024;
  }
  return -1;
}

// A session thread that cannot be started (here: no room for its stack)
// costs its one connection; the listener goes on and serves the next.
TEST_F(Inbound, ASessionThreadThatCannotStartClosesOnlyItsConnection) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizers reserve address space of their own";
#endif
  auto shared = start_listening();
  const std::uint16_t port = this->port();
  rlimit original{};
  ASSERT_EQ(::getrlimit(RLIMIT_AS, &original), 0);
  const long long used = address_space_bytes();
  ASSERT_GT(used, 0);
  // Room for small allocations, none for an 8 MiB thread stack. Stacks the
  // C library keeps from ended threads may serve the first few connections:
  // idle ones hold them, until one meets the limit.
  rlimit lowered = original;
  lowered.rlim_cur = static_cast<rlim_t>(used + 2 * 1024 * 1024);
  ASSERT_EQ(::setrlimit(RLIMIT_AS, &lowered), 0);
  std::vector<Socket> idle;
  bool dropped = false;
  for (int i = 0; i < 40 && !dropped; ++i) {
    auto client = connect_with_timeout(SocketAddress::loopback_v4(port), 1000ms);
    if (client) idle.push_back(std::move(*client));
    dropped = wait_until([&] { return log_count("cannot start its session thread") > 0; }, 200ms);
  }
  ASSERT_EQ(::setrlimit(RLIMIT_AS, &original), 0);
  ASSERT_TRUE(dropped) << log_text();
  idle.clear();

  EXPECT_EQ(run_peer({send(msg::Auth{sha256_digest(kPcToken)}), expect(msg::AuthOk{}), close_connection()}), "");
  EXPECT_EQ(log_count("engine listener thread died"), 0u);
  EXPECT_TRUE(wait_phase(*shared, "listening"));
}

// A burst of newcomers while the oldest connection's first frame sits unread
// in its socket (its session thread has not run yet) and the next one's
// session is reading its first bytes: both keep their places, and the idle
// connections make room. Once their bytes are taken and the reading is over
// they are evictable as any.
TEST(FirstFrameRoom, ABurstPassesOverConnectionsWhoseFirstFrameIsHere) {
  auto room = FirstFrameRoom::make(3);
  struct Waiter {
    Socket ours;
    Socket peer;
    std::optional<FirstFrameSlot> slot;
  };
  std::optional<std::string> evicted;
  auto arrive = [&](const std::string& name) {
    auto pair = socket_pair();
    EXPECT_TRUE(pair);
    Waiter w{std::move(pair->first), std::move(pair->second), std::nullopt};
    FirstFrameRoom::Admission admitted = room->admit(w.ours, name);
    evicted = admitted.evicted;
    if (admitted.slot) w.slot.emplace(std::move(*admitted.slot));
    return w;
  };
  Waiter sent = arrive("sent");
  const std::uint8_t auth_bytes[] = {1, 2, 3};
  ASSERT_TRUE(sent.peer.write_all(auth_bytes));
  Waiter reading = arrive("reading");
  reading.slot->set_reading(true);
  Waiter idle = arrive("idle");

  std::optional<Waiter> previous;
  for (int i = 0; i < 5; ++i) {
    const std::string name = "burst-" + std::to_string(i);
    Waiter newcomer = arrive(name);
    ASSERT_TRUE(newcomer.slot) << name;
    EXPECT_EQ(evicted, i == 0 ? "idle" : "burst-" + std::to_string(i - 1)) << name;
    previous.reset();  // the one it replaced ends its session
    previous.emplace(std::move(newcomer));
  }
  // Taken in and done with: now "reading" has waited longest.
  reading.slot->set_reading(false);
  Waiter late = arrive("late");
  ASSERT_TRUE(late.slot);
  EXPECT_EQ(evicted, "reading");
  EXPECT_FALSE(reading.slot->release());
  // Its bytes read, "sent" is evictable too.
  std::uint8_t taken[3];
  ASSERT_TRUE(sent.ours.read_some(taken));
  Waiter later = arrive("later");
  EXPECT_EQ(evicted, "sent");
}

TEST(ReturnToListening, LeavesErrorAndConnectingAloneAndHonoursTheCallersCondition) {
  TempDir dir;
  EngineShared shared(std::vector<PreauthEntry>{}, dir.path());
  struct Case {
    const char* phase;
    bool also;
    bool published;
  };
  const Case cases[] = {
      {"starting", true, true},  {"pairing", true, true},     {"connected", true, true},
      {"error", true, false},    {"connecting", true, false}, {"starting", false, false},
  };
  for (const Case& c : cases) {
    EngineStatus before = engine_status_new(c.phase);
    before.detail = "old detail";
    ASSERT_TRUE(engine_publish(shared, before));
    const bool published = return_to_listening(shared, [&](const EngineStatus& current) {
      EXPECT_EQ(current.phase, c.phase);
      return c.also;
    });
    EXPECT_EQ(published, c.published) << c.phase << " also=" << c.also;
    const EngineStatus after = engine_status_snapshot(shared.status);
    if (c.published) {
      EXPECT_EQ(after, engine_status_new("listening")) << c.phase;  // every other field fresh
    } else {
      EXPECT_EQ(after, before) << c.phase << " also=" << c.also;
    }
  }
  // A stopping engine publishes nothing more.
  ASSERT_TRUE(engine_publish(shared, engine_status_new("pairing")));
  shared.stop.store(true);
  EXPECT_FALSE(return_to_listening(shared));
  EXPECT_EQ(engine_status_snapshot(shared.status).phase, "pairing");
}

TEST(PeerAddressText, IpAndPortOrUnknown) {
  auto listener = listen_tcp(*SocketAddress::parse("127.0.0.1:0"));
  ASSERT_TRUE(listener.has_value());
  auto client = connect_with_timeout(*listener->local_address(), 1000ms);
  ASSERT_TRUE(client.has_value());
  const std::string text = peer_addr_text(*client);
  EXPECT_EQ(text, "127.0.0.1:" + std::to_string(listener->local_address()->port()));
  EXPECT_EQ(peer_ip_text(*client), "127.0.0.1");

  auto v6 = listen_tcp(*SocketAddress::parse("[::1]:0"));
  if (v6) {
    auto c6 = connect_with_timeout(*v6->local_address(), 1000ms);
    ASSERT_TRUE(c6.has_value());
    EXPECT_EQ(peer_addr_text(*c6), "[::1]:" + std::to_string(v6->local_address()->port()));
    EXPECT_EQ(peer_ip_text(*c6), "::1");
  }

  auto pair = socket_pair();
  ASSERT_TRUE(pair.has_value());
  EXPECT_EQ(peer_addr_text(pair->first), "<unknown>");
  EXPECT_EQ(peer_ip_text(pair->first), "");
}

}  // namespace
}  // namespace bw::test
