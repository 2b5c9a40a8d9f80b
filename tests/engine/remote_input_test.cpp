// The screen page's input: the queue's coalescing and bound, the turning of
// entries into peer messages, and the pump's pass over the screen cells.
#include "engine/screen/remote_input.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "engine/screen/latest_screen_frame.h"
#include "engine/screen/screen_control.h"
#include "engine_test_print.h"

namespace bw {
namespace {

// The session the pump passes below run; entries are made on its frames
// unless a test says otherwise.
constexpr std::uint64_t kSession = 3;

RemoteInputEntry move(double fx, double fy, std::uint64_t session = kSession) {
  return {RemoteInputKind::Move, 0, false, 0, fx, fy, session};
}
RemoteInputEntry button(std::uint8_t b, bool down, std::uint64_t session = kSession) {
  return {RemoteInputKind::Button, b, down, 0, 0, 0, session};
}
RemoteInputEntry wheel(double dx, double dy) { return {RemoteInputKind::Wheel, 0, false, 0, dx, dy, kSession}; }
RemoteInputEntry key(std::uint32_t vk, bool down, std::uint8_t mods, std::uint64_t session = kSession) {
  return {RemoteInputKind::Key, mods, down, vk, 0, 0, session};
}

class RemoteInputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clear_remote_input_queue();
    SCREEN_VIEWING.store(false);
  }
  void TearDown() override { SetUp(); }
};

TEST_F(RemoteInputTest, MovesCoalesceAndTheQueueHoldsAtMost256) {
  EXPECT_TRUE(push_remote_input(move(0.1, 0.2)));
  EXPECT_TRUE(push_remote_input(move(0.25, 0.75)));
  EXPECT_EQ(drain_remote_input_queue(), std::vector<RemoteInputEntry>{move(0.25, 0.75)});
  EXPECT_TRUE(drain_remote_input_queue().empty());

  push_remote_input(move(0.1, 0.1));
  push_remote_input(button(0, true));
  push_remote_input(move(0.2, 0.2));
  EXPECT_EQ(drain_remote_input_queue(), (std::vector<RemoteInputEntry>{move(0.1, 0.1), button(0, true), move(0.2, 0.2)}));

  for (std::size_t i = 0; i + 1 < REMOTE_INPUT_QUEUE_MAX; ++i) ASSERT_TRUE(push_remote_input(button(1, i % 2 == 0)));
  ASSERT_TRUE(push_remote_input(move(0.5, 0.5)));
  EXPECT_FALSE(push_remote_input(button(0, true)));  // full
  EXPECT_TRUE(push_remote_input(move(0.6, 0.4)));    // still replaces the last move
  auto all = drain_remote_input_queue();
  ASSERT_EQ(all.size(), REMOTE_INPUT_QUEUE_MAX);
  EXPECT_EQ(all.back(), move(0.6, 0.4));
}

TEST_F(RemoteInputTest, AMoveReplacesOnlyAMoveOfTheSameSession) {
  push_remote_input(move(0.1, 0.1, 1));
  push_remote_input(move(0.2, 0.2, 2));  // another computer's picture: its own entry
  push_remote_input(move(0.3, 0.3, 2));
  EXPECT_EQ(drain_remote_input_queue(), (std::vector<RemoteInputEntry>{move(0.1, 0.1, 1), move(0.3, 0.3, 2)}));
}

TEST_F(RemoteInputTest, EntriesBecomeMessagesForThePeersSize) {
  std::optional<PointerPos> pos;
  struct Step {
    RemoteInputEntry entry;
    std::vector<PeerMessage> want;
  };
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<Step> steps = {
      {move(0.5, 0.5), {msg::FocusEnter{960, 540}}},
      {move(0.75, 0.5), {msg::MouseMove{480, 0}}},
      {move(0.75, 0.5), {}},
      {move(-0.2, 1.7), {msg::MouseMove{-1440, 540}}},
      {move(nan, 0.5), {}},
      {move(0.5, inf), {}},
      {move(0.5, 0.5), {msg::MouseMove{960, -540}}},  // the refused moves changed nothing
      {button(255, true), {}},
      {button(5, true), {}},
      {button(4, true), {msg::MouseButton{MouseButtonKind::Forward, true}}},
      {button(0, false), {msg::MouseButton{MouseButtonKind::Left, false}}},
      {key(65, true, 9), {msg::Key{65, true, 9}}},
      {wheel(-3, 2), {msg::MouseWheel{-3, 2}}},
      {wheel(-inf, 2), {}},
      {wheel(1, nan), {}},
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    EXPECT_EQ(remote_input_to_message(pos, steps[i].entry, 1920, 1080), steps[i].want) << "step " << i;
  }
}

