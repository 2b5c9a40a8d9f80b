/*
 * Checks, through the crossing fixture, how hotkey chords move control between this machine and
 * the peer: each press(code, mods) runs through the session, and the test compares the whole list
 * of outputs it produced. Entering the peer swallows local input, focuses the peer and warps the
 * pointer. Leaving by a hotkey releases held keys, then four modifier keys, ends the swallow and
 * warps back. Each test that changes config calls reset() before pressing again. Bindings and the
 * Cmd/Win swap are also checked on their own.
 */
#include "engine/hotkey_actions.h"

#include <gtest/gtest.h>

#include "crossing_fixture.h"

namespace bw::test {
namespace {

// Control (2) plus alt (4), as the mods values of the swap cases show.
constexpr std::uint8_t CTRL_ALT = 6;

// Releases of keys 16, 17, 18 and 91 with no mods, sent by a hotkey exit before the swallow ends.
const PumpOutput FOUR_MODIFIERS_UP = {key(16, false), key(17, false), key(18, false), key(91, false)};

PumpOutput concat(PumpOutput a, const PumpOutput& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST_F(CrossingSession, SwitchJumpsToThePeersCentreAndBack) {
  at(500, 400);
  // From (500, 400): swallow local input, focus the peer at (1280, 720), then warp to (960, 540).
  // The starting point is kept as return_pos for the way back.
  EXPECT_EQ(press(39, CTRL_ALT), (PumpOutput{swallow(true), focus(1280, 720), warp(960, 540)}));
  EXPECT_TRUE(link.remote);
  EXPECT_EQ(link.return_pos, (PointerPos{500, 400}));

  // The modifiers of the chord were forwarded before the hotkey key arrived.
  EXPECT_EQ(press(17, 2), PumpOutput{key(17, true, 2)});
  // The same chord now returns. Modifiers are released first so none stays held on the peer, then
  // the pointer goes back to return_pos.
  EXPECT_EQ(press(39, CTRL_ALT),
            concat(FOUR_MODIFIERS_UP, {swallow(false), warp(500, 400)}));
  EXPECT_FALSE(link.remote);
  EXPECT_EQ(link.local_pos, (PointerPos{500, 400}));
}

TEST_F(CrossingSession, HotkeyJumpIsRefusedWhileCrossingIsOffOrLocked) {
  const PumpOutput refused = {note("hotkey jump refused: crossing disabled or locked")};
  config.enabled = false;
  reset();
  EXPECT_EQ(press(39, CTRL_ALT), refused);
  EXPECT_EQ(press(50, CTRL_ALT), refused);  // goto the peer
  config.enabled = true;
  config.locked = true;
  reset();
  EXPECT_EQ(press(39, CTRL_ALT), refused);
  EXPECT_FALSE(link.remote);
}

TEST_F(CrossingSession, GotoThePeerTheLocalMachineOrAnotherMachine) {
  // Going home while home, or to the peer while there: consumed, nothing happens.
  EXPECT_EQ(press(49, CTRL_ALT), PumpOutput{});
  // Goto the peer gives the same three outputs as the switch.
  EXPECT_EQ(press(50, CTRL_ALT), (PumpOutput{swallow(true), focus(1280, 720), warp(960, 540)}));
  EXPECT_EQ(press(50, CTRL_ALT), PumpOutput{});  // not forwarded as a key either

  const PeerLink before = link;
  // A target other than the connected peer only notes; the link and both positions stay as they
  // were.
  EXPECT_EQ(press(51, CTRL_ALT), PumpOutput{note("hotkey target 'tp' is not the connected peer; staying")});
  EXPECT_TRUE(link.remote);
  EXPECT_EQ(link.remote_pos, before.remote_pos);
  EXPECT_EQ(link.local_pos, before.local_pos);

  // No at() was called here, so going home warps to the local position (0, 0).
  EXPECT_EQ(press(49, CTRL_ALT), concat(FOUR_MODIFIERS_UP, {swallow(false), warp(0, 0)}));
  EXPECT_FALSE(link.remote);
}

TEST_F(CrossingSession, LockBringsControlHomeAndHoldsItThere) {
  enter_peer_by_edge();
  captured(msg::Key{65, true, 0});
  // Held key 65 is released before the modifier releases, and the pointer returns to the edge
  // point the crossing used.
  EXPECT_EQ(press(76, CTRL_ALT),
            concat({key(65, false)}, concat(FOUR_MODIFIERS_UP, {swallow(false), warp(1919, 539.5),
                                                                 note("control locked to this machine (hotkey)")})));
  EXPECT_TRUE(link.lock);
  EXPECT_FALSE(link.remote);

  // While locked, the edge yields no output, and jumps get the same refusal as when crossing is
  // off.
  EXPECT_EQ(at(1919, 539.5), PumpOutput{});  // the edge is locked
  EXPECT_EQ(press(39, CTRL_ALT), PumpOutput{note("hotkey jump refused: crossing disabled or locked")});

  EXPECT_EQ(press(76, CTRL_ALT), PumpOutput{note("control lock released (hotkey)")});
  EXPECT_EQ(at(1919, 539.5).front(), swallow(true));
}

TEST_F(CrossingSession, LockWhileLocalOnlyNotes) {
  EXPECT_EQ(press(76, CTRL_ALT), PumpOutput{note("control locked to this machine (hotkey)")});
  EXPECT_TRUE(link.lock);
}

TEST_F(CrossingSession, BindingsMatchKeyAndModifiersExactlyAndTheFirstWins) {
  // Extra shift, control alone, or another code: no action, so none of these is consumed.
  EXPECT_EQ(apply_hotkey_action(link, 39, CTRL_ALT | MOD_SHIFT), std::nullopt);
  EXPECT_EQ(apply_hotkey_action(link, 39, MOD_CONTROL), std::nullopt);
  EXPECT_EQ(apply_hotkey_action(link, 40, CTRL_ALT), std::nullopt);

  // Prepended for the same chord, the Goto binding shadows the switch, since the first match wins.
  config.bindings.insert(config.bindings.begin(), HotkeyBinding{hotkey::Goto{"lo"}, 39, CTRL_ALT});
  reset();
  EXPECT_EQ(press(39, CTRL_ALT), PumpOutput{note("hotkey target 'lo' is not the connected peer; staying")});
}

TEST_F(CrossingSession, OnThePeerUnboundChordsAndHotkeyReleasesAreForwarded) {
  enter_peer_by_edge();
  // 7 is CTRL_ALT with shift (1): an unbound chord goes out with its mods intact.
  EXPECT_EQ(press(39, CTRL_ALT | MOD_SHIFT), PumpOutput{key(39, true, 7)});
  EXPECT_EQ(release(39, CTRL_ALT), PumpOutput{key(39, false, 6)});  // only presses are hotkeys
  EXPECT_TRUE(link.remote);
}

TEST(SwapCmdWin, ControlAndCommandChangePlaces) {
  struct Case {
    std::uint32_t code;
    std::uint8_t mods;
    std::uint32_t want_code;
    std::uint8_t want_mods;
  };
  // Mods 8 and 2 trade places; with both set (10) or neither (5) nothing changes, and other bits
  // are kept (0xF8 becomes 0xF2). Codes 91 and 92 become 17; 17, 162 and 163 become 91.
  const Case cases[] = {
      {65, 8, 65, 2},     {65, 2, 65, 8},    {65, 10, 65, 10},  {65, 5, 65, 5},   {65, 0xF8, 65, 0xF2},
      {91, 8, 17, 2},     {92, 0, 17, 0},    {17, 2, 91, 8},    {162, 2, 91, 8},  {163, 0, 91, 0},
      {16, 1, 16, 1},     {18, 4, 18, 4},    {93, 0, 93, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.code << "/" << int(c.mods));
    for (bool pressed : {true, false}) {
      EXPECT_EQ(swap_cmd_win_key(msg::Key{c.code, pressed, c.mods}), (msg::Key{c.want_code, pressed, c.want_mods}));
    }
  }
}

TEST_F(CrossingSession, ForwardedKeysAreSwappedOnlyWhenConfigured) {
  enter_peer_by_edge();
  EXPECT_EQ(press(67, MOD_COMMAND), PumpOutput{key(67, true, MOD_COMMAND)});

  config.swap_cmd_win = true;
  reset();
  enter_peer_by_edge();
  // With the swap on, the modifier bits and the modifier keys themselves are exchanged.
  EXPECT_EQ(press(91, MOD_COMMAND), PumpOutput{key(17, true, MOD_CONTROL)});
  EXPECT_EQ(press(67, MOD_COMMAND), PumpOutput{key(67, true, MOD_CONTROL)});
  EXPECT_EQ(press(67, MOD_CONTROL), PumpOutput{key(67, true, MOD_COMMAND)});
  // Hotkeys are matched on the keys as pressed here, before the swap.
  EXPECT_EQ(press(39, CTRL_ALT),
            concat({key(67, false)}, concat(FOUR_MODIFIERS_UP, {swallow(false), warp(1919, 539.5)})));
}

TEST_F(CrossingSession, SwappedKeysAreReleasedAsTheyWereSent) {
  config.swap_cmd_win = true;
  reset();
  enter_peer_by_edge();
  press(17, MOD_CONTROL);  // sent as the left Windows key, 91
  press(92, MOD_COMMAND);  // sent as control, 17
  // Crossing back by the edge releases each held key under the code it was sent as, without the
  // four modifier releases a hotkey exit sends.
  EXPECT_EQ(moved(950, 540, -10, 0), (PumpOutput{key(91, false), key(17, false), swallow(false), warp(1919, 539.5)}));
}

}  // namespace
}  // namespace bw::test
