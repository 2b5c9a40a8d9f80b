// A test that points the configuration folder into the real home. Run by
// CTest (tests/CMakeLists.txt), which passes only when the test main's guard
// fails it and names the place: the guard's own test.
#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

TEST(OwnHomeGuard, AConfigurationFolderInTheRealHomeFailsTheTest) {
  const passwd* pw = ::getpwuid(::getuid());
  ASSERT_NE(pw, nullptr);
  // Only named, never created: the guard looks at where writes would go.
  const std::string inside = std::string(pw->pw_dir) + "/.bw-guard-probe-never-created";
  ::setenv("BRINDLEWAVE_CONFIG_DIR", inside.c_str(), 1);
}