TEST_F(RemoteInputTest, PumpPassSwitchesTheStreamAndForwardsOnlyWhileViewing) {
  ScreenPumpState state;
  state.session = kSession;
  // Stream switches and input in the one order they went out.
  std::vector<PeerMessage> sent;
  auto pass = [&] {
    return screen_pump_pass(
        state, PointerPos{1920, 1080},
        [&](const PeerMessage& m) -> Status {
          sent.push_back(m);
          return {};
        },
        [&](const PeerMessage& m) -> Status {
          sent.push_back(m);
          return {};
        });
  };
  // Not viewing: nothing is told, queued input is discarded.
  push_remote_input(move(0.5, 0.5));
  ASSERT_TRUE(pass());
  EXPECT_TRUE(sent.empty());
  EXPECT_TRUE(drain_remote_input_queue().empty());

  SCREEN_VIEWING.store(true);
  push_remote_input(move(0.5, 0.5));
  push_remote_input(button(0, true));
  ASSERT_TRUE(pass());
  ASSERT_TRUE(pass());  // told once
  EXPECT_EQ(sent, (std::vector<PeerMessage>{msg::ScreenCtl{1}, msg::FocusEnter{960, 540},
                                            msg::MouseButton{MouseButtonKind::Left, true}}));

  // Viewing off: what the page queued before switching it off (its
  // releases) still goes out, ahead of ScreenCtl 0, even when no pass came
  // between; input after that pass is discarded. On again: the next move
  // enters anew.
  sent.clear();
  push_remote_input(button(0, false));
  push_remote_input(key(65, false, 1));
  SCREEN_VIEWING.store(false);
  ASSERT_TRUE(pass());
  EXPECT_EQ(sent, (std::vector<PeerMessage>{msg::MouseButton{MouseButtonKind::Left, false}, msg::Key{65, false, 1},
                                            msg::ScreenCtl{0}}));
  push_remote_input(key(66, true, 0));
  ASSERT_TRUE(pass());
  SCREEN_VIEWING.store(true);
  push_remote_input(move(0.75, 0.5));
  ASSERT_TRUE(pass());
  EXPECT_EQ(sent, (std::vector<PeerMessage>{msg::MouseButton{MouseButtonKind::Left, false}, msg::Key{65, false, 1},
                                            msg::ScreenCtl{0}, msg::ScreenCtl{1}, msg::FocusEnter{1440, 540}}));

  // A failed send is returned at once.
  push_remote_input(button(1, true));
  push_remote_input(button(1, false));
  const auto failed = screen_pump_pass(
      state, PointerPos{1920, 1080}, [](const PeerMessage&) -> Status { return {}; },
      [](const PeerMessage&) -> Status { return fail(ErrorKind::BrokenPipe, "gone"); });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text, "gone");
}

