#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <future>

#include "foundation/subprocess.h"
#include "foundation/app_version.h"
#include "shell/app_main.h"
#include "shell_fixture.h"
#include "support/test_ports.h"
#include "updater/update_manifest.h"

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
  EXPECT_EQ(context->version, APP_VERSION);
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

// One version everywhere: the build's (project() in CMakeLists.txt) is what
// the window, the account service and the update check are told, and what
// the pages' browser demo mode shows.
TEST(AppContext, OneVersionEverywhere) {
  EXPECT_TRUE(is_semantic_version(APP_VERSION));
  EXPECT_EQ(RUNNING_VERSION, APP_VERSION);
  const std::string bridge = read_text_file(std::filesystem::path(BW_SOURCE_DIR) / "web" / "bridge.js").value_or("");
  EXPECT_NE(bridge.find("var DEMO_VERSION = '" + std::string(APP_VERSION) + "';"), std::string::npos)
      << "web/bridge.js shows another version in browser demo mode than the build's " << APP_VERSION;
}

// The fixture's options leave the instance port to the system (port 0): a
// running start's application options name the port it holds.
class AppMainTest : public ShellFixture {
 protected:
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
  const std::uint16_t port = state().options.instance_port;
  ASSERT_NE(port, 0);
  ShellOptions again = options;
  again.instance_port = port;

  bool second_ran_a_shell = false;
  std::vector<std::string> notices;
  testing::internal::CaptureStderr();
  const int second = app_main(
      {"bw"}, again,
      [&](AppContext, ShellCallbacks) -> Result<int> {
        second_ran_a_shell = true;
        return 0;
      },
      [&](const std::string& text) { notices.push_back(text); });
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(second, 0);
  EXPECT_FALSE(second_ran_a_shell);
  EXPECT_TRUE(notices.empty());
  EXPECT_TRUE(shell->wait_for_run({"main:unminimize", "main:show", "main:focus"}));
  EXPECT_EQ(log_count("single instance"), 0u);

