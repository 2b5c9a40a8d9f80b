// The function tables: loading against the simulated desktop, and the
// fallbacks when libraries or functions are missing (fixture libraries). Each
// case runs in its own process, so each points the loader where it wants
// before the first load.
#include "platform/os_tables.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

#include "platform/capture.h"
#include "platform/injection.h"
#include "platform/pasteboard.h"
#include "support/simdesk_driver.h"

namespace bw {
namespace {

// The event table's function names in slot order. When a load resolves none of them, the
// missing-symbol list equals this vector exactly.
const std::vector<std::string> kEventNames = {
    "CGEventTapCreate",          "CGEventTapEnable",
    "CGEventTapIsEnabled",       "CGEventCreate",
    "CGEventGetFlags",           "CGEventGetLocation",
    "CGEventGetIntegerValueField", "CGEventGetDoubleValueField",
    "CGEventCreateMouseEvent",   "CGEventCreateKeyboardEvent",
    "CGEventCreateScrollWheelEvent", "CGEventSetFlags",
    "CGEventPost",               "CGWarpMouseCursorPosition",
    "CGPreflightListenEventAccess", "CGRequestListenEventAccess",
    "CGPreflightPostEventAccess", "CGRequestPostEventAccess",
    "CGPreflightScreenCaptureAccess", "CFMachPortCreateRunLoopSource",
    "CFRunLoopGetCurrent",       "CFRunLoopAddSource",
    "CFRunLoopRun",              "CFStringCreateWithCString",
    "CFRelease",                 "CFRunLoopRemoveSource",
    "CFRunLoopStop"};

// A path that cannot be opened. It starves the loader of every library and, after loading, shows
// that the library lists are frozen.
const char* kNowhere = "/nonexistent/brindlewave/libnothing.so";

// Points each of the five library lists at the same single path.
PlatformLibraries all_from(const std::string& path) {
  return PlatformLibraries{{path}, {path}, {path}, {path}, {path}};
}

// The default lists resolve to the simulated desktop. Every slot is filled, nothing is recorded as
// missing, and the warp reaches the desktop's journal.
TEST(OsTables, SimulatedDesktopFillsEverySlot) {
  EXPECT_TRUE(objc_api().available);
  EXPECT_NE(screen_api().CGMainDisplayID(), 0u);
  EXPECT_EQ(event_api().CGWarpMouseCursorPosition(CGPoint{5, 6}), 0);
  EXPECT_TRUE(missing_symbols_snapshot().empty());
  EXPECT_EQ(test::SimDesk::get().journal_take(), std::vector<std::string>{"warp x=5 y=6"});
  // Loaded: the lists can no longer be changed.
  EXPECT_FALSE(set_platform_libraries(all_from(kNowhere)));
}

// Preflight only reads the current state. Each request counts one prompt per permission and
// applies the desktop's configured answer, which is deny here until it is changed.
TEST(OsTables, PermissionsPreflightAndRequest) {
  auto& desk = test::SimDesk::get();
  EXPECT_EQ(preflight_input_permissions(), (InputPermissions{true, true}));
  desk("perm listen off\nperm post off");
  EXPECT_EQ(preflight_input_permissions(), (InputPermissions{false, false}));
  EXPECT_EQ(desk("perm"), "listen=0 post=0 screen=1 listen_requests=0 post_requests=0 listen_answer=deny post_answer=deny");

  // The user refuses: still missing, and each prompt was asked for once.
  EXPECT_EQ(request_input_permissions(), (InputPermissions{false, false}));
  // The user allows input monitoring only.
  desk("perm answer listen allow");
  // Two request calls so far, so each counter reads 2. Only input monitoring is now granted.
  EXPECT_EQ(request_input_permissions(), (InputPermissions{true, false}));
  EXPECT_EQ(desk("perm"), "listen=1 post=0 screen=1 listen_requests=2 post_requests=2 listen_answer=allow post_answer=deny");

  // Screen capture access is a separate flag, unaffected by the listen and post answers.
  desk("perm screen off");
  EXPECT_FALSE(event_api().CGPreflightScreenCaptureAccess());
}

// Eight threads race to the first load. All of them must see the same table, and each missing name
// must be recorded once rather than once per thread.
TEST(OsTables, ConcurrentFirstLoadsShareOneTable) {
  ASSERT_TRUE(set_platform_libraries(all_from(BW_FIXTURE_EMPTY)));
  std::vector<const EventApi*> seen(8);
  std::vector<std::thread> threads;
  for (auto& slot : seen) threads.emplace_back([&slot] { slot = &event_api(); });
  for (auto& t : threads) t.join();
  for (const auto* api : seen) EXPECT_EQ(api, seen[0]);
  // Loaded once: every name recorded exactly once, in slot order.
  EXPECT_EQ(missing_symbols_snapshot(), kEventNames);
}

// The fixture library opens but exports nothing, so every slot holds a stub. Callers still get
// ordinary results: denied permissions, zero flags, the origin as location, and the normal capture
// and injection errors.
TEST(OsTables, EmptyLibraryGivesNeutralStubs) {
  ASSERT_TRUE(set_platform_libraries(all_from(BW_FIXTURE_EMPTY)));
  const auto& api = event_api();
  EXPECT_EQ(missing_symbols_snapshot(), kEventNames);
  EXPECT_EQ(preflight_input_permissions(), (InputPermissions{false, false}));
  EXPECT_EQ(request_input_permissions(), (InputPermissions{false, false}));
  api.CFRunLoopRun();  // returns at once
  EXPECT_EQ(api.CGWarpMouseCursorPosition(CGPoint{1, 1}), 1000);
  EXPECT_EQ(api.CGEventGetFlags(nullptr), 0u);
  const CGPoint at = api.CGEventGetLocation(nullptr);
  EXPECT_EQ(at.x, 0.0);
  EXPECT_EQ(at.y, 0.0);

  // The failed install drops the only sender, so the receiver reports Closed rather than Empty.
  auto [tx, rx] = make_channel<CapturedEvent>();
  auto tap = start_capture(std::move(tx));
  ASSERT_FALSE(tap);
  EXPECT_EQ(tap.error().kind, ErrorKind::Other);
  EXPECT_EQ(tap.error().text, "capture start failed: CGEventTapCreate failed (check Input Monitoring permission)");
  // The context went with the failed install: nothing will ever be captured.
  EXPECT_EQ(rx.try_recv().error(), RecvError::Closed);

  // With the creation stub, injection reports EventCreateFailed, naming the keyboard class.
  Injector injector;
  EXPECT_EQ(inject_event(injector, msg::Key{65, true, 0}).error(),
            (PlatformError{PlatformError::Kind::EventCreateFailed, "keyboard"}));

  // The library opened, so the runtime's three names are what is missing.
  EXPECT_FALSE(objc_api().available);
  // The objc table loads after the event table, so its three names come last in the list.
  auto names = missing_symbols_snapshot();
  EXPECT_EQ(std::vector<std::string>(names.end() - 3, names.end()),
            (std::vector<std::string>{"objc_getClass", "sel_registerName", "objc_msgSend"}));
}

// When no library opens, the event table still records each function name. The objc table records
// just the library name, which is one extra entry, and leaves its slots returning null.
TEST(OsTables, NoLibraryAtAll) {
  ASSERT_TRUE(set_platform_libraries(all_from(kNowhere)));
  (void)event_api();
  EXPECT_EQ(missing_symbols_snapshot(), kEventNames);
  const auto& objc = objc_api();
  EXPECT_FALSE(objc.available);
  EXPECT_EQ(objc.objc_msgSend, nullptr);
  EXPECT_EQ(objc.objc_getClass("NSString"), nullptr);
  EXPECT_EQ(objc.sel_registerName("new"), nullptr);
  auto names = missing_symbols_snapshot();
  EXPECT_EQ(names.size(), kEventNames.size() + 1);
  EXPECT_EQ(names.back(), "libobjc.dylib");
  // Lookup by name finds nothing either, since no library opened.
  EXPECT_EQ(coregraphics_symbol("CGDisplayPixelsWide"), nullptr);
}

// CFRelease is absent from more than one table yet is listed once. The objc library, pointed
// nowhere, adds only its own name.
TEST(OsTables, CFReleaseMissingFromBothTablesIsListedOnce) {
  PlatformLibraries libs = all_from(BW_FIXTURE_NO_CFRELEASE);
  libs.objc = {kNowhere};
  ASSERT_TRUE(set_platform_libraries(libs));
  (void)event_api();
  (void)objc_api();
  (void)screen_api();
  EXPECT_EQ(missing_symbols_snapshot(), (std::vector<std::string>{"CFRelease", "libobjc.dylib"}));
}

// Only libobjc is swapped for a fixture that lacks objc_msgSend. Its other functions still
// resolve, but the table is marked unavailable.
TEST(OsTables, OnlyMsgSendMissing) {
  PlatformLibraries libs = default_platform_libraries();
  libs.objc = {BW_FIXTURE_NO_MSGSEND};
  ASSERT_TRUE(set_platform_libraries(libs));
  const auto& objc = objc_api();
  EXPECT_FALSE(objc.available);
  EXPECT_NE(objc.objc_getClass("NSString"), nullptr);
  EXPECT_EQ(missing_symbols_snapshot(), std::vector<std::string>{"objc_msgSend"});

  // Nobody messages through the table while it is unavailable.
  EXPECT_EQ(pasteboard_write_text("x").error().detail, "libobjc unavailable");
  // Readers return empty values and writers return "libobjc unavailable" instead of messaging
  // through the table.
  EXPECT_EQ(pasteboard_change_count(), 0);
  EXPECT_EQ(pasteboard_read_text(), std::nullopt);
  EXPECT_TRUE(pasteboard_read_file_paths().empty());
  EXPECT_EQ(pasteboard_read_png(), std::nullopt);
  EXPECT_EQ(pasteboard_write_file_urls({"/a"}).error().detail, "libobjc unavailable");
  EXPECT_EQ(pasteboard_write_png({1, 2}).error().detail, "libobjc unavailable");
  // Injecting clipboard text goes through the same write.
  Injector injector;
  EXPECT_EQ(inject_event(injector, msg::ClipboardText{"x"}).error().detail, "libobjc unavailable");
}

// Looks a function up by name on demand. A failed lookup returns null and adds nothing to the
// missing list.
TEST(OsTables, CoregraphicsSymbolRecordsNothing) {
  using PixelsFn = std::size_t (*)(CGDirectDisplayID);
  auto wide = reinterpret_cast<PixelsFn>(coregraphics_symbol("CGDisplayPixelsWide"));
  ASSERT_NE(wide, nullptr);
  auto& desk = test::SimDesk::get();
  desk("screen size 1280 800");
  EXPECT_EQ(wide(screen_api().CGMainDisplayID()), 1280u);
  EXPECT_EQ(coregraphics_symbol("CGNoSuchFunction"), nullptr);
  EXPECT_TRUE(missing_symbols_snapshot().empty());
}

// A 3x2 display with 5 bytes of padding per row: row = 3*4+5 = 17 bytes, so the data holds 34
// bytes. Pixel (2,1) starts at row+2*4, so bytes row+8 to row+11 are 1,2,3,4. Byte 12 falls just
// past the three 4-byte pixels of row 0, which makes it padding.
TEST(OsTables, ScreenTableCapturesTheDisplay) {
  auto& desk = test::SimDesk::get();
  desk("screen size 3 2\nscreen padding 5\nscreen fill 9 9 9 255\nscreen pixel 2 1 1 2 3 4");
  const auto& api = screen_api();
  CGImageRef image = api.CGDisplayCreateImage(api.CGMainDisplayID());
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(api.CGImageGetWidth(image), 3u);
  EXPECT_EQ(api.CGImageGetHeight(image), 2u);
  const std::size_t row = api.CGImageGetBytesPerRow(image);
  EXPECT_EQ(row, 3u * 4 + 5);
  CFDataRef data = api.CGDataProviderCopyData(api.CGImageGetDataProvider(image));
  ASSERT_NE(data, nullptr);
  ASSERT_EQ(api.CFDataGetLength(data), static_cast<CFIndex>(row * 2));
  const std::uint8_t* bytes = api.CFDataGetBytePtr(data);
  EXPECT_EQ(std::vector<std::uint8_t>(bytes + row + 8, bytes + row + 12), (std::vector<std::uint8_t>{1, 2, 3, 4}));
  EXPECT_EQ(bytes[0], 9);
  EXPECT_EQ(bytes[12], 0xEE);  // row padding
  // Releasing both objects leaves none live; a missed release would show in the object count.
  api.CFRelease(data);
  api.CFRelease(image);
  EXPECT_EQ(desk.object_stat("live"), 0);
  EXPECT_TRUE(desk.clean()) << desk("objects");

  // When capture fails, the image call returns null.
  desk("screen capture-fail on");
  EXPECT_EQ(api.CGDisplayCreateImage(api.CGMainDisplayID()), nullptr);
}

}  // namespace
}  // namespace bw
