// Screen viewing across a session: the controlled side's answer to ScreenCtl
// (stream, permission hint), and the controller pump's use of the screen
// cells (stream switch, forwarded page input, latest frame).
#include <gtest/gtest.h>

#include <algorithm>

#include "controller_fixture.h"
#include "engine/screen/frame_assembly.h"
#include "engine/screen/latest_screen_frame.h"
#include "engine/screen/remote_input.h"
#include "engine/screen/rle_codec.h"
#include "engine_fixture.h"
#include "support/simdesk_driver.h"

namespace bw::test {
namespace {

class ScreenInbound : public EngineFixture {
 protected:
  void SetUp() override {
    EngineFixture::SetUp();
    desk("reset");
    desk("screen size 64 48\nscreen pattern 7");
  }
  void TearDown() override {
    EngineFixture::TearDown();
    desk("reset");
  }
  Connection admitted_controller() {
    Connection conn = dial();
    EXPECT_TRUE(send_message(conn.socket(), msg::Auth{sha256_digest(kPcToken)}));
    auto verdict = recv_within(conn, 3000ms);
    EXPECT_TRUE(verdict && is<msg::AuthOk>(*verdict));
    return conn;
  }
  // The next FrameStart, skipping everything else.
  std::optional<msg::FrameStart> next_start(Connection& conn) {
    for (int i = 0; i < 1000; ++i) {
      auto m = recv_within(conn, 3000ms);
      if (!m) return std::nullopt;
      if (const auto* s = std::get_if<msg::FrameStart>(&*m)) return *s;
    }
    return std::nullopt;
  }
  // Sends a Ping and reads until its Pong, skipping frames: everything the
  // controller sent before has been handled once it is back.
  bool ping_answered(Connection& conn) {
    if (!send_message(conn.socket(), msg::Ping{})) return false;
    for (int i = 0; i < 1000; ++i) {
      auto m = recv_within(conn, 3000ms);
      if (!m) return false;
      if (is<msg::Pong>(*m)) return true;
    }
    return false;
  }
  std::optional<std::string> perm_hint(EngineShared& shared) { return engine_status_snapshot(shared.status).perm_hint; }
  SimDesk& desk = SimDesk::get();
};

TEST_F(ScreenInbound, ScreenCtlStartsAndStopsTheStreamWithItsPermissionHint) {
  desk("perm screen off");
  auto shared = start();
  ASSERT_TRUE(wait_phase(*shared, "listening"));
  Connection conn = admitted_controller();
  ASSERT_TRUE(wait_phase(*shared, "connected"));

  ASSERT_TRUE(send_message(conn.socket(), msg::ScreenCtl{1}));
  auto first = next_start(conn);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, (msg::FrameStart{1, 64, 48, 1, first->len}));
  EXPECT_EQ(perm_hint(*shared), std::optional<std::string>("screen"));
  EXPECT_EQ(engine_status_snapshot(shared->status).phase, "connected");
  // Already running: no second stream. The Pong shows the request was handled.
  ASSERT_TRUE(send_message(conn.socket(), msg::ScreenCtl{1}));
  ASSERT_TRUE(ping_answered(conn));
  EXPECT_EQ(log_count("screen stream: started"), 1u);
  auto second = next_start(conn);
  ASSERT_TRUE(second);
  EXPECT_GE(second->seq, 2u);

  ASSERT_TRUE(send_message(conn.socket(), msg::ScreenCtl{0}));
  ASSERT_TRUE(wait_log("screen stream: stopped"));
  EXPECT_TRUE(wait_until([&] { return !perm_hint(*shared).has_value(); }));

  // A new stream starts again at seq 1 with a key frame.
  desk("perm screen on");
  ASSERT_TRUE(send_message(conn.socket(), msg::ScreenCtl{1}));
  std::optional<msg::FrameStart> again;
  for (int i = 0; i < 50; ++i) {
    again = next_start(conn);
    if (!again || again->seq == 1) break;  // frames of the old stream's last pass may still come
  }
  ASSERT_TRUE(again);
  EXPECT_EQ(again->seq, 1u);
  EXPECT_EQ(again->flags, 1);
  EXPECT_FALSE(perm_hint(*shared).has_value());
  conn.socket().shutdown_both();
  EXPECT_TRUE(wait_until([&] { return log_count("screen stream: stopped") >= 2; }));
}

// "Off, on" over and over: the session never runs more than one stream
// thread, and the stream asked for last still starts afresh.
TEST_F(ScreenInbound, ToggledViewingKeepsOneStreamThread) {
  auto shared = start();
  ASSERT_TRUE(wait_phase(*shared, "listening"));
  Connection conn = admitted_controller();
  ASSERT_TRUE(wait_phase(*shared, "connected"));
  ASSERT_TRUE(send_message(conn.socket(), msg::ScreenCtl{1}));
  ASSERT_TRUE(next_start(conn));
  const std::size_t with_one_stream = shared->threads.count();

  for (int i = 0; i < 300; ++i) {
    ASSERT_TRUE(send_message(conn.socket(), msg::ScreenCtl{0}));
    ASSERT_TRUE(send_message(conn.socket(), msg::ScreenCtl{1}));
  }
  // Every toggle has been handled once the Pong is back; each stopped stream
  // is still in its pass (up to 180 ms) at that moment.
  ASSERT_TRUE(ping_answered(conn));
  EXPECT_LE(shared->threads.count(), with_one_stream);

  auto fresh = next_start(conn);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->seq, 1u);
  EXPECT_EQ(fresh->flags, 1);
  EXPECT_LE(shared->threads.count(), with_one_stream);
}

