#include <gtest/gtest.h>

#include <future>

#include "foundation/subprocess.h"
#include "shell/app_main.h"
#include "shell_fixture.h"

namespace bw::test {
namespace {

TEST(ProcessMode, OnlyTheExactFlagInPositionOneSelectsTheHelper) {
  using enum ProcessMode;
  const std::pair<std::vector<std::string>, ProcessMode> cases[] = {
      {{"bw"}, Application},
      {{}, Application},
      {{"bw", "--bw-apply-update"}, UpdateHelper},
      {{"bw", "--bw-apply-update", "apply", "--x"}, UpdateHelper},
      {{"bw", "x", "--bw-apply-update"}, Application},
      {{"bw", "--BW-APPLY-UPDATE"}, Application},
      {{"bw", "--bw-apply-update "}, Application},
      {{"--bw-apply-update"}, Application},
  };
  for (const auto& [args, mode] : cases) EXPECT_EQ(process_mode(args), mode) << args.size();
}

TEST(ProcessMode, TheProgramInHelperModeEndsWithZeroWithoutAWindow) {
  TempDir dir;
  ScopedEnv config("BRINDLEWAVE_CONFIG_DIR", dir.path().string());
  for (const std::vector<std::string>& argv :
       {std::vector<std::string>{BW_PROGRAM_PATH, "--bw-apply-update"},
        std::vector<std::string>{BW_PROGRAM_PATH, "--bw-apply-update", "apply", "--bogus"}}) {
    SpawnOptions options;
    options.argv = argv;
    auto child = Subprocess::spawn(options);
    ASSERT_TRUE(child.has_value());
    auto status = child->wait();
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, (ExitStatus{0, 0}));
  }
  // The helper ran (and refused the unknown modes), reporting only in the log.
  const std::string log = read_text_file(dir.path() / "logs" / "engine.log").value_or("");
  EXPECT_NE(log.find("update-helper: started mode= pid=0"), std::string::npos) << log;
  EXPECT_NE(log.find("update-helper: started mode=apply pid=0"), std::string::npos) << log;
}

TEST(AppContext, TwoWindowsAndASemanticVersion) {
  auto context = build_context_on_big_stack();
  ASSERT_TRUE(context.has_value());
  EXPECT_EQ(context->version, "0.2.14");
  EXPECT_EQ(context->identifier.size(), 24u);
  ASSERT_EQ(context->windows.size(), 2u);
  EXPECT_EQ(context->windows[0].label, "main");
  EXPECT_TRUE(context->windows[0].visible);
  EXPECT_EQ(context->windows[1].label, "float");
  EXPECT_FALSE(context->windows[1].visible);
  for (const char* good : {"0.2.14", "1.0.0-rc.1", "1.0.0+build.5", "10.20.30-alpha-1+x"}) {
    EXPECT_TRUE(is_semantic_version(good)) << good;
  }
  for (const char* bad : {"0.2", "01.2.3", "1.2.3-", "1.2.3+", "1.2.3-a..b", "v1.2.3", "1.2.3.4", ""}) {
    EXPECT_FALSE(is_semantic_version(bad)) << bad;
  }
}

class AppMainTest : public ShellFixture {
 protected:
  void SetUp() override { options.instance_port = free_tcp_port(); }

  // A runner on the fixture's fake shell: setup, then wait for an exit.
  ShellRunner runner() {
    return [this](AppContext context, ShellCallbacks callbacks) -> Result<int> {
      EXPECT_EQ(context.windows.size(), 2u);
      EXPECT_TRUE(callbacks.command);
      auto ready = callbacks.setup(shell);
      remember_engine();
      if (!ready) return std::unexpected(ready.error());
      set_up.set_value();
      return shell->wait_exit(60s).value_or(-1);
    };
  }

