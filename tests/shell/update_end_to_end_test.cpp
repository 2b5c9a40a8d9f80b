// The whole update on one machine, the way the program does it: a fake
// installed bundle whose executable is the real program, a newer version on
// the stand-in release host, `install_update` through the dispatcher with the
// program's install worker, and the hand-over to the real program's
// update-helper mode running as its own process (from its copy in the updates
// folder). The old application is a stand-in process that ends when the
// application is asked to exit; the relaunch program `open` is a recording
// script first on the search path.
#include <gtest/gtest.h>

#include <fstream>

#include "foundation/subprocess.h"
#include "shell/program_options.h"
#include "shell_fixture.h"
#include "support/fake_release_host.h"
#include "support/macho_fixture.h"
#include "support/zip_writer.h"

namespace bw::test {
namespace {

namespace fs = std::filesystem;

// In one read: the files compared here include the program itself, over
// 100 MB in a sanitized build, which a character-by-character read takes
// many seconds over.
std::string file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return {};
  std::string bytes(static_cast<std::size_t>(in.tellg()), '\0');
  in.seekg(0);
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  return bytes;
}

void write_bytes(const fs::path& path, const std::string& bytes, fs::perms mode = fs::perms(0644)) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  fs::permissions(path, mode, fs::perm_options::replace);
}

std::string package_with(const std::string& executable) {
  return make_zip({{"Brindlewave.app/", "", ZipEntry::Kind::Directory},
                   {"Brindlewave.app/Contents/", "", ZipEntry::Kind::Directory},
                   {"Brindlewave.app/Contents/MacOS/", "", ZipEntry::Kind::Directory},
                   {"Brindlewave.app/Contents/MacOS/brindlewave", executable},
                   {"Brindlewave.app/Contents/Resources/", "", ZipEntry::Kind::Directory},
                   {"Brindlewave.app/Contents/Resources/version.txt", "0.3.0", ZipEntry::Kind::File, 0644}});
}

class UpdateEndToEnd : public ShellFixture {
 protected:
  void SetUp() override {
    // The installed bundle: the real program, copied in.
    fs::create_directories(executable().parent_path());
    fs::copy_file(BW_PROGRAM_PATH, executable());
    write_bytes(app / "Contents" / "Resources" / "version.txt", "0.2.14");
    write_bytes(bin / "open", "#!/bin/sh\necho \"$*\" >> '" + open_log.string() + "'\n", fs::perms(0755));

    SpawnOptions sleeper;
    sleeper.argv = {"sleep", "120"};
    auto spawned = Subprocess::spawn(sleeper);
    ASSERT_TRUE(spawned.has_value());
    old_app.emplace(std::move(*spawned));

    options.updater.config_dir = config;
    options.updater.manifest_locations = {host.manifest_url()};
    options.updater.executable_path = [exe = executable()] { return Result<fs::path>(exe); };
    options.updater.handover_pid = old_app->pid();
    options.install_update_worker = program_shell_options().install_update_worker;
    shell->manage(std::make_shared<AppState>(Settings{}, options));
  }
  void TearDown() override {
    if (old_app) {
      (void)old_app->kill(SIGKILL);
      (void)old_app->wait();
    }
    ShellFixture::TearDown();
  }

  fs::path executable() const { return app / "Contents" / "MacOS" / "brindlewave"; }

  // Starts the install as a page does; when the application is asked to end,
  // the old process ends; then waits for the helper's last log line.
  std::string install_and_wait_for_the_helper() {
    EXPECT_EQ(shell->reply("install_update"), CommandReply::nothing());
    EXPECT_EQ(shell->wait_exit(60s), std::optional<int>(0));
    (void)old_app->kill(SIGKILL);
    (void)old_app->wait();
    old_app.reset();
    EXPECT_TRUE(wait_until([&] { return log_text().find("update-helper: done code=") != std::string::npos; }, 60s))
        << log_text();
    return log_text();
  }

  std::vector<std::string> phases() {
    std::vector<std::string> out;
    for (const std::string& entry : shell->journal()) {
      const std::string prefix = "emit:update-state:";
      if (!entry.starts_with(prefix)) continue;
      auto sent = json_parse(std::string_view(entry).substr(prefix.size()));
      if (!sent || !sent->is_string()) {
        out.push_back("not a text payload");
        continue;
      }
      auto inner = json_parse(*sent->if_string());
      out.push_back(inner ? json_read_string_or(*inner, "phase", "?") : "not JSON");
    }
    return out;
  }

