/*
 * Checks the files that make the app start at login, and sync_autostart, which keeps that file in
 * step with a setting. On Apple platforms the file is a launch agent property list under
 * Library/LaunchAgents; elsewhere it is an XDG autostart desktop entry under .config/autostart.
 * Each is built as a path plus content from a home folder, an id and an executable path.
 * sync_autostart writes that file when on and removes it when off, and it reports failures only
 * through the log.
 */
#include <gtest/gtest.h>

#include "platform/login_item.h"
#include "shell/login_item_sync.h"
#include "shell_fixture.h"

namespace bw::test {
namespace {

TEST(LoginItemFiles, LaunchAgentPropertyList) {
  // The executable path holds &, < and >, which must appear as XML entities inside the string
  // element.
  const LoginItemFile item = launch_agent_login_item("/Users/u", "com.example.app", "/Apps/A&B <x>.app/Contents/MacOS/a");
  EXPECT_EQ(item.path, "/Users/u/Library/LaunchAgents/com.example.app.plist");
  EXPECT_EQ(item.content,
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
            "<plist version=\"1.0\">\n"
            "<dict>\n"
            "\t<key>Label</key>\n"
            "\t<string>com.example.app</string>\n"
            "\t<key>ProgramArguments</key>\n"
            "\t<array>\n"
            "\t\t<string>/Apps/A&amp;B &lt;x&gt;.app/Contents/MacOS/a</string>\n"
            "\t</array>\n"
            "\t<key>RunAtLoad</key>\n"
            "\t<true/>\n"
            "</dict>\n"
            "</plist>\n");
}

TEST(LoginItemFiles, XdgAutostartEntryQuotesTheExecutable) {
  const LoginItemFile plain = xdg_autostart_login_item("/home/u", "com.example.app", "/opt/bw/brindlewave");
  EXPECT_EQ(plain.path, "/home/u/.config/autostart/com.example.app.desktop");
  EXPECT_EQ(plain.content,
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Name=Brindlewave\n"
            "Exec=\"/opt/bw/brindlewave\"\n"
            "X-GNOME-Autostart-enabled=true\n");
  // Reserved characters are escaped inside the quotes, '%' doubled, and the
  // backslashes of that escaping doubled again by the value escapes; a line
  // break cannot end the line.
  const LoginItemFile odd = xdg_autostart_login_item("/h", "id", "/a b/$x\"%`\\\n");
  EXPECT_NE(odd.content.find("Exec=\"/a b/\\\\$x\\\\\"%%\\\\`\\\\\\\\\\n\"\n"), std::string::npos) << odd.content;
}

TEST(LoginItemFiles, ThisPlatformsChoice) {
#if defined(__APPLE__)
  EXPECT_EQ(login_item_file("/h", "id", "/x").path, "/h/Library/LaunchAgents/id.plist");
#else
  EXPECT_EQ(login_item_file("/h", "id", "/x").path, "/h/.config/autostart/id.desktop");
#endif
}

class SyncAutostartTest : public ShellFixture {
 protected:
  LoginItemFile item() {
    // The file expected for the fixture's home folder and this test binary; sync_autostart should
    // write exactly this path and content.
    return login_item_file(dir.path() / "home", BUNDLE_ID, current_executable_path().value().string());
  }
};

TEST_F(SyncAutostartTest, OnWritesAnewOffRemovesAndMissingFileIsQuiet) {
  sync_autostart(true, BUNDLE_ID);
  EXPECT_EQ(read_text_file(item().path).value_or(""), item().content);
  // A file with other content is replaced on the next sync(true), not left as it was.
  ASSERT_TRUE(write_text_file(item().path, "stale"));
  sync_autostart(true, BUNDLE_ID);
  EXPECT_EQ(read_text_file(item().path).value_or(""), item().content);
  sync_autostart(false, BUNDLE_ID);
  EXPECT_FALSE(std::filesystem::exists(item().path));
  // Removing a file that is already gone logs nothing, so the autostart log count stays zero
  // across all four calls.
  sync_autostart(false, BUNDLE_ID);
  EXPECT_EQ(log_count("autostart"), 0u);
}

TEST_F(SyncAutostartTest, WithoutHomeEitherValueIsLoggedAndNothingTouched) {
  // With HOME unset, each call logs one failure that names its value, and no home folder is
  // created.
  ScopedEnv no_home("HOME", std::nullopt);
  sync_autostart(true, BUNDLE_ID);
  sync_autostart(false, BUNDLE_ID);
  EXPECT_EQ(log_count("autostart sync(true) failed: no HOME"), 1u);
  EXPECT_EQ(log_count("autostart sync(false) failed: no HOME"), 1u);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "home"));
}

TEST_F(SyncAutostartTest, AFolderThatCannotBeMadeIsLogged) {
  // A plain file where the home folder should be makes creating the autostart folder fail, and
  // that failure is logged once.
  ASSERT_TRUE(write_text_file(dir.path() / "home", "a file where the home folder should be"));
  sync_autostart(true, BUNDLE_ID);
  EXPECT_EQ(log_count("autostart sync(true) failed: "), 1u);
}

}  // namespace
}  // namespace bw::test
