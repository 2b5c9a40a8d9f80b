// Owner-only folders whatever way their path is written.
#include "foundation/file_io.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/temp_dir.h"

namespace bw {
namespace {

// Returns only the permission bits, or 0 when stat fails, so a missing folder fails the 0700
// check.
unsigned file_mode(const std::filesystem::path& p) {
  struct stat st{};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

TEST(CreatePrivateDirAll, OwnerOnlyAlsoWithTrailingSeparators) {
  test::TempDir tmp;
  // With umask 022 a folder created with default permissions would get 0755, so 0700 shows that
  // create_private_dir_all sets owner-only permissions itself.
  const mode_t old_mask = ::umask(022);
  for (const std::string suffix : {"", "/", "//"}) {
    const std::filesystem::path folder = tmp.path() / ("conf" + std::to_string(suffix.size()));
    ASSERT_TRUE(create_private_dir_all(folder.string() + suffix).has_value()) << suffix;
    EXPECT_EQ(file_mode(folder), 0700u) << "'" << suffix << "'";
  }
  ::umask(old_mask);
}

}  // namespace
}  // namespace bw
