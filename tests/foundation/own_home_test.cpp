// Every test runs with a home and configuration folder of its own (the
// shared test main), never the account's, and never another test's.
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "foundation/paths.h"

namespace {

namespace fs = std::filesystem;

bool inside(const fs::path& path, const fs::path& folder) {
  const fs::path rel = fs::weakly_canonical(path).lexically_relative(fs::weakly_canonical(folder));
  return !rel.empty() && *rel.begin() != "..";
}

fs::path written_by_first;

void check_own_folders() {
  const passwd* pw = ::getpwuid(::getuid());
  ASSERT_NE(pw, nullptr);
  const char* home = std::getenv("HOME");
  ASSERT_NE(home, nullptr);
  EXPECT_FALSE(inside(home, pw->pw_dir)) << home;
  EXPECT_FALSE(inside(bw::config_dir(), pw->pw_dir)) << bw::config_dir();
  EXPECT_FALSE(inside(bw::receive_dir(), pw->pw_dir)) << bw::receive_dir();
  EXPECT_TRUE(fs::is_directory(bw::config_dir()));
  EXPECT_TRUE(fs::is_empty(bw::config_dir())) << "left over from another test";
  // Temporary files stay in the program's own folder (the parent of each
  // test's), not in the machine's temporary folder.
  EXPECT_TRUE(inside(fs::temp_directory_path(), fs::path(home).parent_path().parent_path()))
      << fs::temp_directory_path() << " vs " << home;
}

}  // namespace

// Two tests in one process: the second must not see what the first wrote.
TEST(OwnHome, FirstTestWritesIntoItsConfigurationFolder) {
  check_own_folders();
  written_by_first = bw::config_dir() / "settings.json";
  std::ofstream(written_by_first) << "{}";
  EXPECT_TRUE(fs::exists(written_by_first));
}

TEST(OwnHome, SecondTestStartsWithAnEmptyOneElsewhere) {
  check_own_folders();
  if (!written_by_first.empty()) {
    EXPECT_NE(written_by_first.parent_path(), bw::config_dir());
  }
}
