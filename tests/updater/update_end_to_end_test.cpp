// The whole update on one machine: a fake installed bundle whose executable
// is a program whose entry is the update-helper mode, a newer version served
// by the stand-in release host, the install started as the install command
// starts it, the helper running as its own process from its copy in the
// updates folder, and a recording relaunch program first on the search path.
#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "foundation/subprocess.h"
#include "update_fixture.h"
#include "updater/update_install.h"

namespace bw {
namespace {

using test::HelperFixture;
using test::make_macho;
using test::read_file;
using test::ScopedEnv;
using test::UpdateFixture;
using test::ZipEntry;

struct EndToEnd : UpdateFixture {
  HelperFixture bundle;  // its `open` records; its app path is the installed bundle
  ScopedEnv config_env{"BRINDLEWAVE_CONFIG_DIR", options.config_dir.string()};
  ScopedEnv path_env{"PATH", bundle.bin.string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin")};
  std::optional<Subprocess> old_app;

  EndToEnd() {
    // The installed bundle: the helper program stands in for the application.
    std::filesystem::create_directories(bundle.executable().parent_path());
    std::filesystem::copy_file(BW_UPDATE_HELPER_HOST, bundle.executable());
    test::write_file(bundle.app / "Contents" / "Resources" / "version.txt", "0.2.14");
    // The old application the helper waits for (it ends when asked to).
    SpawnOptions o;
    o.argv = {"sleep", "60"};
    old_app = *Subprocess::spawn(o);
    options.handover_pid = old_app->pid();
    options.executable_path = [exe = bundle.executable()] { return Result<std::filesystem::path>(exe); };
  }

  void publish(const std::string& executable) {
    auto entries = HelperFixture::bundle_entries(executable);
    entries.push_back({"Brindlewave.app/Contents/Resources/", "", ZipEntry::Kind::Directory});
    entries.push_back({"Brindlewave.app/Contents/Resources/version.txt", "0.3.0", ZipEntry::Kind::File, 0644});
    host.publish("0.3.0", test::make_zip(entries), "Brindlewave-0.3.0.zip");
  }

  // Runs the install as the command does; when it asks the application to
  // end, the old process ends; then waits for the helper's last log line.
  std::string install_and_wait_for_helper() {
    auto hooks = this->hooks();
    auto exit_app = hooks.exit_app;
    hooks.exit_app = [this, exit_app](int code) {
      (void)old_app->kill(SIGKILL);
      (void)old_app->wait();
      exit_app(code);
    };
    EXPECT_TRUE(start_update_install(options, hooks));
    EXPECT_EQ(recorder.wait_exit(std::chrono::seconds(60)), 0);
    for (int i = 0; i < 6000; ++i) {
      const std::string text = log();
      if (text.find("update-helper: done code=") != std::string::npos) return text;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "the helper did not finish:\n" << log();
    return log();
  }
};

TEST(UpdateEndToEnd, NewVersionIsSwappedInAndRelaunchedOnce) {
  EndToEnd t;
  const std::string executable = make_macho().bytes;
  t.publish(executable);
  const std::string log = t.install_and_wait_for_helper();

  EXPECT_EQ(t.recorder.phases(), (std::vector<std::string>{"downloading", "verifying", "installing"}));
  EXPECT_NE(log.find("update-helper: started mode=bundle pid=" + std::to_string(t.options.handover_pid)),
            std::string::npos);
  EXPECT_NE(log.find("update-helper(bundle): signature ok: 4 pages verified"), std::string::npos) << log;
  EXPECT_NE(log.find("update-helper: done code=0"), std::string::npos) << log;
  EXPECT_EQ(read_file(t.bundle.executable()), executable);
  EXPECT_EQ(read_file(t.bundle.app / "Contents" / "Resources" / "version.txt"), "0.3.0");
  EXPECT_FALSE(std::filesystem::exists(t.bundle.backup()));
  EXPECT_FALSE(std::filesystem::exists(t.package_file("0.3.0")));
  EXPECT_TRUE(std::filesystem::exists(t.options.config_dir / "updates" /
                                      ("bw-helper-" + std::to_string(t.options.handover_pid))));
  EXPECT_EQ(t.bundle.open_calls(), std::vector<std::string>{t.bundle.app.string()});
}

TEST(UpdateEndToEnd, PackageWithBrokenCodePagesLeavesTheOldBundle) {
  EndToEnd t;
  std::string executable = make_macho().bytes;
  executable[200] ^= 1;
  t.publish(executable);
  const std::string log = t.install_and_wait_for_helper();

  EXPECT_NE(log.find("update-helper: 新版应用的签名校验没通过（1/4 页内容与签名对不上）"), std::string::npos) << log;
  EXPECT_NE(log.find("update-helper: done code=1"), std::string::npos) << log;
  EXPECT_EQ(read_file(t.bundle.executable()), read_file(BW_UPDATE_HELPER_HOST));
  EXPECT_EQ(read_file(t.bundle.app / "Contents" / "Resources" / "version.txt"), "0.2.14");
  EXPECT_FALSE(std::filesystem::exists(t.bundle.backup()));
  // The old version is started again.
  EXPECT_EQ(t.bundle.open_calls(), std::vector<std::string>{t.bundle.app.string()});
}

}  // namespace
}  // namespace bw