  // Any local connection does the same.
  {
    auto conn = connect_with_timeout(SocketAddress::loopback_v4(port), 2s);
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

// One line from the connection, read within 5 s ("" when none came).
std::string read_answer(const Socket& socket) {
  (void)socket.set_read_timeout(5s);
  std::string got;
  std::uint8_t buffer[128];
  while (got.find('\n') == std::string::npos) {
    auto n = socket.read_some(buffer);
    if (!n || *n == 0) break;
    got.append(reinterpret_cast<const char*>(buffer), *n);
  }
  return got;
}

void send_text(const Socket& socket, const std::string& text) {
  (void)socket.write_all(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// The running instance answers every connection as Brindlewave, and brings
// its window forward unless the hello came from another user's start.
TEST_F(AppMainTest, TheInstanceAnswersEveryConnectionAndShowsOnlyForItsOwnUser) {
  options.instance_hello_wait = 300ms;
  auto first = std::async(std::launch::async, [&] { return app_main({"bw"}, options, runner()); });
  ASSERT_EQ(set_up.get_future().wait_for(10s), std::future_status::ready);
  const std::uint16_t port = state().options.instance_port;
  ASSERT_NE(port, 0);
  const auto focused = [&] {
    const auto j = shell->journal();
    return std::count(j.begin(), j.end(), "main:focus");
  };
  const auto connect = [&] {
    auto conn = connect_with_timeout(SocketAddress::loopback_v4(port), 2s);
    EXPECT_TRUE(conn.has_value());
    return conn ? std::move(*conn) : Socket();
  };
  const std::string answer = instance_answer_line(current_uid());

  {  // Our own user's start.
    Socket conn = connect();
    send_text(conn, instance_hello_line(current_uid()));
    EXPECT_EQ(read_answer(conn), answer);
  }
  EXPECT_TRUE(wait_until([&] { return focused() == 1; }));
  {  // Another user's start is answered, and nothing is shown for it ...
    Socket conn = connect();
    send_text(conn, instance_hello_line(current_uid() + 1));
    EXPECT_EQ(read_answer(conn), answer);
  }
  {  // ... as the next connection (a local program saying nothing) shows:
     // connections are served in turn, and this one brings "main" forward
     // once the hello wait has passed.
    Socket conn = connect();
    EXPECT_EQ(read_answer(conn), answer);
  }
  EXPECT_TRUE(wait_until([&] { return focused() == 2; }));
  {  // Any other text is a request to show, as any connection always was.
    Socket conn = connect();
    send_text(conn, "GET / HTTP/1.1\r\n\r\n");
    EXPECT_EQ(read_answer(conn), answer);
  }
  EXPECT_TRUE(wait_until([&] { return focused() == 3; }));
  EXPECT_EQ(focused(), 3);

  shell->exit(0);
  ASSERT_EQ(first.wait_for(10s), std::future_status::ready);
}

// Whatever holds the port without answering as this user's Brindlewave, the
// start says so on standard error and in the log, tells the user in Chinese
// (the same detail after it), and fails.
TEST_F(AppMainTest, AHolderThatIsNotOurInstanceIsReportedAndTheStartFails) {
  options.instance_answer_wait = 400ms;
  enum class Holder { Silent, Banner, LongGarbage, OtherUser, ClosesAtOnce, BoundNotListening };
  const std::string held = "另一个程序占用了 Brindlewave 需要的本机端口 127.0.0.1:%，";
  const std::string end_it = "请退出占用这个端口的程序，再打开 Brindlewave。";
  const struct {
    Holder holder;
    std::string refusal;
    std::string notice;  // what the user reads before the detail
  } cases[] = {
      {Holder::Silent, "another program holds 127.0.0.1:%: it did not answer as Brindlewave within 400 ms",
       held + "它一直没有应答。" + end_it},
      {Holder::Banner, "another program holds 127.0.0.1:%: it answered, but not as Brindlewave",
       held + "它不是 Brindlewave。" + end_it},
      {Holder::LongGarbage, "another program holds 127.0.0.1:%: it answered, but not as Brindlewave",
       held + "它不是 Brindlewave。" + end_it},
      {Holder::OtherUser,
       "another user's Brindlewave (user id " + std::to_string(current_uid() + 1) +
           ") holds 127.0.0.1:%; Brindlewave runs for one user at a time",
       "这台电脑上的另一个用户（用户 ID " + std::to_string(current_uid() + 1) +
           "）正在运行 Brindlewave，同一时间只能有一个用户使用 Brindlewave。"},
      {Holder::ClosesAtOnce,
       "a program holds 127.0.0.1:% that closed the connection without answering as Brindlewave. An older "
       "Brindlewave does so",
       "一个程序占用了 Brindlewave 需要的本机端口 127.0.0.1:%，它没有应答就断开了。旧版 Brindlewave 会这样做"
       "（如果它正在运行，它的窗口已经显示出来）；否则请退出占用这个端口的程序，再打开 Brindlewave。"},
      {Holder::BoundNotListening, "127.0.0.1:% cannot be bound (",
       "Brindlewave 需要的本机端口 127.0.0.1:% 无法使用，那里也没有程序应答。" + end_it},
  };
  for (const auto& c : cases) {
    // The holder has its port before the start looks at it.
    std::optional<ClosedPort> bound;
    std::optional<Socket> listening;
    if (c.holder == Holder::BoundNotListening) {
      bound.emplace();
    } else {
      auto listener = listen_tcp(SocketAddress::loopback_v4(0));
      ASSERT_TRUE(listener.has_value());
      listening = std::move(*listener);
    }
    const std::uint16_t port = bound ? bound->port() : listening->local_address()->port();
    options.instance_port = port;
    std::string refusal = c.refusal;
    refusal.replace(refusal.find('%'), 1, std::to_string(port));
    std::string notice_text = c.notice;
    if (notice_text.find('%') != std::string::npos) notice_text.replace(notice_text.find('%'), 1, std::to_string(port));

    std::thread holder;
    if (listening) {
      holder = std::thread([listener = std::move(*listening), which = c.holder] {
        auto accepted = accept_connection(listener);
        if (!accepted) return;
        const Socket& conn = accepted->first;
        if (which == Holder::ClosesAtOnce) return;
        if (which == Holder::Banner) send_text(conn, "SSH-2.0-OpenSSH_9.2p1\r\n");
        if (which == Holder::LongGarbage) send_text(conn, std::string(200, 'b'));
        if (which == Holder::OtherUser) send_text(conn, instance_answer_line(current_uid() + 1));
        // Held open until the start gives up and closes.
        (void)conn.set_read_timeout(5s);
        std::uint8_t sink[256];
        for (;;) {
          auto n = conn.read_some(sink);
          if (!n || *n == 0) break;
        }
      });
    }

    bool ran_a_shell = false;
    // The notice a user sees when nobody reads standard error: the same
    // text, shown once the line is written and logged.
    std::vector<std::string> notices;
    std::size_t logged_before_notice = 0;
    testing::internal::CaptureStderr();
    const int code = app_main(
        {"bw"}, options,
        [&](AppContext, ShellCallbacks) -> Result<int> {
          ran_a_shell = true;
          return 0;
        },
        [&](const std::string& text) {
          notices.push_back(text);
          logged_before_notice = log_count("single instance: " + refusal);
        });
    const std::string err = testing::internal::GetCapturedStderr();
    if (holder.joinable()) holder.join();

    EXPECT_EQ(code, 1) << refusal;
    EXPECT_FALSE(ran_a_shell) << refusal;
    EXPECT_TRUE(err.starts_with("Brindlewave cannot start: " + refusal)) << err;
    EXPECT_EQ(log_count("single instance: " + refusal), 1u) << log_text();
    ASSERT_EQ(notices.size(), 1u) << refusal;
    // The detail is the line on standard error without its lead.
    const std::string lead = "Brindlewave cannot start: ";
    ASSERT_TRUE(err.ends_with("\n")) << err;
    EXPECT_EQ(notices[0], notice_text + "\n\n详细信息：" + err.substr(lead.size(), err.size() - lead.size() - 1));
    EXPECT_EQ(logged_before_notice, 1u) << refusal;
    if (c.holder == Holder::BoundNotListening) {
      EXPECT_NE(err.find(") and nobody answers there ("), std::string::npos) << err;
    }
  }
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
  const ReservedPort reserved;
  options.instance_port = reserved.port();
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
  EXPECT_TRUE(listen_tcp(reserved.socket_address()).has_value());
}

// The toolkit's preparation writes the environment, which is safe only
// while no other thread can read it: it comes before the single-instance
// listener (the first thread of ours), and before the shell. The helper
// mode runs no toolkit and is not prepared.
TEST_F(AppMainTest, TheToolkitIsPreparedBeforeTheInstanceListenerStarts) {
  const ReservedPort reserved;
  options.instance_port = reserved.port();
  int prepared = 0;
  bool port_free_when_prepared = false;
  const ShellPrepare prepare = [&] {
    ++prepared;
    // Nothing listens yet: the port can still be bound here.
    port_free_when_prepared = listen_tcp(reserved.socket_address()).has_value();
  };
  options.update_helper = [](const std::vector<std::string>&) { return 0; };
  EXPECT_EQ(app_main({"bw", "--bw-apply-update"}, options, {}, {}, prepare), 0);
  EXPECT_EQ(prepared, 0) << "helper mode";

  int prepared_before_shell = -1;
  const int code = app_main(
      {"bw"}, options,
      [&](AppContext, ShellCallbacks) -> Result<int> {
        prepared_before_shell = prepared;
        return 4;
      },
      {}, prepare);
  EXPECT_EQ(code, 4);
  EXPECT_EQ(prepared, 1);
  EXPECT_EQ(prepared_before_shell, 1);
  EXPECT_TRUE(port_free_when_prepared) << "prepared after the instance listener had started";
  EXPECT_FALSE(listen_tcp(reserved.socket_address()).has_value()) << "the listener runs afterwards";
}

TEST(InstanceLines, OnlyOurTwoLinesWithAUserIdAreRead) {
  EXPECT_EQ(instance_hello_line(501), "brindlewave show 501\n");
  EXPECT_EQ(instance_answer_line(0), "brindlewave instance 0\n");
  EXPECT_EQ(parse_instance_hello("brindlewave show 501"), std::optional<std::uint32_t>(501));
  EXPECT_EQ(parse_instance_answer("brindlewave instance 4294967295"), std::optional<std::uint32_t>(4294967295u));
  for (const char* bad : {"brindlewave instance 4294967296", "brindlewave instance 99999999999",
                          "brindlewave instance ", "brindlewave instance -1", "brindlewave instance 1 ",
                          "brindlewave instance 1\r", "Brindlewave instance 1", "brindlewave show 1",
                          "brindlewave  instance 1", "brindlewave instance 0x1", "brindlewave instance 01", ""}) {
    EXPECT_EQ(parse_instance_answer(bad), std::nullopt) << bad;
  }
  EXPECT_EQ(parse_instance_hello("brindlewave instance 1"), std::nullopt);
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
