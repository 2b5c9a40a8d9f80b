// Injection through the simulated desktop: every posted event is journalled
// as "post loc=<location> type=<type> ..." with its point, button number, key
// code, flags or wheel values.
#include "platform/injection.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "support/simdesk_driver.h"

namespace bw {
namespace {

using K = MouseButtonKind;
using Lines = std::vector<std::string>;

// Builds the error expected when an event object cannot be created. The text names only the event
// class; `message()` expands it into a full sentence, as RefusedMessages checks at its end.
PlatformError create_failed(const char* what) { return {PlatformError::Kind::EventCreateFailed, what}; }
// Builds the error for input that is refused before anything is created. Here `message()` returns
// the text unchanged.
PlatformError unavailable(const char* what) { return {PlatformError::Kind::Unavailable, what}; }

// Each test gets a fresh Injector on the process-wide simulated desktop. TearDown checks that
// every event object a test created was released, so a leak in any injection path fails the test
// that caused it.
class Injection : public ::testing::Test {
 protected:
  // Drains lines posted by earlier tests, so each test's first `journal_take` holds only its own
  // posts.
  void SetUp() override { desk.journal_take(); }
  void TearDown() override {
    // Every created event was released exactly once.
    EXPECT_EQ(desk.object_stat("live"), 0) << desk("objects");
    EXPECT_TRUE(desk.clean()) << desk("objects");
  }
  // A shared singleton: modes set by command, such as "events fail ...", persist into later tests,
  // so every test that sets one switches it back to "none".
  test::SimDesk& desk = test::SimDesk::get();
  // Keeps the cursor position and the held keys and buttons. A new injector's cursor is at 0,0, as
  // the release lines in ReleaseHeldInputsInOrder show.
  Injector injector;
};

// All cases share one injector, so the cursor carries over. Moves are relative: {3,-4} from 0,0
// gives 3,-4, then {0.5,0} gives 3.5,-4. FocusEnter sets an absolute 100,200, and the button posts
// that follow use that point.
TEST_F(Injection, MessagesToPostedEvents) {
  struct Case {
    PeerMessage message;
    const char* posted;
  };
  // Wheel values are swapped and truncated toward zero: {0.9,-2.7} posts wheel1=-2 and wheel2=0,
  // and {-3.99,7} posts wheel1=7 and wheel2=-3. Values beyond 32 bits clamp to its limits.
  // Protocol keys go through the key map, so 13 posts key 36, and 16, 17, 18 and 91 post the
  // left-hand modifier keys.
  const Case cases[] = {
      {msg::MouseMove{3, -4}, "post loc=0 type=5 x=3 y=-4 button=0 flags=0x0"},
      {msg::MouseMove{0.5, 0}, "post loc=0 type=5 x=3.5 y=-4 button=0 flags=0x0"},
      {msg::FocusEnter{100, 200}, "post loc=0 type=5 x=100 y=200 button=0 flags=0x0"},
      {msg::MouseButton{K::Left, true}, "post loc=0 type=1 x=100 y=200 button=0 flags=0x0"},
      {msg::MouseButton{K::Left, false}, "post loc=0 type=2 x=100 y=200 button=0 flags=0x0"},
      {msg::MouseButton{K::Right, true}, "post loc=0 type=3 x=100 y=200 button=1 flags=0x0"},
      {msg::MouseButton{K::Right, false}, "post loc=0 type=4 x=100 y=200 button=1 flags=0x0"},
      {msg::MouseButton{K::Middle, true}, "post loc=0 type=25 x=100 y=200 button=2 flags=0x0"},
      {msg::MouseButton{K::Back, true}, "post loc=0 type=25 x=100 y=200 button=3 flags=0x0"},
      {msg::MouseButton{K::Forward, false}, "post loc=0 type=26 x=100 y=200 button=4 flags=0x0"},
      // A held button still moves with type 5 (no drag types).
      {msg::MouseMove{1, 1}, "post loc=0 type=5 x=101 y=201 button=0 flags=0x0"},
      {msg::MouseWheel{0.9, -2.7}, "post loc=0 type=22 units=1 wheel1=-2 wheel2=0"},
      {msg::MouseWheel{-3.99, 7}, "post loc=0 type=22 units=1 wheel1=7 wheel2=-3"},
      {msg::MouseWheel{1e12, -1e12}, "post loc=0 type=22 units=1 wheel1=-2147483648 wheel2=2147483647"},
      {msg::Key{13, true, 0b0101}, "post loc=0 type=10 key=36 flags=0xa0000"},
      {msg::Key{13, false, 0}, "post loc=0 type=11 key=36 flags=0x0"},
      {msg::Key{65, true, 0xFF}, "post loc=0 type=10 key=0 flags=0x1e0000"},
      {msg::Key{187, true, 0}, "post loc=0 type=10 key=24 flags=0x0"},
      {msg::Key{16, true, 0}, "post loc=0 type=10 key=56 flags=0x0"},
      {msg::Key{17, true, 0}, "post loc=0 type=10 key=59 flags=0x0"},
      {msg::Key{18, true, 0}, "post loc=0 type=10 key=58 flags=0x0"},
      {msg::Key{91, true, 0}, "post loc=0 type=10 key=55 flags=0x0"},
  };
  // Each message must post exactly one line. `journal_take` also empties the journal, so lines
  // never carry over into the next case.
  for (const auto& c : cases) {
    auto result = inject_event(injector, c.message);
    EXPECT_TRUE(result) << c.posted;
    EXPECT_EQ(desk.journal_take(), Lines{c.posted});
  }
  // The moved pointer is where the last mouse event put it.
  EXPECT_EQ(desk("pointer"), "101 201");
}

// Keys with no mac code and frames that are not input are refused as Unavailable. Nothing is
// posted and nothing is tracked.
TEST_F(Injection, RefusedMessages) {
  struct Case {
    PeerMessage message;
    PlatformError error;
  };
  const Case cases[] = {
      {msg::Key{92, true, 0}, unavailable("unmapped key code")},
      {msg::Key{160, true, 0}, unavailable("unmapped key code")},
      {msg::Auth{}, unavailable("auth frame")},
      {msg::PairHello{}, unavailable("pairing frame")},
      {msg::PairConfirm{}, unavailable("pairing frame")},
      {msg::PairInfo{1920, 1080, 1}, unavailable("pairing frame")},
      {msg::Pong{}, unavailable("session frame")},
      {msg::PairDecision{1, "x"}, unavailable("session frame")},
      {msg::Probe{}, unavailable("session frame")},
      {msg::FileChunk{1, {1, 2}}, unavailable("session frame")},
  };
  for (const auto& c : cases) {
    // The detail is streamed so that a failing case names itself.
    EXPECT_EQ(inject_and_track(injector, c.message).error(), c.error) << c.error.detail;
  }
  EXPECT_TRUE(injector.held_keys.empty());
  EXPECT_TRUE(desk.journal_take().empty());
  // Creation failures get the "failed to create ... event" wording from `message()`, while
  // Unavailable errors keep their detail as the whole message.
  EXPECT_EQ(create_failed("keyboard").message(), "failed to create keyboard event");
  EXPECT_EQ(unavailable("session frame").message(), "session frame");
}

// Non-finite numbers are checked before the cursor changes. The cursor stays at 10,20 after every
// refusal, and no event is posted.
TEST_F(Injection, NumbersFromThePeerAreChecked) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  ASSERT_TRUE(inject_event(injector, msg::FocusEnter{10, 20}));
  desk.journal_take();

