#include <gtest/gtest.h>

#include <future>

#include "shell/program_options.h"
#include "shell_fixture.h"
#include "support/fake_release_host.h"
#include "updater/manifest_fetch.h"

namespace bw::test {
namespace {

class UpdateCommandsTest : public ShellFixture {
 protected:
  void start(ShellOptions o) { shell->manage(std::make_shared<AppState>(Settings{}, std::move(o))); }
  FakeReleaseHost host;
};

TEST_F(UpdateCommandsTest, CheckFetchesTheManifestOnATask) {
  host.publish("0.3.0", "package bytes");
  options.updater.manifest_locations = {host.unreachable_url(), host.manifest_url()};
  start(options);
  const CommandReply reply = shell->reply("check_update");
  ASSERT_EQ(reply.kind, CommandReply::Kind::Text) << reply.text;
  auto result = json_parse(reply.text);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(json_read_string_or(*result, "state", ""), "available");
  EXPECT_EQ(json_read_string_or(*result, "latest", ""), "0.3.0");
  EXPECT_EQ(json_read_string_or(*result, "current", ""), "0.2.14");
}

TEST_F(UpdateCommandsTest, CheckWithoutAServerFailsWithTheFetchText) {
  options.updater.manifest_locations = {host.unreachable_url(), host.unreachable_url()};
  start(options);
  EXPECT_EQ(shell->reply("check_update"), CommandReply::error(std::string(UPDATE_SERVER_UNREACHABLE)));
}

TEST_F(UpdateCommandsTest, OneInstallAtATime) {
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<int> runs{0};
  options.install_update_worker = [&, released](AppHandle) {
    ++runs;
    released.wait();
  };
  start(options);
  EXPECT_EQ(shell->reply("install_update"), CommandReply::nothing());
  EXPECT_EQ(shell->reply("install_update"), CommandReply::error("an update is already being installed"));
  release.set_value();
  ASSERT_TRUE(wait_until([&] { return !state().install_running.load(); }));
  EXPECT_EQ(shell->reply("install_update"), CommandReply::nothing());
  ASSERT_TRUE(wait_until([&] { return !state().install_running.load(); }));
  EXPECT_EQ(runs.load(), 2);
}

TEST_F(UpdateCommandsTest, UpdaterReachesThePagesAndEndsTheApplication) {
  start(options);
  UpdaterHooks hooks = updater_hooks(shell);
  hooks.emit("update-state", R"({"phase":"error"})");
  hooks.exit_app(0);
  EXPECT_TRUE(shell->wait_for_run({"emit:update-state:{\n  \"phase\": \"error\"\n}", "exit:0"}));
  EXPECT_TRUE(hooks.auto_update_enabled());
  {
    std::lock_guard lock(state().settings().mutex);
    state().settings().settings.general.auto_update = false;
  }
  EXPECT_FALSE(hooks.auto_update_enabled());
}

}  // namespace
}  // namespace bw::test
