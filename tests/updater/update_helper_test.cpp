#include <gtest/gtest.h>
#include <unistd.h>

#include <stdexcept>

#include "foundation/subprocess.h"
#include "helper_fixture.h"
#include "updater/helper_programs.h"

namespace bw {
namespace {

using test::HelperFixture;
using test::make_macho;
using test::read_file;
using test::TempDir;
using test::ZipEntry;

TEST(HelperCommandLine, OptionsAndPid) {
  const std::vector<std::string> args{"prog", "--bw-apply-update", "bundle", "--zip", "a.zip", "--zip", "b.zip", "--app"};
  EXPECT_EQ(helper_option(args, "--zip"), "a.zip");  // the first occurrence wins
  EXPECT_EQ(helper_option(args, "--app"), std::nullopt);  // a name in the last element has no value
  EXPECT_EQ(helper_option(args, "--pid"), std::nullopt);
  EXPECT_EQ(helper_option({"--pid", "7"}, "--pid"), "7");  // looked up from element 0 on

  const struct {
    const char* text;
    std::uint32_t pid;
  } pids[] = {{"123", 123}, {"+123", 123}, {"4294967295", 4294967295u}, {"4294967296", 0}, {"", 0}, {"+", 0},
              {"-", 0},     {"-5", 0},     {"12a", 0},                  {"++1", 0},         {" 1", 0}, {"99999999999999999999999", 0}};
  for (const auto& p : pids) EXPECT_EQ(parse_helper_pid(p.text), p.pid) << p.text;

  const char* helper_argv[] = {"prog", "--bw-apply-update"};
  EXPECT_TRUE(is_update_helper_command_line(2, helper_argv));
  const char* other_case[] = {"prog", "--BW-apply-update", "bundle"};
  EXPECT_FALSE(is_update_helper_command_line(3, other_case));
  const char* later[] = {"prog", "x", "--bw-apply-update"};
  EXPECT_FALSE(is_update_helper_command_line(3, later));
  EXPECT_FALSE(is_update_helper_command_line(1, helper_argv));
}

TEST(HelperMode, MissingOptionOrUnknownModeTouchesNothing) {
  HelperFixture f;
  f.install_old_bundle();
  f.write_package(HelperFixture::bundle_entries(make_macho().bytes));
  const std::string app = f.app.string(), zip = f.zip().string();
  EXPECT_EQ(update_helper_main({"p", "--bw-apply-update", "bundle", "--app", app, "--zip"}, f.options), 2);
  EXPECT_EQ(update_helper_main({"p", "--bw-apply-update", "file", "--new", zip}, f.options), 2);
  EXPECT_EQ(update_helper_main({"p", "--bw-apply-update"}, f.options), 2);
  EXPECT_EQ(update_helper_main({"p", "--bw-apply-update", "Bundle", "--zip", zip, "--app", app}, f.options), 2);
  EXPECT_EQ(read_file(f.executable()), "old build");
  EXPECT_TRUE(std::filesystem::exists(f.zip()));
  EXPECT_TRUE(f.open_calls().empty());
  EXPECT_TRUE(f.kill_calls().empty());  // no waiting either
  const std::string log = f.log();
  EXPECT_NE(log.find("update-helper: started mode= pid=0"), std::string::npos);
  EXPECT_NE(log.find("update-helper: started mode=Bundle pid=0"), std::string::npos);
  EXPECT_NE(log.find("update-helper: unknown mode"), std::string::npos);
  EXPECT_NE(log.find("update-helper: done code=2"), std::string::npos);
  EXPECT_EQ(log.find("done code=0"), std::string::npos);
}

// Whatever stops a run, the log ends with "done" and a failure code.
TEST(HelperMode, AnExceptionStillEndsWithDoneAndAFailureCode) {
  HelperFixture f;
  EXPECT_EQ(run_helper_guarded(f.options, []() -> int { throw std::runtime_error("disk on fire"); }), 1);
  EXPECT_EQ(run_helper_guarded(f.options, []() -> int { throw 42; }), 1);
  EXPECT_EQ(run_helper_guarded(f.options, [] { return 0; }), 0);
  const auto lines = test::read_lines(f.config / "logs" / "engine.log");
  std::vector<std::string> texts;
  for (const std::string& line : lines) texts.push_back(line.substr(line.find("] ") + 2));
  EXPECT_EQ(texts, (std::vector<std::string>{"update-helper: stopped by an unexpected error: disk on fire",
                                             "update-helper: done code=1",
                                             "update-helper: stopped by an unexpected error",
                                             "update-helper: done code=1", "update-helper: done code=0"}));

  // The helper's entry runs its modes under that guard: a run stopped by an
  // exception (here while waiting for the old process, this test's own)
  // still ends with the failure code and the closing line.
  HelperFixture g;
  g.options.sleep = [](std::chrono::milliseconds) { throw std::runtime_error("clock gone"); };
  int code = -1;
  EXPECT_NO_THROW(code = update_helper_main({"p", "--bw-apply-update", "bundle", "--pid", std::to_string(::getpid()),
                                             "--zip", g.zip().string(), "--app", g.app.string()},
                                            g.options));
  EXPECT_EQ(code, 1);
  const std::string log = g.log();
  EXPECT_NE(log.find("update-helper: stopped by an unexpected error: clock gone"), std::string::npos) << log;
  EXPECT_NE(log.find("update-helper: done code=1"), std::string::npos) << log;
}

TEST(HelperWait, ProbesOnlyRealProcessIdsAndGoesAheadAfterTheLimit) {
  HelperFixture f;
  f.options.wait_limit = std::chrono::milliseconds(300);
  f.options.wait_poll = std::chrono::milliseconds(20);
  // Ids that would address process groups (or wrap to -1) never reach kill.
  wait_for_pid_exit(0, f.options);
  wait_for_pid_exit(2147483648u, f.options);
  wait_for_pid_exit(4294967295u, f.options);
  EXPECT_TRUE(f.kill_calls().empty());

  // A process that has ended and been reaped: one probe, then on.
  SpawnOptions o;
  o.argv = {"true"};
  auto gone = Subprocess::spawn(o);
  ASSERT_TRUE(gone);
  const pid_t gone_pid = gone->pid();
  ASSERT_TRUE(gone->wait());
  wait_for_pid_exit(static_cast<std::uint32_t>(gone_pid), f.options);
  EXPECT_EQ(f.kill_calls(), std::vector<std::string>{"-0 " + std::to_string(gone_pid)});

  // A process that keeps running: probed again and again until the limit,
  // then the helper goes ahead anyway.
  o.argv = {"sleep", "30"};
  auto alive = Subprocess::spawn(o);
  ASSERT_TRUE(alive);
  wait_for_pid_exit(static_cast<std::uint32_t>(alive->pid()), f.options);
  EXPECT_GT(f.kill_calls().size(), 2u);
  EXPECT_EQ(::kill(alive->pid(), 0), 0);
}

TEST(InstallBundle, SwapsRelaunchesAndCleansUp) {
  HelperFixture f;
  f.install_old_bundle();
  const auto exe = make_macho().bytes;
  f.write_package(HelperFixture::bundle_entries(exe));
  SpawnOptions o;
  o.argv = {"true"};
  auto old_app = Subprocess::spawn(o);
  ASSERT_TRUE(old_app);
  const pid_t old_pid = old_app->pid();
  ASSERT_TRUE(old_app->wait());

  EXPECT_EQ(update_helper_main({"p", "--bw-apply-update", "bundle", "--pid", std::to_string(old_pid), "--zip",
                                f.zip().string(), "--app", f.app.string()},
                               f.options),
            0);
  EXPECT_EQ(read_file(f.executable()), exe);
  EXPECT_EQ(read_file(f.app / "Contents" / "Info.plist"), "<plist/>");
  EXPECT_FALSE(std::filesystem::exists(f.backup()));
  EXPECT_FALSE(std::filesystem::exists(f.zip()));
  EXPECT_FALSE(f.staging_left());
  EXPECT_EQ(f.open_calls(), std::vector<std::string>{f.app.string()});
  const std::string log = f.log();
  EXPECT_NE(log.find("update-helper: started mode=bundle pid=" + std::to_string(old_pid)), std::string::npos);
  EXPECT_NE(log.find("update-helper(bundle): signature ok: 4 pages verified"), std::string::npos);
  EXPECT_NE(log.find("update-helper: done code=0"), std::string::npos);
}

// Links that resolve inside the package are kept, also one to the package's
// own folder and chains of them.
TEST(InstallBundle, LinksInsideThePackageAreKept) {
  HelperFixture f;
  f.install_old_bundle();
  const auto exe = make_macho().bytes;
  auto entries = HelperFixture::bundle_entries(exe);
  entries.push_back({"Brindlewave.app/Contents/Current", "MacOS", ZipEntry::Kind::Symlink});
  entries.push_back({"Brindlewave.app/Contents/Tool", "Current/brindlewave", ZipEntry::Kind::Symlink});
  entries.push_back({"Brindlewave.app/Contents/Later", "Current/not-there-yet", ZipEntry::Kind::Symlink});
  entries.push_back({"Brindlewave.app/Contents/Bundle", "..", ZipEntry::Kind::Symlink});
  // A framework's usual links: the current version, and names through it.
  entries.push_back({"Brindlewave.app/Contents/Frameworks/X.framework/Versions/A/X", "x"});
  entries.push_back({"Brindlewave.app/Contents/Frameworks/X.framework/Versions/Current", "A", ZipEntry::Kind::Symlink});
  entries.push_back(
      {"Brindlewave.app/Contents/Frameworks/X.framework/X", "Versions/Current/X", ZipEntry::Kind::Symlink});
  entries.push_back({"Brindlewave.app/Contents/MacOS/Frameworks", "../Frameworks", ZipEntry::Kind::Symlink});
  entries.push_back({"y", ".", ZipEntry::Kind::Symlink});
  entries.push_back({"x", "y/y/Brindlewave.app/../y", ZipEntry::Kind::Symlink});
  f.write_package(entries);
  ASSERT_TRUE(install_bundle(f.zip(), f.app, f.options)) << f.log();
  EXPECT_EQ(read_file(f.app / "Contents" / "Tool"), exe);
  EXPECT_EQ(std::filesystem::read_symlink(f.app / "Contents" / "Later"), "Current/not-there-yet");
  EXPECT_EQ(read_file(f.app / "Contents" / "MacOS" / "Frameworks" / "X.framework" / "X"), "x");
}

TEST(InstallBundle, OtherBundleNameAndNoInstalledBundle) {
  HelperFixture f;  // nothing installed yet, only its folder
  std::filesystem::create_directories(f.app.parent_path());
  const auto exe = make_macho({.no_slots = true}).bytes;
  f.write_package(HelperFixture::bundle_entries(exe, "Renamed.app"));
  ASSERT_TRUE(install_bundle(f.zip(), f.app, f.options));
  EXPECT_EQ(read_file(f.executable()), exe);
  EXPECT_EQ(f.open_calls(), std::vector<std::string>{f.app.string()});
  EXPECT_NE(f.log().find("signature ok: 0 pages verified"), std::string::npos);
}

// A package of one good bundle with further entries.
std::vector<ZipEntry> with_bundle(const std::string& executable, std::initializer_list<ZipEntry> extra,
                                  const std::string& bundle = "Brindlewave.app") {
  auto entries = HelperFixture::bundle_entries(executable, bundle);
  entries.insert(entries.end(), extra);
  return entries;
}

TEST(InstallBundle, FailuresBeforeTheSwapLeaveTheOldBundleAndRestartIt) {
  const std::string good = make_macho().bytes;
  std::string tampered = good;
  tampered[5000] ^= 1;
  const struct {
    const char* what;
    std::vector<ZipEntry> entries;
    std::string error;
  } cases[] = {
      {"tampered", HelperFixture::bundle_entries(tampered), "新版应用的签名校验没通过（1/4 页内容与签名对不上）"},
      {"not mach-o", HelperFixture::bundle_entries("#!/bin/sh\n"), "新版应用的签名校验没通过（不是有效的 Mac 应用文件）"},
      {"no app", {{"readme.txt", "x"}}, "安装包里没有找到应用"},
      {"no MacOS folder", {{"Brindlewave.app/Contents/Info.plist", "x"}}, "新版应用结构不完整（找不到 MacOS 目录）"},
      {"no executable", {{"Brindlewave.app/Contents/MacOS/sub/", "", ZipEntry::Kind::Directory}},
       "新版应用结构不完整（没有可执行文件）"},
      {"parent path", {{"../evil", "x"}, {"Brindlewave.app/Contents/MacOS/b", good}}, "解压新版安装包失败"},
      {"absolute path", {{"/tmp/bw-evil-absolute", "x"}}, "解压新版安装包失败"},
      {"escaping link", {{"Brindlewave.app/Contents/MacOS/brindlewave", "/etc/passwd", ZipEntry::Kind::Symlink}},
       "解压新版安装包失败"},
      // A link to a folder outside (staging is config/updates/staging-<pid>),
      // then a file under the link's name.
      {"write through a link", {{"Brindlewave.app", "../../../outside", ZipEntry::Kind::Symlink},
                                {"Brindlewave.app/Contents/MacOS/brindlewave", good}},
       "解压新版安装包失败"},
      // As text "y/y/../.." stays inside; resolved, "y/y" is the staging
      // folder itself and x points two levels above it.
      {"link climbing out through a link", {{"y", ".", ZipEntry::Kind::Symlink},
                                            {"x", "y/y/../..", ZipEntry::Kind::Symlink},
                                            {"Brindlewave.app/Contents/MacOS/brindlewave", good}},
       "解压新版安装包失败"},
      // Links inside the staging folder but outside the bundle: once
      // installed they would point beside or above it.
      {"link climbing out of the bundle",
       with_bundle(good, {{"Brindlewave.app/Contents/Up", "../..", ZipEntry::Kind::Symlink}}),
       "新版应用里有指向应用以外的链接"},
      {"link to a sibling of the bundle",
       with_bundle(good, {{"Brindlewave.app/Contents/MacOS/helper", "../../../Other.app", ZipEntry::Kind::Symlink},
                          {"Other.app/", "", ZipEntry::Kind::Directory}}),
       "新版应用里有指向应用以外的链接"},
      // Resolves inside the bundle while it is called Other.app in staging;
      // installed under another name it would name a sibling application.
      {"link naming the bundle from outside",
       with_bundle(good, {{"Other.app/Contents/L", "../../Other.app/Contents/MacOS/brindlewave", ZipEntry::Kind::Symlink}},
                   "Other.app"),
       "新版应用里有指向应用以外的链接"},
      // The text stays inside; resolved, "b/.." is the bundle's parent, and
      // the way comes back in by the bundle's name in staging: the end lies
      // inside, the way does not.
      {"link leaving and re-entering the bundle through a link",
       with_bundle(good, {{"Other.app/b", ".", ZipEntry::Kind::Symlink},
                          {"Other.app/a", "b/../Other.app/Contents/MacOS/brindlewave", ZipEntry::Kind::Symlink}},
                   "Other.app"),
       "新版应用里有指向应用以外的链接"},
  };
  for (const auto& c : cases) {
    HelperFixture f;
    f.install_old_bundle();
    std::filesystem::create_directories(f.root / "outside");
    f.write_package(c.entries);
    const int code = update_helper_main(
        {"p", "--bw-apply-update", "bundle", "--zip", f.zip().string(), "--app", f.app.string()}, f.options);
    EXPECT_EQ(code, 1) << c.what;
    EXPECT_EQ(read_file(f.executable()), "old build") << c.what;
    EXPECT_FALSE(std::filesystem::exists(f.backup())) << c.what;
    EXPECT_FALSE(f.staging_left()) << c.what;
    EXPECT_FALSE(std::filesystem::exists(f.root.path().parent_path() / "evil")) << c.what;
    EXPECT_TRUE(std::filesystem::is_empty(f.root / "outside")) << c.what;
    EXPECT_EQ(f.open_calls(), std::vector<std::string>{f.app.string()}) << c.what;  // the old one started again
    const std::string log = f.log();
    EXPECT_NE(log.find("update-helper: " + c.error), std::string::npos) << c.what << "\n" << log;
    EXPECT_NE(log.find("update-helper: done code=1"), std::string::npos) << c.what;
  }
  EXPECT_FALSE(std::filesystem::exists("/tmp/bw-evil-absolute"));
}

// The link check on its own, over trees made in place: the links of each
// case under a bundle "B.app" that has a sibling, and whether they pass.
TEST(LinkCheck, EachLinkStaysInsideByItsTextAndByEveryStepOfItsResolution) {
  // l1 -> l2 -> ... -> l<n> -> Contents/MacOS/x: resolving l1 follows n links.
  auto chain = [](int n) {
    std::vector<std::pair<std::string, std::string>> links;
    for (int i = 1; i <= n; ++i) {
      links.emplace_back("l" + std::to_string(i), i < n ? "l" + std::to_string(i + 1) : "Contents/MacOS/x");
    }
    return links;
  };
  const struct {
    const char* what;
    std::vector<std::pair<std::string, std::string>> links;  // path under the bundle, text
    bool inside;
  } cases[] = {
      {"a framework's version links",
       {{"Contents/Frameworks/X.framework/Versions/Current", "A"},
        {"Contents/Frameworks/X.framework/X", "Versions/Current/X"}},
       true},
      {"the bundle itself, and a name not there yet", {{"Contents/Self", ".."}, {"Contents/Later", "Nothing/yet"}}, true},
      {"a chain of links that stays inside", {{"c", "Contents/MacOS"}, {"d", "c/.."}, {"e", "d/MacOS/x"}}, true},
      {"its own name seen from outside", {{"Contents/L", "../../B.app/Contents/MacOS/x"}}, false},
      {"climbing as text, inside once resolved", {{"c", "Contents/MacOS"}, {"a", "c/../.."}}, false},
      {"leaving through a link", {{"b", "."}, {"a", "b/.."}}, false},
      {"leaving and coming back in through a link", {{"b", "."}, {"a", "b/../B.app/Contents"}}, false},
      {"leaving through a link met on another link's way",
       {{"b", "."}, {"Contents/up", "../b"}, {"Contents/a", "up/../x"}}, false},
      {"absolute", {{"Contents/abs", "/etc"}}, false},
      {"a loop", {{"l1", "l2"}, {"l2", "l1/x"}}, false},
      // The system follows 40 links on one way and refuses the 41st.
      {"a chain of 40 links", chain(40), true},
      {"a chain of 41 links", chain(41), false},
      {"a link to itself", {{"Contents/l", "l"}}, false},
  };
  for (const auto& c : cases) {
    TempDir root;
    const std::filesystem::path bundle = root / "B.app";
    test::write_file(bundle / "Contents" / "MacOS" / "x", "x");
    std::filesystem::create_directories(root / "Sibling.app");
    for (const auto& [where, text] : c.links) {
      std::filesystem::create_directories((bundle / where).parent_path());
      std::filesystem::create_symlink(text, bundle / where);
    }
    EXPECT_EQ(links_stay_inside(bundle), c.inside) << c.what;
  }
}

TEST(InstallBundle, RelaunchFailureRestoresTheOldBundle) {
  // The relaunch program reports failure, or cannot be started at all.
  for (bool missing_program : {false, true}) {
    HelperFixture f;
    f.install_old_bundle();
    f.write_package(HelperFixture::bundle_entries(make_macho().bytes));
    if (missing_program) {
      f.options.open_program = (f.root / "no-such-open").string();
    } else {
      f.make_relaunch_fail(1);
    }
    auto r = install_bundle(f.zip(), f.app, f.options);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("重新打开应用失败：")) << r.error();
    EXPECT_EQ(read_file(f.executable()), "old build");
    EXPECT_FALSE(std::filesystem::exists(f.backup()));
    EXPECT_FALSE(f.staging_left());
    if (!missing_program) {
      // The new version, then the restored old one.
      EXPECT_EQ(f.open_calls(), (std::vector<std::string>{f.app.string(), f.app.string()}));
    }
    EXPECT_NE(f.log().find("update-helper(bundle): 重新打开应用失败："), std::string::npos);
  }
}

TEST(InstallBundle, MoveFailureIsReported) {
  HelperFixture f;
  f.write_package(HelperFixture::bundle_entries(make_macho().bytes));
  const auto app = f.root / "missing-folder" / "Brindlewave.app";
  auto r = install_bundle(f.zip(), app, f.options);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("装入新版本失败，已恢复旧版本：")) << r.error();
  EXPECT_NE(f.log().find("update-helper(bundle): bundle move failed: "), std::string::npos);
  EXPECT_TRUE(std::filesystem::exists(f.zip()));  // kept for another try
}

