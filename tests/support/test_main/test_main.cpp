// The main function of every GoogleTest program. Each test gets a home and a
// configuration folder of its own (fresh folders under the temporary folder,
// named in HOME, BRINDLEWAVE_CONFIG_DIR and the XDG variables), so nothing a
// test or the code under it writes reaches the files of whoever runs the
// suite; a test that sets a variable itself still wins inside its scope.
// TMPDIR points into the program's folder as well.
//
// The guard: when a test ends with any of those places (or the folders the
// code derives from them) inside the real home, the test fails, naming it.
// The real home is the account's home directory and the HOME the program was
// started with; this program's own folders are exempt, so a temporary folder
// inside the home does not trip it.
#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "foundation/paths.h"

namespace {

namespace fs = std::filesystem;

// The variables that point the code (and GLib under the window layer) at a
// home; each is set inside the test's own folder.
struct HomeVariable {
  const char* name;
  const char* below;  // relative to the test's folder
};
constexpr HomeVariable kHomeVariables[] = {
    {"HOME", "home"},
    {"BRINDLEWAVE_CONFIG_DIR", "config"},
    {"XDG_CONFIG_HOME", "home/.config"},
    {"XDG_DATA_HOME", "home/.local/share"},
    {"XDG_STATE_HOME", "home/.local/state"},
    {"XDG_CACHE_HOME", "home/.cache"},
};

fs::path normal(const fs::path& p) {
  std::error_code ec;
  fs::path full = fs::weakly_canonical(fs::absolute(p, ec), ec);
  return ec ? p.lexically_normal() : full;
}

bool inside(const fs::path& path, const fs::path& folder) {
  if (folder.empty()) return false;
  auto [end, rest] = std::mismatch(folder.begin(), folder.end(), path.begin(), path.end());
  return end == folder.end();
}

class OwnHome : public testing::EmptyTestEventListener {
 public:
  OwnHome() {
    if (const char* home = std::getenv("HOME"); home != nullptr && *home == '/') add_real_home(home);
    if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_dir != nullptr && *pw->pw_dir == '/') {
      add_real_home(pw->pw_dir);
    }
    std::string pattern = (fs::temp_directory_path() / "bw-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      std::perror("test main: no temporary folder");
      std::exit(2);
    }
    root_ = normal(pattern);
    // Temporary files too (the account client's request files, folders the
    // tests make, whatever a child process leaves when a test kills it) stay
    // under this program's folder, which goes when the program ends.
    std::error_code ec;
    fs::create_directories(root_ / "tmp", ec);
    ::setenv("TMPDIR", (root_ / "tmp").c_str(), 1);
  }

  const fs::path& root() const { return root_; }

  void OnTestStart(const testing::TestInfo&) override {
    const fs::path dir = root_ / std::to_string(++count_);
    for (const auto& v : kHomeVariables) {
      std::error_code ec;
      fs::create_directories(dir / v.below, ec);
      ::setenv(v.name, (dir / v.below).c_str(), 1);
    }
  }

  void OnTestEnd(const testing::TestInfo&) override {
    std::vector<std::pair<std::string, fs::path>> places = {
        {"the configuration folder", bw::config_dir()},
        {"the folder for received files", bw::receive_dir()},
    };
    for (const auto& v : kHomeVariables) {
      if (const char* value = std::getenv(v.name); value != nullptr && *value != '\0') places.emplace_back(v.name, value);
    }
    for (const auto& [what, where] : places) {
      const fs::path full = normal(where);
      if (inside(full, root_)) continue;
      for (const auto& home : real_homes_) {
        if (inside(full, home)) {
          ADD_FAILURE() << "the test leaves " << what << " at " << full << ", inside the real home " << home
                        << ": tests keep to the folders the test main gives them";
        }
      }
    }
  }

 private:
  void add_real_home(const fs::path& p) {
    const fs::path n = normal(p);
    if (n != "/" && std::find(real_homes_.begin(), real_homes_.end(), n) == real_homes_.end()) real_homes_.push_back(n);
  }

  std::vector<fs::path> real_homes_;
  fs::path root_;
  unsigned count_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  auto* own_home = new OwnHome;  // the listener list owns it from here on
  const fs::path root = own_home->root();
  testing::UnitTest::GetInstance()->listeners().Append(own_home);
  const int status = RUN_ALL_TESTS();
  std::error_code ec;
  fs::remove_all(root, ec);
  return status;
}
