// The environment the windowed shell starts WebKit with: the system's malloc
// unless whoever started us already chose an allocator.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "shell/gtk/gtk_shell.h"

namespace bw::test {
namespace {

TEST(WebAllocator, SystemMallocUnlessTheEnvironmentAlreadyChose) {
  const char* outer = std::getenv("Malloc");
  const std::optional<std::string> saved = outer ? std::optional<std::string>(outer) : std::nullopt;
  struct Case {
    std::optional<std::string> before;
    std::string after;
  };
  const Case cases[] = {
      {std::nullopt, "1"},
      {"0", "0"},  // someone debugging WebKit's own allocator keeps it
      {"1", "1"},
  };
  for (const Case& c : cases) {
    if (c.before) {
      ASSERT_EQ(::setenv("Malloc", c.before->c_str(), 1), 0);
    } else {
      ASSERT_EQ(::unsetenv("Malloc"), 0);
    }
    use_system_malloc_for_web_views();
    const char* now = std::getenv("Malloc");
    ASSERT_NE(now, nullptr) << c.before.value_or("(unset)");
    EXPECT_EQ(std::string(now), c.after) << c.before.value_or("(unset)");
  }
  if (saved) {
    (void)::setenv("Malloc", saved->c_str(), 1);
  } else {
    (void)::unsetenv("Malloc");
  }
}

}  // namespace
}  // namespace bw::test