  std::vector<std::string> open_calls() {
    std::vector<std::string> lines;
    std::ifstream in(open_log);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  fs::path config = dir.path() / "config";
  fs::path bin = dir.path() / "bin";
  fs::path app = dir.path() / "Applications" / "Brindlewave.app";
  fs::path open_log = dir.path() / "open.log";
  ScopedEnv path_env{"PATH", bin.string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin")};
  FakeReleaseHost host;
  std::optional<Subprocess> old_app;
};

TEST_F(UpdateEndToEnd, NewVersionIsSwappedInAndRelaunchedOnce) {
  const std::string executable_bytes = make_macho().bytes;
  const std::string package = package_with(executable_bytes);
  host.publish("0.3.0", package, "Brindlewave-0.3.0.zip");
  const std::string log = install_and_wait_for_the_helper();

  EXPECT_EQ(phases(), (std::vector<std::string>{"downloading", "verifying", "installing"}));
  const auto journal = shell->journal();
  auto last_progress = std::find_if(journal.rbegin(), journal.rend(),
                                    [](const std::string& e) { return e.starts_with("emit:update-progress:"); });
  ASSERT_NE(last_progress, journal.rend());
  auto sent = json_parse(std::string_view(*last_progress).substr(std::string("emit:update-progress:").size()));
  ASSERT_TRUE(sent && sent->is_string()) << *last_progress;
  auto progress = json_parse(*sent->if_string());
  ASSERT_TRUE(progress.has_value());
  EXPECT_EQ(json_to_text(*progress), json_to_text(*json_parse("{\"downloaded\": " + std::to_string(package.size()) +
                                                              ", \"total\": " + std::to_string(package.size()) + "}")));

  // The helper was the real program, run from its copy in the updates folder.
  const fs::path helper = config / "updates" / ("bw-helper-" + std::to_string(options.updater.handover_pid));
  EXPECT_EQ(file_bytes(helper), file_bytes(BW_PROGRAM_PATH));
  EXPECT_NE(log.find("update-helper: started mode=bundle pid=" + std::to_string(options.updater.handover_pid)),
            std::string::npos) << log;
  EXPECT_NE(log.find("update-helper(bundle): signature ok: 4 pages verified"), std::string::npos) << log;
  EXPECT_NE(log.find("update-helper: done code=0"), std::string::npos) << log;

  EXPECT_EQ(file_bytes(executable()), executable_bytes);
  EXPECT_EQ(file_bytes(app / "Contents" / "Resources" / "version.txt"), "0.3.0");
  EXPECT_FALSE(fs::exists(app.parent_path() / "Brindlewave.app.bwbak"));
  EXPECT_FALSE(fs::exists(config / "updates" / "Brindlewave-0.3.0.zip"));
  EXPECT_EQ(open_calls(), std::vector<std::string>{app.string()});
}

// A package that passes the download checks but is broken inside leaves the
// installed bundle as it was, and the old version is started again.
TEST_F(UpdateEndToEnd, CorruptedPackageLeavesTheOldBundle) {
  struct Case {
    const char* what;
    std::string package;
    std::string log_text;
  };
  std::string bad_pages = make_macho().bytes;
  bad_pages[200] ^= 1;
  const std::vector<Case> cases = {
      {"a page that does not match its signature", package_with(bad_pages),
       "update-helper: 新版应用的签名校验没通过（1/4 页内容与签名对不上）"},
      {"an archive cut short", package_with(make_macho().bytes).substr(0, 900), "update-helper: 解压新版安装包失败"},
  };
  const std::string installed = file_bytes(executable());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (&c != &cases.front()) {
      // A fresh application for the next round: a new old process, the log
      // and the relaunch record emptied.
      SpawnOptions sleeper;
      sleeper.argv = {"sleep", "120"};
      auto spawned = Subprocess::spawn(sleeper);
      ASSERT_TRUE(spawned.has_value());
      old_app.emplace(std::move(*spawned));
      ShellOptions next = options;
      next.updater.handover_pid = old_app->pid();
      shell = FakeShell::make();
      shell->manage(std::make_shared<AppState>(Settings{}, next));
      fs::remove(open_log);
      fs::remove(engine_log_path());
    }
    host.publish("0.3.0", c.package, "Brindlewave-0.3.0.zip");
    const std::string log = install_and_wait_for_the_helper();

    EXPECT_EQ(phases(), (std::vector<std::string>{"downloading", "verifying", "installing"}));
    EXPECT_NE(log.find(c.log_text), std::string::npos) << log;
    EXPECT_NE(log.find("update-helper: done code=1"), std::string::npos) << log;
    EXPECT_EQ(file_bytes(executable()), installed);
    EXPECT_EQ(file_bytes(app / "Contents" / "Resources" / "version.txt"), "0.2.14");
    EXPECT_FALSE(fs::exists(app.parent_path() / "Brindlewave.app.bwbak"));
    EXPECT_EQ(open_calls(), std::vector<std::string>{app.string()});
  }
}

}  // namespace
}  // namespace bw::test