// A pass forwards only what was made on a frame of its own session: input
// made on no frame (0), on an earlier or later session's frames, and any
// input at all before the pump's session has begun, reaches nobody, and
// does not even move the remembered pointer. With no pump running those
// sessions, the pass drops their input too.
TEST_F(RemoteInputTest, PumpPassForwardsOnlyInputOfItsOwnSession) {
  SCREEN_VIEWING.store(true);
  struct Case {
    std::uint64_t pump_session;
    std::uint64_t input_session;
    bool forwarded;
  };
  const Case cases[] = {
      {kSession, kSession, true}, {kSession, 0, false},        {kSession, kSession - 1, false},
      {kSession, kSession + 1, false}, {0, 0, false},          {0, kSession, false},
  };
  for (const Case& c : cases) {
    ScreenPumpState state;
    state.viewing_sent = true;
    state.session = c.pump_session;
    std::vector<PeerMessage> input;
    push_remote_input(move(0.5, 0.5, c.input_session));
    push_remote_input(button(1, true, c.input_session));
    push_remote_input(key(65, false, 0, c.input_session));
    ASSERT_TRUE(screen_pump_pass(
        state, PointerPos{1920, 1080}, [](const PeerMessage&) -> Status { return {}; },
        [&](const PeerMessage& m) -> Status {
          input.push_back(m);
          return {};
        }));
    const std::vector<PeerMessage> want =
        c.forwarded ? std::vector<PeerMessage>{msg::FocusEnter{960, 540}, msg::MouseButton{MouseButtonKind::Right, true},
                                               msg::Key{65, false, 0}}
                    : std::vector<PeerMessage>{};
    EXPECT_EQ(input, want) << "pump session " << c.pump_session << ", input session " << c.input_session;
    EXPECT_EQ(state.remote_input_pos.has_value(), c.forwarded);
    EXPECT_TRUE(drain_remote_input_queue().empty()) << "taken out or dropped";
  }
}

// Beginning and ending a session empties the queue of what no running pump
// takes: nothing queued before the session began, and nothing left at its
// end, waits for the next one.
TEST_F(RemoteInputTest, ASessionBeginsAndEndsWithAnEmptyQueue) {
  ScreenPumpState first;
  push_remote_input(button(0, true, 0));
  const std::uint64_t a = screen_session_begin(first);
  EXPECT_NE(a, 0u);
  EXPECT_EQ(first.session, a);
  EXPECT_TRUE(drain_remote_input_queue().empty());
  push_remote_input(button(0, true, a));
  screen_session_end(first);
  EXPECT_TRUE(drain_remote_input_queue().empty());
  ScreenPumpState second;
  EXPECT_GT(screen_session_begin(second), a) << "a new session gets a number of its own";
  screen_session_end(second);
}

// An engine restart runs the old session's pump beside the new one's for a
// while: each takes only its own session's input, and neither its last
// passes (viewing off among them) nor its end take the other's.
TEST_F(RemoteInputTest, TwoSessionsSideBySideEachTakeOnlyTheirOwnInput) {
  ScreenPumpState old_pump;
  const std::uint64_t a = screen_session_begin(old_pump);
  push_remote_input(button(0, true, a));
  ScreenPumpState new_pump;
  const std::uint64_t b = screen_session_begin(new_pump);
  push_remote_input(move(0.5, 0.5, b));
  push_remote_input(button(0, false, a));
  push_remote_input(button(1, true, b));
  push_remote_input(key(65, true, 0, b));

  SCREEN_VIEWING.store(true);
  auto pass = [](ScreenPumpState& state, std::vector<PeerMessage>& sent) {
    return screen_pump_pass(
        state, PointerPos{1920, 1080}, [](const PeerMessage&) -> Status { return {}; },
        [&](const PeerMessage& m) -> Status {
          sent.push_back(m);
          return {};
        });
  };
  std::vector<PeerMessage> to_old, to_new;
  ASSERT_TRUE(pass(old_pump, to_old));
  EXPECT_EQ(to_old, (std::vector<PeerMessage>{msg::MouseButton{MouseButtonKind::Left, true},
                                              msg::MouseButton{MouseButtonKind::Left, false}}));
  // Its last passes, viewing off, and its end.
  SCREEN_VIEWING.store(false);
  ASSERT_TRUE(pass(old_pump, to_old));
  ASSERT_TRUE(pass(old_pump, to_old));
  screen_session_end(old_pump);
  EXPECT_EQ(to_old.size(), 2u);

  SCREEN_VIEWING.store(true);
  push_remote_input(button(2, true, a));  // made on the ended session's picture: reaches nobody
  ASSERT_TRUE(pass(new_pump, to_new));
  EXPECT_EQ(to_new, (std::vector<PeerMessage>{msg::FocusEnter{960, 540}, msg::MouseButton{MouseButtonKind::Right, true},
                                              msg::Key{65, true, 0}}));
  EXPECT_TRUE(drain_remote_input_queue().empty());
  screen_session_end(new_pump);
}

}  // namespace
}  // namespace bw