  std::promise<void> set_up;
};

TEST_F(AppMainTest, ASecondStartEndsAtOnceAndBringsTheFirstForward) {
  auto first = std::async(std::launch::async, [&] { return app_main({"bw"}, options, runner()); });
  ASSERT_EQ(set_up.get_future().wait_for(10s), std::future_status::ready);

  bool second_ran_a_shell = false;
  const int second = app_main({"bw"}, options, [&](AppContext, ShellCallbacks) -> Result<int> {
    second_ran_a_shell = true;
    return 0;
  });
  EXPECT_EQ(second, 0);
  EXPECT_FALSE(second_ran_a_shell);
  EXPECT_TRUE(shell->wait_for_run({"main:unminimize", "main:show", "main:focus"}));

  // Any local connection does the same.
  {
    auto conn = connect_with_timeout(SocketAddress::loopback_v4(options.instance_port), 2s);
    ASSERT_TRUE(conn.has_value());
  }
  EXPECT_TRUE(wait_until([&] {
    const auto j = shell->journal();
    return std::count(j.begin(), j.end(), "main:focus") == 2;
  }));

  // The application's exit code is the process's.
  shell->exit(3);
  ASSERT_EQ(first.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(first.get(), 3);
}

TEST_F(AppMainTest, AFailedSetupEndsWith101AndTheMessage) {
  options.build_tray = [](const AppHandle&) -> Status { return fail(ErrorKind::Other, "tray refused"); };
  testing::internal::CaptureStderr();
  const int code = app_main({"bw"}, options, runner());
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(code, 101);
  EXPECT_NE(err.find("error while running Brindlewave: tray refused"), std::string::npos) << err;
}

// The helper runs while the old application still owns the single-instance
// port, and the relaunched one must get it: the helper mode binds nothing.
// (An application start leaves its listener open for the process's life, so
// a bind here would keep the port taken.)
TEST_F(AppMainTest, HelperModeHandsTheWholeLineOverAndBindsNothing) {
  std::vector<std::string> seen;
  options.update_helper = [&](const std::vector<std::string>& args) {
    seen = args;
    return 1;
  };
  bool ran_a_shell = false;
  const std::vector<std::string> line{"bw", "--bw-apply-update", "bundle", "--pid", "7"};
  const int code = app_main(line, options, [&](AppContext, ShellCallbacks) -> Result<int> {
    ran_a_shell = true;
    return 5;
  });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(seen, line);
  EXPECT_FALSE(ran_a_shell);
  EXPECT_TRUE(listen_tcp(SocketAddress::loopback_v4(options.instance_port)).has_value());
}

TEST_F(AppMainTest, ATakenPortIsQuietAndGetsItsOneConnection) {
  auto taken = listen_tcp(SocketAddress::loopback_v4(0));
  ASSERT_TRUE(taken.has_value());
  const std::uint16_t port = taken->local_address()->port();
  EXPECT_FALSE(guard_single_instance(port).has_value());
  EXPECT_EQ(log_count("single instance: cannot listen"), 0u);
  // The listener counts the one connection the refused start made.
  EXPECT_TRUE(accept_connection(*taken).has_value());
}

}  // namespace
}  // namespace bw::test

namespace bw::test {
namespace {

// The program itself on its fixed ports, inside a network namespace of its
// own (so nothing else on this machine shares the ports): a second start
// ends with status 0 and leaves the first running.
TEST(Program, ASecondStartEndsWithZeroAndTheFirstKeepsRunning) {
  TempDir dir;
  const std::string script = R"(
ip link set lo up || exit 90
export BRINDLEWAVE_CONFIG_DIR="$1/config" HOME="$1/home"
# The program opens windows: a display of its own, no session bus.
Xvfb -displayfd 3 -nolisten tcp 3>"$1/display" >/dev/null 2>&1 & xvfb=$!
n=0
until [ -s "$1/display" ]; do
  n=$((n+1)); [ $n -gt 400 ] && { echo "no display"; exit 92; }
  sleep 0.05
done
read -r d < "$1/display"
export DISPLAY=":$d" NO_AT_BRIDGE=1 DBUS_SESSION_BUS_ADDRESS="unix:path=$1/no-bus"
"$2" & first=$!
n=0
until ss -ltn | grep -q '127.0.0.1:24802 ' && ss -ltn | grep -q ':24801 '; do
  n=$((n+1)); [ $n -gt 400 ] && { echo "first never listened"; kill $first; exit 91; }
  sleep 0.05
done
timeout 10 "$2"; echo "second=$?"
if kill -0 $first 2>/dev/null; then echo "first=running"; fi
ss -ltn | grep -q ':24801 ' && echo "engine=listening"
kill $first; wait $first
kill $xvfb; wait $xvfb
)";
  SpawnOptions options;
  options.argv = {"unshare", "-rn", "sh", "-c", script, "sh", dir.path().string(), BW_PROGRAM_PATH};
  options.stdout_mode = StdioMode::Pipe;
  auto child = Subprocess::spawn(options);
  ASSERT_TRUE(child.has_value()) << child.error().text;
  auto out = child->read_to_end(OutputStream::Stdout);
  auto status = child->wait();
  ASSERT_TRUE(out.has_value() && status.has_value());
  if (status->code == 90 || (status->code != 0 && out->empty())) {
    GTEST_SKIP() << "network namespaces are not available here";
  }
  EXPECT_EQ(*out, "second=0\nfirst=running\nengine=listening\n");
  const std::string log = read_text_file(dir.path() / "config" / "logs" / "engine.log").value_or("");
  EXPECT_NE(log.find("engine start requested: role=controller port=24801"), std::string::npos) << log;
}

}  // namespace
}  // namespace bw::test
