// The exported display UUID function, with the simulated system's own
// function present (it makes "SIMD" + display id UUIDs) and absent (the
// loader pointed away from it, so the fallback from the display's numbers
// is used).
#include "platform/display_uuid.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <thread>

#include "platform/os_tables.h"
#include "support/simdesk_driver.h"

namespace bw {
namespace {

using Bytes = std::array<std::uint8_t, 16>;

TEST(DisplayUuid, ExportedUnderItsName) {
  EXPECT_EQ(::dlsym(RTLD_DEFAULT, "CGDisplayCreateUUIDFromDisplayID"),
            reinterpret_cast<void*>(&CGDisplayCreateUUIDFromDisplayID));
  // The lookup finds the system's function, never ours.
  auto system = resolve_display_uuid_fn();
  ASSERT_NE(system, nullptr);
  EXPECT_NE(reinterpret_cast<void*>(system), reinterpret_cast<void*>(&CGDisplayCreateUUIDFromDisplayID));
}

TEST(DisplayUuid, SystemFunctionResultIsKeptPerDisplay) {
  auto& desk = test::SimDesk::get();
  CFUUIDRef one = CGDisplayCreateUUIDFromDisplayID(1);
  ASSERT_NE(one, nullptr);
  EXPECT_EQ(desk.uuid_bytes(one), (Bytes{'S', 'I', 'M', 'D', 0, 0, 0, 1}));
  EXPECT_EQ(CGDisplayCreateUUIDFromDisplayID(1), one);
  CFUUIDRef two = CGDisplayCreateUUIDFromDisplayID(0x01020304);
  EXPECT_NE(two, one);
  EXPECT_EQ(desk.uuid_bytes(two), (Bytes{'S', 'I', 'M', 'D', 1, 2, 3, 4}));
  EXPECT_EQ(desk("screen uuid-calls"), "2");
  EXPECT_EQ(desk.object_stat("live"), 2);  // kept for the life of the process
}

TEST(DisplayUuid, FailureIsNotCached) {
  auto& desk = test::SimDesk::get();
  desk("screen uuid-fail on");
  EXPECT_EQ(CGDisplayCreateUUIDFromDisplayID(3), nullptr);
  desk("screen uuid-fail off");
  CFUUIDRef made = CGDisplayCreateUUIDFromDisplayID(3);
  EXPECT_NE(made, nullptr);
  EXPECT_EQ(CGDisplayCreateUUIDFromDisplayID(3), made);
  EXPECT_EQ(desk("screen uuid-calls"), "2");
}

TEST(DisplayUuid, TwoThreadsMissingTogetherGetOneObject) {
  auto& desk = test::SimDesk::get();
  // Both callers are held inside the system function until both are there,
  // so both have missed the cache and both make a UUID.
  desk("screen uuid-barrier 2");
  CFUUIDRef got[2] = {nullptr, nullptr};
  std::thread a([&] { got[0] = CGDisplayCreateUUIDFromDisplayID(7); });
  std::thread b([&] { got[1] = CGDisplayCreateUUIDFromDisplayID(7); });
  a.join();
  b.join();
  EXPECT_EQ(desk("screen uuid-calls"), "2");
  ASSERT_NE(got[0], nullptr);
  EXPECT_EQ(got[0], got[1]);
  EXPECT_EQ(CGDisplayCreateUUIDFromDisplayID(7), got[0]);
  // The loser's object was released.
  EXPECT_EQ(desk.object_stat("live"), 1);
  EXPECT_TRUE(desk.clean()) << desk("objects");
}

TEST(DisplayUuid, FallbackWithoutTheSystemFunction) {
  PlatformLibraries libs = default_platform_libraries();
  libs.display_uuid = {"/nonexistent/ColorSync", "/nonexistent/ApplicationServices"};
  ASSERT_TRUE(set_platform_libraries(libs));
  auto& desk = test::SimDesk::get();
  EXPECT_EQ(resolve_display_uuid_fn(), nullptr);

  desk("screen id 1\nscreen numbers 1552 41040 0");
  CFUUIDRef uuid = CGDisplayCreateUUIDFromDisplayID(1);
  ASSERT_NE(uuid, nullptr);
  EXPECT_EQ(desk.uuid_bytes(uuid), (Bytes{0, 0, 0, 1, 0, 0, 0x06, 0x10, 0, 0, 0xA0, 0x50, 0, 0, 0, 0}));
  EXPECT_EQ(CGDisplayCreateUUIDFromDisplayID(1), uuid);
  EXPECT_EQ(desk("screen uuid-calls"), "0");

  desk("screen id 0x2a\nscreen numbers 0x12345678 0x9abcdef0 7");
  CFUUIDRef other = CGDisplayCreateUUIDFromDisplayID(0x2a);
  EXPECT_NE(other, uuid);
  EXPECT_EQ(desk.uuid_bytes(other),
            (Bytes{0, 0, 0, 0x2a, 0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0xde, 0xf0, 0, 0, 0, 7}));
}

}  // namespace
}  // namespace bw
