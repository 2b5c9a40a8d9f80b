// The simulated desktop's journal times: with `journal time on` every entry
// ends with the CLOCK_MONOTONIC time at which it was made, so a test can
// compare it with times taken in another process of the same machine.
#include <gtest/gtest.h>
#include <time.h>

#include <string>

#include "platform/injection.h"
#include "support/simdesk_driver.h"

namespace bw {
namespace {

long long monotonic_ns() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

TEST(SimdeskJournalTime, EntriesCarryTheirMonotonicTimeOnlyWhileSwitchedOn) {
  test::SimDesk& desk = test::SimDesk::get();
  desk.journal_take();
  Injector injector;
  ASSERT_TRUE(inject_event(injector, msg::MouseMove{1, 1}).has_value());
  EXPECT_EQ(desk.journal_take(), (std::vector<std::string>{"post loc=0 type=5 x=1 y=1 button=0 flags=0x0"}));

  EXPECT_EQ(desk("journal time on"), "");
  const long long before = monotonic_ns();
  ASSERT_TRUE(inject_event(injector, msg::MouseMove{1, 1}).has_value());
  const long long after = monotonic_ns();
  const auto lines = desk.journal_take();
  ASSERT_EQ(lines.size(), 1u);
  const std::string prefix = "post loc=0 type=5 x=2 y=2 button=0 flags=0x0 t=";
  ASSERT_TRUE(lines[0].starts_with(prefix)) << lines[0];
  const long long t = std::stoll(lines[0].substr(prefix.size()));
  EXPECT_GE(t, before);
  EXPECT_LE(t, after);

  EXPECT_EQ(desk("journal time off"), "");
  ASSERT_TRUE(inject_event(injector, msg::MouseMove{1, 1}).has_value());
  EXPECT_EQ(desk.journal_take(), (std::vector<std::string>{"post loc=0 type=5 x=3 y=3 button=0 flags=0x0"}));
  EXPECT_TRUE(desk("journal time maybe").starts_with("error: ")) << desk("journal time maybe");
}

}  // namespace
}  // namespace bw
