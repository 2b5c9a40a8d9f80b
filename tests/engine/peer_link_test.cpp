#include "engine/peer_link.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "crossing_fixture.h"
#include "engine/controller_pump.h"

namespace bw::test {
namespace {

constexpr double INF = std::numeric_limits<double>::infinity();
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

TEST_F(CrossingSession, RightEdgeEntersThePeerAtTheMatchingPoint) {
  EXPECT_EQ(at(1000, 539.5), PumpOutput{});
  enter_peer_by_edge();
  EXPECT_EQ(link.remote_pos, (PointerPos{0, 719.5}));
  EXPECT_EQ(link.return_pos, (PointerPos{1919, 539.5}));
  EXPECT_EQ(link.local_pos, (PointerPos{960, 540}));
}

TEST_F(CrossingSession, CornerOfTheEdgeIsBlockedOnlyWithBlockCorners) {
  EXPECT_EQ(at(1919, 10), PumpOutput{});  // 10 / 1079 is inside the 2% margin
  EXPECT_FALSE(link.remote);

  config.block_corners = false;
  reset();
  const PumpOutput out = at(1919, 10);
  ASSERT_EQ(out.size(), 3u);
  const auto& entry = std::get<msg::FocusEnter>(std::get<PeerMessage>(out[1]));
  EXPECT_EQ(entry.x, 0);
  EXPECT_NEAR(entry.y, 10.0 / 1079 * 1439, 1e-9);
}

TEST_F(CrossingSession, EdgesWithoutThePeerBeyondStayLocalSilently) {
  EXPECT_EQ(at(0, 500), PumpOutput{});     // nothing to the left
  EXPECT_EQ(at(900, 0), PumpOutput{});     // nothing above
  EXPECT_EQ(at(900, 1079), PumpOutput{});  // "lo" below, but it is not the connected peer
  EXPECT_FALSE(link.remote);
  EXPECT_EQ(link.local_pos, (PointerPos{900, 1079}));
}

TEST_F(CrossingSession, DisabledOrLockedCrossingStaysLocal) {
  struct Case {
    const char* name;
    bool enabled, settings_locked, hotkey_lock;
  };
  const Case cases[] = {
      {"disabled", false, false, false},
      {"locked in the settings", true, true, false},
      {"locked by the hotkey", true, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    config.enabled = c.enabled;
    config.locked = c.settings_locked;
    reset();
    link.lock = c.hotkey_lock;
    EXPECT_EQ(at(1919, 539.5), PumpOutput{});
    EXPECT_FALSE(link.remote);
  }
}

TEST_F(CrossingSession, DwellAtTheEdge) {
  struct Step {
    double x, y;
    std::uint64_t now;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    int enters_at;  // index of the step that crosses, -1 for none
  };
  const Case cases[] = {
      {"too short", {{1919, 500, 1000}, {1919, 500, 1099}}, -1},
      {"exactly the dwell", {{1919, 500, 1000}, {1919, 500, 1100}}, 1},
      {"long rest", {{1919, 500, 1000}, {1919, 500, 1050}, {1919, 500, 9000}}, 2},
      {"moving along the edge keeps the wait", {{1919, 300, 1000}, {1919, 700, 1100}}, 1},
      {"inside the screen restarts the wait",
       {{1919, 500, 1000}, {1000, 500, 1060}, {1919, 500, 1120}, {1919, 500, 1200}, {1919, 500, 1220}},
       4},
      {"another edge restarts the wait",
       {{1919, 500, 1000}, {1000, 0, 1060}, {1919, 500, 1120}, {1919, 500, 1219}, {1919, 500, 1220}},
       4},
      {"a clock that goes back waits again", {{1919, 500, 5000}, {1919, 500, 4000}, {1919, 500, 5100}}, 2},
  };
  config.dwell_ms = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    int entered = -1;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const PumpOutput out = at(c.steps[i].x, c.steps[i].y, c.steps[i].now);
      if (!out.empty()) {
        EXPECT_EQ(out.front(), swallow(true));
        entered = static_cast<int>(i);
        break;
      }
    }
    EXPECT_EQ(entered, c.enters_at);
  }
}

TEST_F(CrossingSession, PointerOnThePeerIsPinnedAndForwardedAsDeltas) {
  enter_peer_by_edge();
  EXPECT_EQ(moved(975, 530, 15, -10), (PumpOutput{move(15, -10), warp(960, 540)}));
  EXPECT_EQ(link.remote_pos, (PointerPos{15, 709.5}));
  // Far beyond the peer's bottom-right: its pointer model stays on its screen.
  EXPECT_EQ(moved(960 + 5000, 540 + 5000, 5000, 5000), (PumpOutput{move(5000, 5000), warp(960, 540)}));
  EXPECT_EQ(link.remote_pos, (PointerPos{2559, 1439}));
  // Out-of-range numbers are dropped whole.
  EXPECT_EQ(moved(NaN, 540, 1, 1), PumpOutput{});
  EXPECT_EQ(moved(960, 540, INF, 1), PumpOutput{});
}

// Events queued before the pump's warp took effect report positions from
// before it: what goes out is the motion made, not the distance from the
// centre.
TEST_F(CrossingSession, MotionQueuedBeforeTheWarpIsForwardedOnce) {
  enter_peer_by_edge();
  // Still at the edge (the entry warp has not happened yet): no jump.
  PumpOutput out;
  auto add = [&out](const PumpOutput& more) { out.insert(out.end(), more.begin(), more.end()); };
  add(moved(1919, 539.5, 2, 0));
  add(moved(1919, 539.5, 1, 0));
  // Three moves of +10 made from the centre, all queued before the warp.
  for (double x : {970.0, 980.0, 990.0}) add(moved(x, 540, 10, 0));
  merge_pointer_motion(out);
  double sent = 0;
  for (const PumpMessage& item : out) {
    if (const auto* m = std::get_if<PeerMessage>(&item)) sent += std::get<msg::MouseMove>(*m).dx;
  }
  EXPECT_EQ(sent, 33);
  EXPECT_EQ(link.remote_pos, (PointerPos{33, 719.5}));
}

TEST_F(CrossingSession, MotionWithoutALocationIsForwardedUnpinned) {
  EXPECT_EQ(captured(msg::MouseMove{5, 5}), PumpOutput{});  // control is local
  enter_peer_by_edge();
  EXPECT_EQ(captured(msg::MouseMove{5, 5}), PumpOutput{move(5, 5)});
  EXPECT_EQ(link.remote_pos, (PointerPos{5, 724.5}));
}

TEST_F(CrossingSession, PushingThePeersPointerBackThroughItsLeftEdgeReturns) {
  enter_peer_by_edge();
  EXPECT_EQ(moved(950, 540, -10, 0), (PumpOutput{swallow(false), warp(1919, 539.5)}));
  EXPECT_FALSE(link.remote);
  EXPECT_EQ(link.local_pos, (PointerPos{1919, 539.5}));
  // Control is local again: key presses stay here.
  EXPECT_EQ(press(65), PumpOutput{});
}

TEST_F(CrossingSession, PushTowardAThirdMachineGivesOneNoteThenMoves) {
  enter_peer_by_edge();
  ASSERT_EQ(captured(msg::MouseMove{500, 2000}), PumpOutput{note("edge toward 'tp' unconnected; staying")});
  EXPECT_EQ(link.remote_pos, (PointerPos{500, 1439}));
  EXPECT_EQ(captured(msg::MouseMove{1, 3}), PumpOutput{move(1, 3)});
  EXPECT_EQ(captured(msg::MouseMove{2, 4}), PumpOutput{move(2, 4)});
  // A move off the edge ends the push; the next push gets its note again.
  EXPECT_EQ(captured(msg::MouseMove{0, -5}), PumpOutput{move(0, -5)});
  EXPECT_EQ(captured(msg::MouseMove{0, 50}), PumpOutput{note("edge toward 'tp' unconnected; staying")});
}

TEST_F(CrossingSession, PeerEdgesWithoutAMachineAndCornersJustMove) {
  enter_peer_by_edge();
  // Nothing beyond the peer's right edge.
  EXPECT_EQ(captured(msg::MouseMove{9000, 0}), PumpOutput{move(9000, 0)});
  // At the bottom-left corner only the left/right edges count: pushing down
  // toward "tp" there gives no note.
  captured(msg::MouseMove{-9000, 9000});
  ASSERT_EQ(link.remote_pos, (PointerPos{0, 1439}));
  EXPECT_EQ(captured(msg::MouseMove{0, 5}), PumpOutput{move(0, 5)});
  EXPECT_TRUE(link.remote);
}

TEST_F(CrossingSession, WhatIsForwardedDependsOnWhereControlIs) {
  const std::string big_text = "copied";
  struct Case {
    const char* name;
    PeerMessage in;
    bool forwarded_when_remote;
  };
  const Case cases[] = {
      {"key release", msg::Key{65, false, 1}, true},
      {"key press", msg::Key{65, true, 1}, true},
      {"button", msg::MouseButton{MouseButtonKind::Middle, true}, true},
      {"wheel", msg::MouseWheel{0.5, -3}, true},
      {"focus", msg::FocusEnter{3, 4}, true},
      {"screen control", msg::ScreenCtl{1}, true},
      {"clipboard text", msg::ClipboardText{big_text}, true},
      {"ping", msg::Ping{}, false},
      {"auth ok", msg::AuthOk{}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    EXPECT_EQ(captured(c.in), PumpOutput{});
    enter_peer_by_edge();
    const PumpOutput want = c.forwarded_when_remote ? PumpOutput{PumpMessage{c.in}} : PumpOutput{};
    EXPECT_EQ(captured(c.in), want);
  }
  config.sync_text = false;
  reset();
  enter_peer_by_edge();
  EXPECT_EQ(captured(msg::ClipboardText{"x"}), PumpOutput{});
}

TEST_F(CrossingSession, NumbersOutOfRangeNeverLeaveTheLink) {
  // Local: a broken position is dropped and remembers nothing.
  at(500, 400);
  for (PointerPos bad : {PointerPos{NaN, 1}, PointerPos{1919, INF}, PointerPos{-2e7, 500}}) {
    EXPECT_EQ(at(bad.x, bad.y), PumpOutput{});
    EXPECT_EQ(link.local_pos, (PointerPos{500, 400}));
    EXPECT_FALSE(link.remote);
  }
  enter_peer_by_edge();
  const PointerPos before = link.remote_pos;
  const PeerMessage bad_input[] = {
      msg::MouseMove{NaN, 1}, msg::MouseMove{1, -INF}, msg::MouseMove{2e7, 0},
      msg::MouseWheel{INF, 0}, msg::MouseWheel{0, NaN}, msg::FocusEnter{NaN, 0},
  };
  for (const PeerMessage& m : bad_input) {
    SCOPED_TRACE(message_kind(m));
    EXPECT_EQ(captured(m), PumpOutput{});
  }
  EXPECT_EQ(at(NaN, 540), PumpOutput{});
  EXPECT_EQ(decide_edge_crossing(link, INF, 0, true), PumpOutput{});
  EXPECT_EQ(link.remote_pos, before);
  EXPECT_EQ(link.local_pos, (PointerPos{960, 540}));
  // The limit itself is still input.
  EXPECT_EQ(captured(msg::MouseMove{INPUT_COORD_LIMIT, 0}), PumpOutput{move(INPUT_COORD_LIMIT, 0)});
}

TEST_F(CrossingSession, ZeroSizedScreensKeepEveryPositionOnScreen) {
  // Screens of unknown size (0 x 0) count as one pixel: no position leaves
  // 0..res-1, and the arithmetic never goes negative.
  auto built = build_engine_layout({canvas_machine("mac", 0, 0, 0, 0, 10, 10, "controller"),
                                    canvas_machine("pc", 10, 0, 0, 0, 10, 10)},
                                   "mac");
  ASSERT_TRUE(built.has_value());
  config.block_corners = false;
  link = peer_link_new("mac", "pc", config, *built);
  EXPECT_EQ(press(39, 6), (PumpOutput{swallow(true), focus(0.5, 0.5), warp(0.5, 0.5)}));
  EXPECT_EQ(captured(msg::MouseMove{3, -3}), PumpOutput{move(3, -3)});
  EXPECT_EQ(link.remote_pos, (PointerPos{0, 0}));
}

TEST_F(CrossingSession, KeysAndButtonsStillHeldOnThePeerAreReleasedOnAnEdgeReturn) {
  enter_peer_by_edge();
  captured(msg::Key{16, true, 1});  // shift
  captured(msg::Key{65, true, 1});
  captured(msg::Key{65, true, 1});  // auto-repeat
  captured(msg::Key{66, true, 1});
  captured(msg::Key{66, false, 1});
  captured(msg::MouseButton{MouseButtonKind::Left, true});
  captured(msg::MouseButton{MouseButtonKind::Back, true});
  captured(msg::MouseButton{MouseButtonKind::Back, false});

  EXPECT_EQ(moved(950, 540, -10, 0), (PumpOutput{key(65, false), button(MouseButtonKind::Left, false), key(16, false),
                                      swallow(false), warp(1919, 539.5)}));
  // Released once: a second trip carries nothing along.
  enter_peer_by_edge();
  EXPECT_EQ(moved(950, 540, -10, 0), (PumpOutput{swallow(false), warp(1919, 539.5)}));
}

TEST_F(CrossingSession, KeysPressedWhileLocalAreNotReleasedOnThePeer) {
  press(65);  // stays local, never forwarded
  enter_peer_by_edge();
  EXPECT_EQ(release(65), PumpOutput{key(65, false)});  // the release follows control
  EXPECT_EQ(moved(950, 540, -10, 0), (PumpOutput{swallow(false), warp(1919, 539.5)}));
}

}  // namespace
}  // namespace bw::test
