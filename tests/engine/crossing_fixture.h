// A controller session's crossing state over a small canvas, for the
// crossing and hotkey tests:
//
//   mac (local, 1920x1080, canvas 192x108 at 0,0) | pc (peer, 2560x1440, canvas 192x108 at 192,0)
//   lo  (1920x1080 at 0,108)                      | tp (2560x1440, canvas 192x108 at 192,108)
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>

#include "engine/engine_layout.h"
#include "engine/hotkey_actions.h"
#include "engine/peer_link.h"
#include "engine/pump_message.h"
#include "engine_test_print.h"

namespace bw::test {

inline Machine canvas_machine(std::string id, double x, double y, std::uint32_t rw, std::uint32_t rh, double w = 0,
                              double h = 0, std::string role = "controlled") {
  Machine m;
  m.id = std::move(id);
  m.name = m.id;
  m.os = "macos";
  m.role = std::move(role);
  m.resolution = {rw, rh};
  m.x = x;
  m.y = y;
  m.w = w;
  m.h = h;
  return m;
}

inline PumpMessage key(std::uint32_t code, bool pressed, std::uint8_t mods = 0) {
  return PeerMessage{msg::Key{code, pressed, mods}};
}
inline PumpMessage move(double dx, double dy) { return PeerMessage{msg::MouseMove{dx, dy}}; }
inline PumpMessage focus(double x, double y) { return PeerMessage{msg::FocusEnter{x, y}}; }
inline PumpMessage button(MouseButtonKind b, bool pressed) { return PeerMessage{msg::MouseButton{b, pressed}}; }
inline PumpMessage warp(double x, double y) { return pump::WarpCursor{x, y}; }
inline PumpMessage swallow(bool on) { return pump::SetSwallow{on}; }
inline PumpMessage note(std::string text) { return pump::Note{std::move(text)}; }

// Bindings used by the tests: Ctrl+Alt+→ switch, Ctrl+Alt+L lock,
// Ctrl+Alt+1/2/3 go to mac, pc and tp.
inline std::vector<HotkeyBinding> test_bindings() {
  return {
      {hotkey::Switch{}, 39, 6},         {hotkey::Lock{}, 76, 6},           {hotkey::Goto{"mac"}, 49, 6},
      {hotkey::Goto{"pc"}, 50, 6},       {hotkey::Goto{"tp"}, 51, 6},
  };
}

class CrossingSession : public testing::Test {
 protected:
  void SetUp() override {
    config.dwell_ms = 0;
    config.bindings = test_bindings();
    auto built = build_engine_layout(
        {
            canvas_machine("mac", 0, 0, 1920, 1080, 0, 0, "controller"),
            canvas_machine("pc", 192, 0, 2560, 1440, 192, 108),
            canvas_machine("lo", 0, 108, 1920, 1080),
            canvas_machine("tp", 192, 108, 2560, 1440, 192, 108),
        },
        "mac");
    ASSERT_TRUE(built.has_value()) << built.error().text;
    layout = *built;
    reset();
  }

  void reset() { link = peer_link_new("mac", "pc", config, layout); }

  PumpOutput at(double x, double y, std::uint64_t now = 0) {
    return handle_captured_event(link, PointerPos{x, y}, PeerMessage{msg::MouseMove{1, 1}}, now);
  }
  // A motion of (dx, dy) the system reported at (x, y).
  PumpOutput moved(double x, double y, double dx, double dy) {
    return handle_captured_event(link, PointerPos{x, y}, PeerMessage{msg::MouseMove{dx, dy}}, 0);
  }
  PumpOutput captured(const PeerMessage& m) { return handle_captured_event(link, std::nullopt, m, 0); }
  PumpOutput press(std::uint32_t code, std::uint8_t mods = 0) { return captured(msg::Key{code, true, mods}); }
  PumpOutput release(std::uint32_t code, std::uint8_t mods = 0) { return captured(msg::Key{code, false, mods}); }

  // Crosses the local right edge at its middle; the peer's pointer enters at (0, 719.5).
  void enter_peer_by_edge() {
    ASSERT_EQ(at(1919, 539.5), (PumpOutput{swallow(true), focus(0, 719.5), warp(960, 540)}));
    ASSERT_TRUE(link.remote);
  }

  InputConfig config;
  EngineLayout layout;
  PeerLink link;
};

}  // namespace bw::test