TEST(FileMode, ReplacesStartsAndRemovesTheBackup) {
  HelperFixture f;
  const auto target = f.root / "tool";
  const auto marker = f.root / "started";
  const auto fresh = f.root / "tool.new";
  test::write_file(target, "#!/bin/sh\necho old > '" + marker.string() + "'\n", 0755);
  test::write_file(fresh, "#!/bin/sh\necho new > '" + marker.string() + "'\n", 0600);
  EXPECT_EQ(update_helper_main({"p", "--bw-apply-update", "file", "--new", fresh.string(), "--target", target.string()},
                               f.options),
            0);
  EXPECT_FALSE(std::filesystem::exists(fresh));
  EXPECT_FALSE(std::filesystem::exists(backup_path(target)));
  EXPECT_EQ(std::filesystem::status(target).permissions() & std::filesystem::perms::all, std::filesystem::perms(0755));
  for (int i = 0; i < 500 && read_file(marker).empty(); ++i) usleep(10000);
  EXPECT_EQ(read_file(marker), "new\n");

  // Without a target yet: copied there, no backup to remove.
  const auto target2 = f.root / "tool2";
  auto backup = install_file(target, target2);
  ASSERT_TRUE(backup);
  EXPECT_FALSE(std::filesystem::exists(*backup));
  EXPECT_EQ(read_file(target2), read_file(target));
  // A new file that cannot be read: the old one is put back.
  auto failed = install_file(f.root / "absent", target2);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("写入新版本失败，已恢复旧版本：")) << failed.error();
  EXPECT_EQ(read_file(target2), read_file(target));
}

TEST(HelperPaths, BackupPathAndArchiveNames) {
  EXPECT_EQ(backup_path("/a/Brindlewave.app"), "/a/Brindlewave.app.bwbak");
  EXPECT_EQ(backup_path("/a/Brindlewave.app/"), "/a/Brindlewave.app.bwbak");
  EXPECT_EQ(backup_path("/a/\xff.app"), "/a/\xef\xbf\xbd.app.bwbak");
  for (const char* ok : {"a", "a/b", "B.app/Contents/", "a/..b", "..a/b", "a/./b"}) EXPECT_TRUE(archive_name_is_safe(ok)) << ok;
  for (const char* bad : {"", "/a", "..", "../a", "a/../b", "a/..", "a\\b", "..\\a"}) {
    EXPECT_FALSE(archive_name_is_safe(bad)) << bad;
  }
}

}  // namespace
}  // namespace bw