TEST_F(ScreenInbound, AStreamBlockedOnAControllerThatStopsReadingEndsWithTheSession) {
  auto shared = start();
  ASSERT_TRUE(wait_phase(*shared, "listening"));
  desk("screen size 1024 640\nscreen pattern 1");
  Connection conn = admitted_controller();
  ASSERT_TRUE(wait_phase(*shared, "connected"));
  ASSERT_TRUE(send_message(conn.socket(), msg::ScreenCtl{1}));
  // Noise that changes every pass: each frame codes to megabytes, and this
  // controller reads none of it, so the stream ends up blocked in a send.
  ASSERT_TRUE(wait_log("screen stream: started"));
  for (int i = 2; i < 40; ++i) {
    desk("screen pattern " + std::to_string(i));
    std::this_thread::sleep_for(20ms);
  }
  stop_engine_in_slot(host);
  // The session's end shuts the connection down, which wakes the send at
  // once rather than when the socket's 5 s send timeout runs out.
  EXPECT_TRUE(shared->threads.wait_idle(2500ms)) << shared->threads.count() << " engine threads still running";
  EXPECT_TRUE(wait_log("screen stream: send failed ("));
}

class ScreenPump : public ControllerTest {
 protected:
  void TearDown() override {
    ControllerTest::TearDown();
    SCREEN_VIEWING.store(false);
    clear_remote_input_queue();
    clear_latest_frame();
  }
};

// A frame of 4 x 3 pixels, as a key frame's messages with `seq`.
Script frame_messages(std::uint32_t seq, const std::vector<std::uint8_t>& pixels) {
  const auto coded = rle_encode(pixels);
  return {send(msg::FrameStart{seq, 4, 3, 1, static_cast<std::uint32_t>(coded.size())}),
          send(msg::FrameChunk{seq, coded}), send(msg::FrameEnd{seq})};
}

std::vector<std::uint8_t> frame_pixels(std::uint8_t base) {
  std::vector<std::uint8_t> pixels(4 * 3 * 4);
  for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<std::uint8_t>(base + i);
  return pixels;
}

TEST_F(ScreenPump, ViewingAsksForTheStreamForwardsPageInputAndKeepsTheLatestFrame) {
  // Viewing already when the session starts.
  SCREEN_VIEWING.store(true);
  const std::vector<std::uint8_t> pixels = frame_pixels(0);
  ScriptedPeerOptions opts;
  opts.ignore_kinds = {message_kind(PeerMessage(msg::Ping{}))};
  auto peer = ScriptedPeer::serve(admitted() + Script{expect(msg::ScreenCtl{1})} + frame_messages(1, pixels) +
                                      Script{expect(msg::FocusEnter{1280, 720}),
                                             expect(msg::MouseButton{MouseButtonKind::Right, true}),
                                             expect(msg::ScreenCtl{0}), expect_end()},
                                  opts);
  auto pump = start_pump(peer->address());
  ASSERT_TRUE(wait_until([] { return latest_frame_snapshot().has_value(); }));
  EXPECT_EQ(latest_frame_snapshot(), (ScreenFrame{pixels, 4, 3, 1}));
  // The page's reply was made by the reader with the frame, and names the
  // session the page's input on it must carry.
  const std::uint64_t session = latest_frame_session();
  ASSERT_NE(session, 0u);
  ASSERT_TRUE(latest_frame_reply());
  EXPECT_EQ(*latest_frame_reply(), screen_frame_reply(ScreenFrame{pixels, 4, 3, 1}, session));

  const auto received = [&](const PeerMessage& want) {
    return wait_until([&] {
      const auto all = peer->received();
      return std::find(all.begin(), all.end(), want) != all.end();
    });
  };
  push_remote_input({RemoteInputKind::Move, 0, false, 0, 0.5, 0.5, session});
  push_remote_input({RemoteInputKind::Button, 1, true, 0, 0, 0, session});
  ASSERT_TRUE(received(msg::MouseButton{MouseButtonKind::Right, true}));
  SCREEN_VIEWING.store(false);
  ASSERT_TRUE(received(msg::ScreenCtl{0}));
  // Not viewing: the page's input is dropped.
  push_remote_input({RemoteInputKind::Key, 0, true, 65, 0, 0, session});
  ASSERT_TRUE(wait_until([] {
    std::lock_guard lock(REMOTE_INPUT_QUEUE.mutex);
    return REMOTE_INPUT_QUEUE.entries.empty();
  }));
  EXPECT_TRUE(latest_frame_snapshot().has_value()) << "kept after viewing stops";

  engine()->stop.store(true);
  ASSERT_EQ(pump.wait_for(kEventWait), std::future_status::ready);
  auto r = pump.get();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, 2u) << "the page's input counts, the stream switch (control local) does not";
  EXPECT_EQ(peer->finish(), "");
  EXPECT_FALSE(latest_frame_snapshot().has_value()) << "emptied when the session ends";
}

