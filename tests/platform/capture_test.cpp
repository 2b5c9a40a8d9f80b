// Capture through the simulated desktop: events fed as local input run through
// the installed tap's callback on its capture thread; each `feed` returns once
// every tap has answered, so the channel can be read right after it.
#include "platform/capture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>

#include "platform/os_tables.h"
#include "support/simdesk_driver.h"

namespace bw {
namespace {

using namespace std::chrono_literals;

struct Capture {
  Sender<CapturedEvent> tx;
  Receiver<CapturedEvent> rx;
  TapHandle tap;
};

Capture start() {
  auto [tx, rx] = make_channel<CapturedEvent>();
  auto tap = start_capture(tx);
  EXPECT_TRUE(tap) << tap.error().text;
  tx.reset();  // the tap holds the only sender, as in the controller pump
  return Capture{{}, std::move(rx), tap ? std::move(*tap) : TapHandle{}};
}

using Loc = std::optional<std::pair<double, double>>;

std::optional<CapturedEvent> ev(Loc at, PeerMessage m) { return CapturedEvent{at, std::move(m)}; }

std::optional<CapturedEvent> next(Receiver<CapturedEvent>& rx) {
  auto item = rx.try_recv();
  if (!item) return std::nullopt;
  return std::move(*item);
}

// Waits (bounded) for the desktop's counted objects to drop to `want`.
bool live_objects_reach(test::SimDesk& desk, long want) {
  for (int i = 0; i < 200; ++i) {
    if (desk.object_stat("live") == want) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST(Capture, EventsToMessages) {
  auto& desk = test::SimDesk::get();
  auto cap = start();
  using K = MouseButtonKind;
  const std::pair<const char*, std::optional<CapturedEvent>> cases[] = {
      {"feed ldown x=10 y=20", ev(std::pair{10.0, 20.0}, msg::MouseButton{K::Left, true})},
      {"feed lup x=10 y=20", ev(std::pair{10.0, 20.0}, msg::MouseButton{K::Left, false})},
      {"feed rdown x=1 y=2", ev(std::pair{1.0, 2.0}, msg::MouseButton{K::Right, true})},
      {"feed rup x=1 y=2", ev(std::pair{1.0, 2.0}, msg::MouseButton{K::Right, false})},
      {"feed odown button=2 x=5 y=6", ev(std::pair{5.0, 6.0}, msg::MouseButton{K::Middle, true})},
      {"feed oup button=3 x=5 y=6", ev(std::pair{5.0, 6.0}, msg::MouseButton{K::Back, false})},
      {"feed odown button=4 x=5 y=6", ev(std::pair{5.0, 6.0}, msg::MouseButton{K::Forward, true})},
      {"feed odown button=5 x=5 y=6", std::nullopt},
      {"feed oup button=1 x=5 y=6", std::nullopt},
      {"feed move x=100 y=50 dx=3 dy=-4", ev(std::pair{100.0, 50.0}, msg::MouseMove{3, -4})},
      {"feed ldrag x=101 y=50 dx=1.5 dy=0", ev(std::pair{101.0, 50.0}, msg::MouseMove{1.5, 0})},
      {"feed rdrag x=101 y=52 dx=0 dy=2", ev(std::pair{101.0, 52.0}, msg::MouseMove{0, 2})},
      {"feed move x=101 y=52 dx=0 dy=0", std::nullopt},
      {"feed scroll x=7 y=8 wheel1=-3 wheel2=1.5", ev(std::pair{7.0, 8.0}, msg::MouseWheel{1.5, -3})},
      {"feed keydown key=0 flags=0x20000", ev(std::nullopt, msg::Key{65, true, MOD_SHIFT})},
      {"feed keyup key=36 flags=0x1e0000", ev(std::nullopt, msg::Key{13, false, 15})},
      {"feed keydown key=76", ev(std::nullopt, msg::Key{13, true, 0})},
      // Caps lock and other flags are not modifiers of the protocol.
      {"feed keydown key=1 flags=0x10100", ev(std::nullopt, msg::Key{83, true, 0})},
      {"feed keydown key=10", std::nullopt},
      // Key repeat: each key-down is a press.
      {"feed keydown key=1", ev(std::nullopt, msg::Key{83, true, 0})},
  };
  for (const auto& [command, want] : cases) {
    EXPECT_EQ(desk(command), "passed") << command;
    EXPECT_EQ(next(cap.rx), want) << command;
  }
  EXPECT_EQ(cap.rx.try_recv().error(), RecvError::Empty);
}

TEST(Capture, FlagsChangedReportsEachModifier) {
  auto& desk = test::SimDesk::get();
  auto cap = start();
  struct Case {
    const char* command;
    std::optional<msg::Key> want;
  };
  const Case cases[] = {
      {"feed flags key=56 flags=0x20000", msg::Key{16, true, MOD_SHIFT}},
      {"feed flags key=56 flags=0x0", msg::Key{16, false, 0}},
      {"feed flags key=59 flags=0x40000", msg::Key{17, true, MOD_CONTROL}},
      {"feed flags key=62 flags=0x0", msg::Key{17, false, 0}},
      {"feed flags key=58 flags=0x80000", msg::Key{18, true, MOD_ALT}},
      {"feed flags key=61 flags=0x0", msg::Key{18, false, 0}},
      {"feed flags key=55 flags=0x100000", msg::Key{91, true, MOD_COMMAND}},
      {"feed flags key=54 flags=0x100000", msg::Key{91, true, MOD_COMMAND}},
      {"feed flags key=54 flags=0x0", msg::Key{91, false, 0}},
      // Left shift held, right shift pressed and released: the flags still say shift.
      {"feed flags key=56 flags=0x20000", msg::Key{16, true, MOD_SHIFT}},
      {"feed flags key=60 flags=0x20000", msg::Key{16, true, MOD_SHIFT}},
      {"feed flags key=60 flags=0x20000", msg::Key{16, true, MOD_SHIFT}},
      // Caps lock and fn produce nothing.
      {"feed flags key=57 flags=0x10000", std::nullopt},
      {"feed flags key=63 flags=0x800000", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(desk(c.command), "passed") << c.command;
    auto got = next(cap.rx);
    if (!c.want) {
      EXPECT_EQ(got, std::nullopt) << c.command;
    } else {
      EXPECT_EQ(got, ev(std::nullopt, *c.want)) << c.command;
    }
  }
}

TEST(Capture, SwallowsOnlyEventsThatBecomeMessages) {
  auto& desk = test::SimDesk::get();
  auto cap = start();
  TAP_SWALLOW.store(true);
  desk("journal clear");
  EXPECT_EQ(desk("feed keydown key=0"), "swallowed");
  EXPECT_EQ(desk("feed move x=3 y=3 dx=1 dy=1"), "swallowed");
  EXPECT_EQ(desk("feed flags key=57 flags=0x10000"), "passed");  // caps lock
  EXPECT_EQ(desk("feed move x=3 y=3 dx=0 dy=0"), "passed");
  EXPECT_EQ(desk("feed keydown key=10"), "passed");
  EXPECT_EQ(desk("feed odown button=5"), "passed");
  // Swallowed events still reach the pump.
  EXPECT_EQ(next(cap.rx), ev(std::nullopt, msg::Key{65, true, 0}));
  EXPECT_EQ(next(cap.rx), ev(std::pair{3.0, 3.0}, msg::MouseMove{1, 1}));
  EXPECT_EQ(next(cap.rx), std::nullopt);
  const auto journal = desk.journal_take();
  ASSERT_EQ(journal.size(), 6u);
  EXPECT_EQ(journal[0], "swallowed type=10 key=0 flags=0x0");
  EXPECT_EQ(journal[2], "input type=12 key=57 flags=0x10000");
  TAP_SWALLOW.store(false);
  EXPECT_EQ(desk("feed keydown key=0"), "passed");
}

TEST(Capture, StartClearsASwallowLeftOver) {
  auto& desk = test::SimDesk::get();
  TAP_SWALLOW.store(true);
  auto cap = start();
  EXPECT_FALSE(TAP_SWALLOW.load());
  EXPECT_EQ(desk("feed keydown key=0"), "passed");
  EXPECT_EQ(next(cap.rx), ev(std::nullopt, msg::Key{65, true, 0}));
}

TEST(Capture, RefusedTapReportsPermissionHint) {
  auto& desk = test::SimDesk::get();
  desk("perm listen off");
  auto [tx, rx] = make_channel<CapturedEvent>();
  auto tap = start_capture(std::move(tx));
  ASSERT_FALSE(tap);
  EXPECT_EQ(tap.error().kind, ErrorKind::Other);
  EXPECT_EQ(tap.error().text, "capture start failed: CGEventTapCreate failed (check Input Monitoring permission)");
  EXPECT_EQ(desk("tap"), "");
  // A system that grants the tap anyway (input monitoring reads as missing).
  desk("tap create ok");
  auto [tx2, rx2] = make_channel<CapturedEvent>();
  EXPECT_TRUE(start_capture(std::move(tx2)));
}

TEST(Capture, InstallThatAnswersTooLateIsRemoved) {
  auto& desk = test::SimDesk::get();
  desk("tap create-delay-ms 1000");
  auto [tx, rx] = make_channel<CapturedEvent>();
  auto tap = start_capture(std::move(tx), CaptureOptions{50ms});
  ASSERT_FALSE(tap);
  EXPECT_EQ(tap.error().kind, ErrorKind::TimedOut);
  EXPECT_EQ(tap.error().text, "capture install produced no result in 10s: timed out waiting on channel");
  // The thread finds nobody waiting, disables and releases its tap, and ends;
  // its sender goes with it.
  EXPECT_TRUE(rx.recv_timeout(5s).error() == RecvError::Closed);
  EXPECT_TRUE(live_objects_reach(desk, 0));
  EXPECT_EQ(desk("tap"), "");
  EXPECT_TRUE(desk.clean()) << desk("objects");
}

TEST(Capture, SelfCheck) {
  auto& desk = test::SimDesk::get();
  auto cap = start();
  EXPECT_TRUE(tap_self_check(cap.tap));
  EXPECT_GE(TAP_PROBE_COUNT.load(), 1u);
  // The probe posted at the session tap location.
  EXPECT_EQ(desk.journal_take(), std::vector<std::string>{"post loc=1 type=0"});

  // No null event can be made.
  desk("events fail null");
  EXPECT_FALSE(tap_self_check(cap.tap, SelfCheckOptions{100ms, 5ms}));
  desk("events fail none");

  // Disabled by the system: false at once, whatever the deadline.
  desk("tap disable-all");
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(tap_self_check(cap.tap, SelfCheckOptions{60s, 25ms}));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
  // Enabled once more, as the pump does after a failed check.
  event_api().CGEventTapEnable(cap.tap.port(), true);
  EXPECT_TRUE(tap_self_check(cap.tap));
}

TEST(Capture, SelfCheckFailsWhenTheTapDeliversNothing) {
  auto& desk = test::SimDesk::get();
  auto cap = start();
  ASSERT_TRUE(tap_self_check(cap.tap));
  // The run loop stops serving; the tap stays enabled but sees nothing.
  desk("tap stop-runloops");
  ASSERT_TRUE(live_objects_reach(desk, 1));  // only the port the handle holds
  EXPECT_FALSE(tap_self_check(cap.tap, SelfCheckOptions{100ms, 10ms}));
}

TEST(Capture, DroppingTheHandleClosesTheChannelAndPassesEvents) {
  auto& desk = test::SimDesk::get();
  auto cap = start();
  EXPECT_EQ(desk("tap"), "tap serial=1 enabled=1 looped=1 mask=0x6401cff");
  TAP_SWALLOW.store(true);
  drop_tap_handle(cap.tap);
  // Disabled and off its run loop (or gone with it).
  EXPECT_EQ(desk("tap").find("enabled=1"), std::string::npos) << desk("tap");
  EXPECT_EQ(desk("tap").find("looped=1"), std::string::npos) << desk("tap");
  EXPECT_EQ(cap.rx.try_recv().error(), RecvError::Closed);
  EXPECT_EQ(desk("feed keydown key=0"), "passed");
  TAP_SWALLOW.store(false);
  EXPECT_TRUE(desk.clean()) << desk("objects");
}

// A callback the system had already dispatched when the handle went away still
// runs with the context: it must find it alive, send nothing and swallow nothing.
TEST(Capture, CallbackAfterDropFindsItsContext) {
  auto& desk = test::SimDesk::get();
  auto cap = start();
  desk("tap late on");
  TAP_SWALLOW.store(true);
  drop_tap_handle(cap.tap);
  EXPECT_EQ(desk("feed keydown key=0"), "passed");
  EXPECT_EQ(desk("feed move x=1 y=1 dx=4 dy=4"), "passed");
  EXPECT_EQ(cap.rx.try_recv().error(), RecvError::Closed);
  TAP_SWALLOW.store(false);
}

TEST(Capture, DropWhileEventsAreArriving) {
  auto& desk = test::SimDesk::get();
  auto cap = start();
  desk("tap late on");
  std::atomic<bool> stop{false};
  std::thread feeder([&] {
    while (!stop.load()) desk("feed keydown key=0");
  });
  EXPECT_TRUE(cap.rx.recv_timeout(5s));  // events are flowing
  drop_tap_handle(cap.tap);
  // Whatever was sent before the drop is delivered; then the channel closes.
  auto got = cap.rx.recv_timeout(5s);
  while (got) got = cap.rx.recv_timeout(5s);
  EXPECT_EQ(got.error(), RecvError::Closed);
  stop.store(true);
  feeder.join();
  EXPECT_TRUE(desk.clean()) << desk("objects");
}

TEST(Capture, StoppedRunLoopReleasesEverything) {
  auto& desk = test::SimDesk::get();
  auto cap = start();
  // Port, source and mode string while the capture thread serves.
  EXPECT_EQ(desk.object_stat("live"), 3);
  desk("tap stop-runloops");
  drop_tap_handle(cap.tap);
  EXPECT_TRUE(live_objects_reach(desk, 0)) << desk("objects");
  EXPECT_TRUE(desk.clean()) << desk("objects");
}

// Threads of this process, as the system counts them.
long thread_count() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::stol(line.substr(8));
  }
  return -1;
}

// A controller that reconnects for days starts a capture per session: each
// capture thread ends with its handle, so the threads do not pile up.
TEST(Capture, EachCaptureThreadEndsWithItsHandle) {
  auto& desk = test::SimDesk::get();
  const long before = thread_count();
  ASSERT_GT(before, 0);
  for (int i = 0; i < 100; ++i) {
    auto cap = start();
    ASSERT_TRUE(cap.tap);
  }
  // Dropped at once after the install: the loop may not have been entered yet.
  for (int i = 0; i < 20; ++i) {
    auto [tx, rx] = make_channel<CapturedEvent>();
    auto tap = start_capture(std::move(tx));
    ASSERT_TRUE(tap);
  }
  bool back = false;
  for (int i = 0; i < 500 && !back; ++i) {
    back = thread_count() <= before;
    if (!back) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(back) << thread_count() << " threads, " << before << " before";
  EXPECT_TRUE(live_objects_reach(desk, 0)) << desk("objects");
  EXPECT_TRUE(desk.clean()) << desk("objects");
}

}  // namespace
}  // namespace bw
