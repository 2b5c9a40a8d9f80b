// The local machine's size follows the main display, as the program installs
// it at start (without it every beacon and pairing said 0 x 0).
#include "platform/display_size.h"

#include <gtest/gtest.h>

#include "foundation/local_machine.h"
#include "support/simdesk_driver.h"

namespace bw {
namespace {

TEST(DisplaySize, LocalMachineFollowsTheMainDisplay) {
  auto& desk = test::SimDesk::get();
  set_display_size_provider({});
  ASSERT_TRUE(desk.run("screen size 2560 1600"));
  EXPECT_EQ(local_machine_info().width, 0u);

  use_main_display_size();
  LocalMachineInfo info = local_machine_info();
  EXPECT_EQ(info.width, 2560u);
  EXPECT_EQ(info.height, 1600u);

  // Read at every call: a changed display shows at once.
  ASSERT_TRUE(desk.run("screen size 1440 900"));
  info = local_machine_info();
  EXPECT_EQ(info.width, 1440u);
  EXPECT_EQ(info.height, 900u);
  set_display_size_provider({});
}

}  // namespace
}  // namespace bw