  EXPECT_EQ(inject_event(injector, msg::MouseMove{nan, 1}).error(), unavailable("invalid pointer delta"));
  EXPECT_EQ(inject_event(injector, msg::MouseMove{1, -inf}).error(), unavailable("invalid pointer delta"));
  EXPECT_EQ(inject_event(injector, msg::FocusEnter{inf, 0}).error(), unavailable("invalid pointer position"));
  EXPECT_EQ(inject_event(injector, msg::FocusEnter{0, nan}).error(), unavailable("invalid pointer position"));
  EXPECT_EQ(inject_event(injector, msg::MouseWheel{nan, 1}).error(), unavailable("invalid wheel delta"));
  EXPECT_EQ(inject_event(injector, msg::MouseWheel{0, inf}).error(), unavailable("invalid wheel delta"));
  EXPECT_EQ(injector.cursor_x, 10);
  EXPECT_EQ(injector.cursor_y, 20);
  EXPECT_TRUE(desk.journal_take().empty());

  // Huge finite values: the cursor stays within its limit, and sums stay finite.
  ASSERT_TRUE(inject_event(injector, msg::MouseMove{1e308, -1e308}));
  // Two moves of 1e308 would sum past the largest double. The cursor instead stops at CURSOR_LIMIT
  // on x and at -CURSOR_LIMIT on y.
  ASSERT_TRUE(inject_event(injector, msg::MouseMove{1e308, -1e308}));
  EXPECT_EQ(injector.cursor_x, CURSOR_LIMIT);
  EXPECT_EQ(injector.cursor_y, -CURSOR_LIMIT);
  // An absolute position beyond the limit is clamped as well. The posted line shows the limit as
  // 1000000, with the sign kept.
  ASSERT_TRUE(inject_event(injector, msg::FocusEnter{-5e300, 7}));
  EXPECT_EQ(injector.cursor_x, -CURSOR_LIMIT);
  EXPECT_EQ(desk.journal_take().back(), "post loc=0 type=5 x=-1000000 y=7 button=0 flags=0x0");
}

// With every creation failing, each message kind reports its own event class and nothing reaches
// the journal.
TEST_F(Injection, CreationFailuresNameTheEventClass) {
  desk("events fail all");
  EXPECT_EQ(inject_event(injector, msg::MouseMove{1, 2}).error(), create_failed("mouse move"));
  EXPECT_EQ(inject_event(injector, msg::MouseButton{K::Left, true}).error(), create_failed("mouse button"));
  EXPECT_EQ(inject_event(injector, msg::MouseWheel{1, 1}).error(), create_failed("scroll wheel"));
  EXPECT_EQ(inject_event(injector, msg::Key{65, true, 0}).error(), create_failed("keyboard"));
  EXPECT_EQ(inject_event(injector, msg::FocusEnter{5, 6}).error(), create_failed("focus enter"));
  // The cursor moved anyway: it is updated before posting.
  EXPECT_EQ(injector.cursor_x, 5);
  EXPECT_EQ(injector.cursor_y, 6);
  EXPECT_TRUE(desk.journal_take().empty());
  // Resets the shared desktop for the tests that follow.
  desk("events fail none");
}

TEST_F(Injection, HeldKeysAndButtonsTrackedOnlyOnSuccess) {
  ASSERT_TRUE(inject_and_track(injector, msg::Key{65, true, 0}));
  // A repeated press adds no second entry, because held_keys is a set. A single release then
  // empties it.
  ASSERT_TRUE(inject_and_track(injector, msg::Key{65, true, 0}));
  EXPECT_EQ(injector.held_keys, (std::set<std::uint32_t>{65}));
  ASSERT_TRUE(inject_and_track(injector, msg::Key{65, false, 0}));
  EXPECT_TRUE(injector.held_keys.empty());

  // Back is tracked as button number 3, the same number it posts.
  ASSERT_TRUE(inject_and_track(injector, msg::MouseButton{K::Back, true}));
  EXPECT_EQ(injector.held_buttons, (std::set<std::uint8_t>{3}));

  // A press that fails is not recorded; its later release removes nothing.
  desk("events fail keyboard");
  EXPECT_EQ(inject_and_track(injector, msg::Key{66, true, 0}).error(), create_failed("keyboard"));
  EXPECT_TRUE(injector.held_keys.empty());
  desk("events fail none");
  // Releasing a key that is not held still posts and succeeds; there is simply nothing to erase
  // from the set.
  ASSERT_TRUE(inject_and_track(injector, msg::Key{66, false, 0}));
  EXPECT_TRUE(injector.held_keys.empty());
  // Other kinds change nothing.
  ASSERT_TRUE(inject_and_track(injector, msg::MouseMove{1, 1}));
  EXPECT_TRUE(injector.held_keys.empty());
  EXPECT_EQ(injector.held_buttons, (std::set<std::uint8_t>{3}));
  desk.journal_take();

  // Only button 3 is still held. Its release is posted at 1,1, where the earlier move left the
  // cursor.
  ASSERT_TRUE(release_held_inputs(injector));
  EXPECT_EQ(desk.journal_take(), Lines{"post loc=0 type=26 x=1 y=1 button=3 flags=0x0"});
}

// Keys are released first, in ascending protocol code (16 then 65, posted as keys 56 and 0), and
// then buttons in ascending number. Releases carry flags 0x0 even though the presses had
// MOD_SHIFT.
TEST_F(Injection, ReleaseHeldInputsInOrder) {
  for (std::uint32_t code : {65u, 16u}) ASSERT_TRUE(inject_and_track(injector, msg::Key{code, true, MOD_SHIFT}));
  ASSERT_TRUE(inject_and_track(injector, msg::MouseButton{K::Left, true}));
  // Inserting directly bypasses tracking, which lets the test reach the fallback for an unknown
  // button number.
  injector.held_buttons.insert(7);  // a value beyond the known kinds goes out as 4
  desk.journal_take();

  ASSERT_TRUE(release_held_inputs(injector));
  EXPECT_EQ(desk.journal_take(), (Lines{
                                      "post loc=0 type=11 key=56 flags=0x0",
                                      "post loc=0 type=11 key=0 flags=0x0",
                                      "post loc=0 type=2 x=0 y=0 button=0 flags=0x0",
                                      "post loc=0 type=26 x=0 y=0 button=4 flags=0x0",
                                  }));
  EXPECT_TRUE(injector.held_keys.empty());
  EXPECT_TRUE(injector.held_buttons.empty());
  // The sets are already empty, so a second call posts nothing and still succeeds.
  ASSERT_TRUE(release_held_inputs(injector));
  EXPECT_TRUE(desk.journal_take().empty());
}

// The key release fails first. The call returns that error at once, so the right button's release
// is never posted.
TEST_F(Injection, ReleaseStopsAtTheFirstFailure) {
  ASSERT_TRUE(inject_and_track(injector, msg::Key{16, true, 0}));
  ASSERT_TRUE(inject_and_track(injector, msg::MouseButton{K::Right, true}));
  desk.journal_take();
  desk("events fail keyboard");
  EXPECT_EQ(release_held_inputs(injector).error(), create_failed("keyboard"));
  desk("events fail none");
  // Both sets are emptied whatever happens; the button release was dropped.
  EXPECT_TRUE(injector.held_keys.empty());
  EXPECT_TRUE(injector.held_buttons.empty());
  EXPECT_TRUE(desk.journal_take().empty());
}

// Clipboard text is written to the pasteboard and posts no event.
TEST_F(Injection, ClipboardTextGoesToThePasteboard) {
  ASSERT_TRUE(inject_and_track(injector, msg::ClipboardText{"from the peer"}));
  EXPECT_EQ(desk.pasteboard_text(), "from the peer");
  EXPECT_TRUE(desk.journal_take().empty());
}

}  // namespace
}  // namespace bw
