// Two real engines in one process: "mac" controls "pc" over loopback. Both
// engines start through the lifecycle as the shell starts them; the
// controller's session loop connects, authenticates, passes the probe and
// installs its tap, and a pointer motion fed to the simulated desktop crosses
// the shared edge and is injected by the other engine.
//
// Both engines share the one simulated desktop of the process. The journal
// still tells the sides apart: only the controlled engine's injector posts
// events at the HID location ("post loc=0"); the controller warps ("warp")
// and its self-check posts at the session location ("post loc=1 type=0").
// Injected pointer events carry no deltas, so the controller's tap, which
// sees them too, makes nothing of them. Keys and buttons are left out here
// for that reason: an injected key would reach the controller's tap as local
// input and travel back.
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

#include "controller_fixture.h"
#include "engine/engine_lifecycle.h"
#include "platform/capture.h"

namespace bw::test {
namespace {

struct Posted {
  double x = 0, y = 0;
};

// Pointer events the controlled engine injected (mouse moved at the HID location).
std::vector<Posted> injected_moves(const std::vector<std::string>& journal) {
  std::vector<Posted> out;
  for (const auto& line : journal) {
    if (!line.starts_with("post loc=0 type=5 ")) continue;
    Posted p;
    const auto x = line.find(" x="), y = line.find(" y=");
    if (x == std::string::npos || y == std::string::npos) continue;
    p.x = std::strtod(line.c_str() + x + 3, nullptr);
    p.y = std::strtod(line.c_str() + y + 3, nullptr);
    out.push_back(p);
  }
  return out;
}

std::shared_ptr<EngineShared> running(EngineHost& host) {
  std::lock_guard lock(host.engine_mutex);
  return host.engine ? host.engine->shared : nullptr;
}

TEST(EnginePair, APointerMotionCrossesIntoTheOtherEngine) {
  auto& desk = SimDesk::get();
  desk("reset");
  TempDir dir_a, dir_b;
  ScopedEnv home("HOME", (dir_a.path() / "home").string());
  ScopedEnv config_a("BRINDLEWAVE_CONFIG_DIR", dir_a.path().string());

  // The controlled computer "pc": it knows "mac" by the pair token, without an
  // address, so its own controller loop has nobody to serve.
  EngineHost b;
  b.port = 0;
  b.options = fast_options();
  {
    Settings s;
    s.install_id = "install-pc";
    s.self_id = "pc";
    Machine mac = placed("mac", "My Mac", 0, 1920, 1080, "controller");
    mac.token = kPeerToken;
    s.machines = {placed("pc", "PC", 192, 1920, 1080), mac};
    b.settings->settings = s;
  }
  {
    ScopedEnv config_b("BRINDLEWAVE_CONFIG_DIR", dir_b.path().string());
    svc_start_engine(b);
  }
  auto shared_b = running(b);
  const auto port_b = wait_engine_listening(b, kEventWait);
  ASSERT_TRUE(port_b.has_value()) << port_b.error();
  ASSERT_TRUE(wait_until([&] { return engine_status_snapshot(shared_b->status).phase == "listening"; }));

  // The controlling computer "mac", with "pc" to its right at the other
  // engine's port.
  EngineHost a;
  a.port = 0;
  a.options = fast_options();
  a.options.controller.capture_wait = 20ms;
  {
    Settings s = controller_settings("127.0.0.1:" + std::to_string(*port_b));
    s.machines[1].resolution = {1920, 1080};
    a.settings->settings = s;
    ASSERT_TRUE(write_settings(dir_a.path() / "settings.json", s));
  }
  svc_start_engine(a);
  auto shared_a = running(a);

  ASSERT_TRUE(wait_until([&] { return engine_status_snapshot(shared_a->status).phase == "connected"; }));
  const EngineStatus on_b = engine_status_snapshot(shared_b->status);
  EXPECT_EQ(on_b.phase, "connected");
  EXPECT_TRUE(on_b.controlled_by.has_value());
  const EngineStatus on_a = engine_status_snapshot(shared_a->status);
  EXPECT_EQ(on_a.peer_id, "pc");
  EXPECT_EQ(on_a.path, "lan");
  ASSERT_TRUE(wait_until(
      [] { return read_text_file(engine_log_path()).value_or("").find("[mac] controller: capture self-check ok") !=
                  std::string::npos; },
      10000ms));

  desk("journal clear");
  // Pushed against the right edge at mid height: control enters "pc" at its
  // left edge, mid height.
  desk("feed move x=1919 y=540 dx=5 dy=0");
  std::vector<std::string> journal;
  ASSERT_TRUE(wait_until([&] {
    auto more = desk.journal_take();
    journal.insert(journal.end(), more.begin(), more.end());
    return injected_moves(journal).size() == 1;
  }));
  EXPECT_TRUE(TAP_SWALLOW.load());
  // A motion on "pc": the local pointer is pinned at the centre, the delta
  // travels.
  EXPECT_EQ(desk("feed move x=970 y=545 dx=10 dy=5"), "swallowed");
  ASSERT_TRUE(wait_until([&] {
    auto more = desk.journal_take();
    journal.insert(journal.end(), more.begin(), more.end());
    return injected_moves(journal).size() == 2;
  }));
  const auto moves = injected_moves(journal);
  EXPECT_DOUBLE_EQ(moves[0].x, 0);
  EXPECT_NEAR(moves[0].y, 540, 1e-9);
  EXPECT_DOUBLE_EQ(moves[1].x, 10);
  EXPECT_NEAR(moves[1].y, 545, 1e-9);
  bool warped_to_centre = false;
  for (const auto& line : journal) warped_to_centre |= line == "warp x=960 y=540";
  EXPECT_TRUE(warped_to_centre);

  stop_engine_in_slot(a);
  stop_engine_in_slot(b);
  EXPECT_TRUE(shared_a->threads.wait_idle(kEventWait)) << shared_a->threads.count();
  EXPECT_TRUE(shared_b->threads.wait_idle(kEventWait)) << shared_b->threads.count();
  EXPECT_FALSE(TAP_SWALLOW.load()) << "the ended session gave the local input back";
}

}  // namespace
}  // namespace bw::test
