/*
 * Tests the macOS permission commands against the shared simulated desk, which holds each
 * permission's state, how many prompts were asked and how a prompt will be answered.
 * `get_permissions` only reads that state, while `request_permissions` prompts for whatever is
 * missing and logs the state before and after. `open_permission_settings` runs whatever `open`
 * comes first on `PATH` with a security-pane URL, so the tests swap `PATH` for a folder holding a
 * script that records its arguments or simply exits.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <sstream>

#include "shell/permission_commands.h"
#include "shell_fixture.h"
#include "support/simdesk_driver.h"

namespace bw::test {
namespace {

class PermissionCommandsTest : public ShellFixture {
 protected:
  // The desk is process-wide, so it is reset before each test; otherwise permission answers and
  // prompt counts from an earlier test would carry over.
  void SetUp() override {
    desk("reset");
    shell->manage(std::make_shared<AppState>(Settings{}, options));
  }

  // On a reply that does not parse, a failed expectation is recorded and an empty value returned,
  // so later comparisons fail rather than crash.
  JsonValue reply_json(const std::string& name) {
    auto parsed = json_parse(shell->reply(name).text);
    EXPECT_TRUE(parsed.has_value());
    return parsed.value_or(JsonValue());
  }
  SimDesk& desk = SimDesk::get();
};

// The desk grants everything after a reset; its zero request counters show that reading the state
// asked for nothing.
TEST_F(PermissionCommandsTest, GetShowsTheStateWithoutPrompting) {
  desk("perm listen off\nperm screen off");
  EXPECT_EQ(shell->reply("get_permissions").text,
            "{\n  \"platform\": \"macos\",\n  \"listen\": false,\n  \"post\": true,\n  \"screen\": false\n}");
  EXPECT_EQ(desk("perm"), "listen=0 post=1 screen=0 listen_requests=0 post_requests=0 listen_answer=deny post_answer=deny");
}

TEST_F(PermissionCommandsTest, RequestPromptsForMissingOnesAndLogsBothStates) {
  EXPECT_EQ(*json_get(reply_json("request_permissions"), "listen"), JsonValue(true));
  EXPECT_EQ(log_count("macOS permissions"), 0u);
  EXPECT_NE(desk("perm").find("listen_requests=0 post_requests=0"), std::string::npos);

  // Only the listen prompt is answered with allow, so afterwards listen is granted and post is
  // still missing; exactly one log line is written for each state.
  desk("perm listen off\nperm post off\nperm answer listen allow");
  const JsonValue after = reply_json("request_permissions");
  EXPECT_EQ(*json_get(after, "listen"), JsonValue(true));
  EXPECT_EQ(*json_get(after, "post"), JsonValue(false));
  EXPECT_EQ(log_count("macOS permissions missing at check: listen=false post=false \xE2\x80\x94 requesting system prompt"),
            1u);
  EXPECT_EQ(log_count("macOS permissions after request: listen=true post=false"), 1u);
}

TEST_F(PermissionCommandsTest, OpensThePaneWithTheProgramOnThePath) {
  // A stand-in `open` first on the search path records its arguments.
  const auto bin = dir.path() / "bin";
  std::filesystem::create_directories(bin);
  const auto record = dir.path() / "open-args";
  // The script appends each argument followed by '|', so one call records "url|".
  ASSERT_TRUE(write_text_file(bin / "open", "#!/bin/sh\nprintf '%s|' \"$@\" >> '" + record.string() + "'\n"));
  ::chmod((bin / "open").c_str(), 0755);
  ScopedEnv path("PATH", bin.string() + ":/usr/bin:/bin");

  struct Case {
    std::string which, anchor;
  };
  // Each pane name maps to its anchor in the security pane; the record is removed first, so the
  // wait sees only this call's arguments.
  for (const Case& c : {Case{"accessibility", "Privacy_Accessibility"}, Case{"listen", "Privacy_ListenEvent"},
                        Case{"screen", "Privacy_ScreenCapture"}}) {
    std::filesystem::remove(record);
    EXPECT_EQ(shell->reply("open_permission_settings", args_of({{"which", c.which}})), CommandReply::nothing());
    // The program runs after the reply returns, so the file is waited for.
    ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(record); }));
    EXPECT_TRUE(wait_until([&] {
      return read_text_file(record).value_or("") ==
             "x-apple.systempreferences:com.apple.preference.security?" + c.anchor + "|";
    })) << read_text_file(record).value_or("");
  }
  // Pane names match case-sensitively: "Screen" is refused by name.
  EXPECT_EQ(shell->reply("open_permission_settings", args_of({{"which", "Screen"}})),
            CommandReply::error("unknown permission pane: Screen"));
}

TEST_F(PermissionCommandsTest, OpenThatCannotStartIsAnError) {
  // `PATH` holds only a folder with no `open` in it, so the program cannot start.
  ScopedEnv path("PATH", (dir.path() / "empty").string());
  auto reply = shell->reply("open_permission_settings", args_of({{"which", "listen"}}));
  EXPECT_EQ(reply.kind, CommandReply::Kind::Error);
  EXPECT_FALSE(reply.text.empty());
}

TEST_F(PermissionCommandsTest, OpenedProgramsAreReaped) {
  const auto bin = dir.path() / "bin";
  std::filesystem::create_directories(bin);
  ASSERT_TRUE(write_text_file(bin / "open", "#!/bin/sh\nexit 0\n"));
  ::chmod((bin / "open").c_str(), 0755);
  ScopedEnv path("PATH", bin.string());
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(shell->reply("open_permission_settings", args_of({{"which", "screen"}})), CommandReply::nothing());
  }
  // No child of this process stays behind as a zombie.
  EXPECT_TRUE(wait_until([] {
    // A process's stat reads "pid (name) state ppid ...". The name may hold spaces or ')', so the
    // last ')' is found, and "state" and "ppid" are read from two characters past it. For example,
    // "123 (sh) Z 456" gives Z and 456. Any process whose parent is this one, running or a zombie,
    // makes the wait try again.
    const std::string self = std::to_string(::getpid());
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
      auto stat = read_text_file(entry.path() / "stat");
      if (!stat) continue;
      const auto close = stat->rfind(')');
      if (close == std::string::npos || close + 4 >= stat->size()) continue;
      std::istringstream rest(stat->substr(close + 2));
      std::string state, ppid;
      rest >> state >> ppid;
      if (ppid == self) return false;
    }
    return true;
  }));
}

}  // namespace
}  // namespace bw::test