// Screen-page input reaches only the computer whose picture it was made on.
// Session A to one computer ends; then the page's input, made on A's last
// frame or on no frame at all (the releases the page sends as it takes the
// picture down), waits while no session is open, and more of it arrives
// while session B to the next computer runs. None of it reaches B: B gets
// exactly the one click made on its own picture.
TEST_F(ScreenPump, InputReachesOnlyTheSessionWhosePictureItWasMadeOn) {
  SCREEN_VIEWING.store(true);
  ScriptedPeerOptions opts;
  opts.ignore_kinds = {message_kind(PeerMessage(msg::Ping{}))};
  auto peers = ScriptedPeer::serve(
      std::vector<Script>{
          admitted() + Script{expect(msg::ScreenCtl{1})} + frame_messages(1, frame_pixels(0)) +
              Script{expect(msg::MouseButton{MouseButtonKind::Left, true}), close_connection()},
          admitted() + Script{expect(msg::ScreenCtl{1})} + frame_messages(1, frame_pixels(100)) +
              Script{expect(msg::MouseButton{MouseButtonKind::Middle, true}), expect_end()},
      },
      opts);

  // Session A: a click on its picture reaches A.
  auto pump_a = start_pump(peers->address());
  ASSERT_TRUE(wait_until([] { return latest_frame_session() != 0; }));
  const std::uint64_t a = latest_frame_session();
  push_remote_input({RemoteInputKind::Button, 0, true, 0, 0, 0, a});
  ASSERT_EQ(pump_a.wait_for(kEventWait), std::future_status::ready);
  ASSERT_FALSE(pump_a.get().has_value()) << "A closed the session";
  EXPECT_EQ(latest_frame_session(), 0u);

  // What the page still sends: on A's last picture, and on none.
  const auto stale = [a] {
    const RemoteInputEntry entries[] = {
        {RemoteInputKind::Move, 0, false, 0, 0.25, 0.25, a},
        {RemoteInputKind::Button, 0, false, 0, 0, 0, a},
        {RemoteInputKind::Key, 1, false, 0xA0, 0, 0, a},
        {RemoteInputKind::Button, 2, false, 0, 0, 0, 0},
        {RemoteInputKind::Wheel, 0, false, 0, 0, 1, 0},
        {RemoteInputKind::Move, 0, false, 0, 0.75, 0.75, 0},
    };
    for (const auto& entry : entries) ASSERT_TRUE(push_remote_input(entry));
  };
  stale();  // no session open

  // Session B.
  auto pump_b = launch_pump(peers->address());
  ASSERT_TRUE(wait_until([a] { return latest_frame_session() > a; }));
  const std::uint64_t b = latest_frame_session();
  stale();  // late, while B runs
  push_remote_input({RemoteInputKind::Button, 2, true, 0, 0, 0, b});
  ASSERT_TRUE(wait_until([&] {
    const auto all = peers->received();
    return std::find(all.begin(), all.end(), PeerMessage(msg::MouseButton{MouseButtonKind::Middle, true})) !=
           all.end();
  }));

  engine()->stop.store(true);
  ASSERT_EQ(pump_b.wait_for(kEventWait), std::future_status::ready);
  auto forwarded = pump_b.get();
  ASSERT_TRUE(forwarded.has_value());
  EXPECT_EQ(*forwarded, 1u) << "B was sent its own click and nothing else";
  EXPECT_EQ(peers->finish(), "");
}

}  // namespace
}  // namespace bw::test
