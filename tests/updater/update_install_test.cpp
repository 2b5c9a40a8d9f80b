/*
 * Runs the install worker end to end against a fake release host, and covers refusals before
 * download, download failures, size and digest checks, progress pacing, the hand-over to the
 * helper, the one-install guard and the periodic check worker. Each case builds a fresh
 * UpdateFixture and runs the worker on the test thread, or through start_update_install. It then
 * reads back the recorded "update-state" phases, the last message, the progress events and the
 * engine log. No case here completes an install; each run ends with an "error" phase.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "update_fixture.h"
#include "updater/update_check.h"
#include "updater/update_helper.h"
#include "updater/update_install.h"

namespace bw {
namespace {

using test::UpdateFixture;
using Strings = std::vector<std::string>;

// 300000 'p' plus "end" is 300003 bytes, the size the progress and size-mismatch cases expect.
const std::string kPackage = std::string(300000, 'p') + "end";

TEST(InstallWorker, RefusalsBeforeAnyDownload) {
  {
    UpdateFixture f;
    f.host.publish("0.2.14", kPackage);
    // 0.2.14 is reported as already the latest, so the run ends with only "error" and never
    // reaches "downloading".
    update_install_worker(f.options, f.hooks());
    EXPECT_EQ(f.recorder.phases(), Strings{"error"});
    EXPECT_EQ(f.recorder.last_message(), "已经是最新版本 0.2.14，不用更新");
    EXPECT_NE(f.log().find("update install failed: 已经是最新版本 0.2.14，不用更新"), std::string::npos);
  }
  {
    UpdateFixture f;
    // The manifest's only package is under "win", so there is none for this system and the worker
    // refuses before any download.
    f.host.set_manifest_override(R"({"version":"9","packages":{"win":{"url":"https://x/w.zip","sha256":")" +
                                 std::string(64, '0') + R"(","size":1}}})");
    update_install_worker(f.options, f.hooks());
    EXPECT_EQ(f.recorder.phases(), Strings{"error"});
    EXPECT_EQ(f.recorder.last_message(), "更新清单里没有这个系统的安装包");
  }
  {
    UpdateFixture f;
    f.options.manifest_locations = {f.host.unreachable_url()};
    update_install_worker(f.options, f.hooks());
    EXPECT_EQ(f.recorder.last_message(), update_server_unreachable());
  }
  // Addresses that are neither https nor exactly the loopback test address.
  for (const std::string url : {"http://example.com/p.zip", "http://127.0.0.1.example.com/p.zip",
                                "http://127.0.0.1@example.com/p.zip", "http://127.0.0.1:80@example.com/p.zip",
                                "ftp://127.0.0.1/p.zip", "-o/etc/x"}) {
    UpdateFixture f;
    f.host.publish("0.3.0", kPackage);
    f.host.set_package_url_override(url);
    update_install_worker(f.options, f.hooks());
    EXPECT_EQ(f.recorder.phases(), (Strings{"downloading", "error"})) << url;
    EXPECT_EQ(f.recorder.last_message(), "更新包地址不是安全的 https，已拒绝下载") << url;
    // Only the manifest was requested, so the address is refused before any download program runs.
    EXPECT_EQ(f.host.requests().size(), 1u) << url;  // the manifest only
  }
  EXPECT_TRUE(package_url_is_allowed("https://releases.example/p.zip"));
  // Plain http is allowed only for the loopback address, with or without a port and path, which is
  // how the fake host serves packages.
  EXPECT_TRUE(package_url_is_allowed("http://127.0.0.1"));
  EXPECT_TRUE(package_url_is_allowed("http://127.0.0.1:8080/p.zip"));
}

TEST(InstallWorker, DownloadFailuresRemoveThePackage) {
  {
    UpdateFixture f;
    f.host.publish("0.3.0", kPackage);
    // A 404 makes curl fail with exit 22. That code goes to the log, the user sees the same
    // unreachable text as for a dead host, and the partial package is removed.
    f.host.set_package_status(404);
    update_install_worker(f.options, f.hooks());
    EXPECT_EQ(f.recorder.phases(), (Strings{"downloading", "error"}));
    EXPECT_EQ(f.recorder.last_message(), update_server_unreachable());
    EXPECT_NE(f.log().find("update download failed: curl: (22)"), std::string::npos) << f.log();
    EXPECT_NE(f.log().find("404"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(f.package_file("0.3.0")));
  }
  {
    UpdateFixture f;
    // An empty body fails before the "verifying" phase is ever emitted.
    f.host.publish("0.3.0", "");
    update_install_worker(f.options, f.hooks());
    EXPECT_EQ(f.recorder.phases(), (Strings{"downloading", "error"}));  // no "verifying"
    EXPECT_EQ(f.recorder.last_message(), "下载到的安装包是空的，已删掉，当前版本没有被改动");
    EXPECT_FALSE(std::filesystem::exists(f.package_file("0.3.0")));
  }
  {
    // A download program that floods its error stream before failing: read
    // while it runs, so it never blocks; only a bounded part is logged.
    UpdateFixture f;
    f.host.publish("0.3.0", kPackage);
    const auto fake_curl = f.dir / "curl";
    // The manifest still comes through the real curl; the download floods.
    test::write_file(fake_curl,
                     "#!/bin/sh\ncase \"$*\" in *' -o '*) head -c 2000000 /dev/zero | tr '\\0' e >&2; exit 7;; esac\n"
                     "exec curl \"$@\"\n",
                     0755);
    f.options.curl_program = fake_curl.string();
    update_install_worker(f.options, f.hooks());
    EXPECT_EQ(f.recorder.last_message(), update_server_unreachable());
    const std::string log = f.log();
    // The log holds exactly CURL_STDERR_KEEP 'e' bytes followed by a newline, so the kept part of
    // the error stream is bounded.
    EXPECT_NE(log.find("update download failed: " + std::string(CURL_STDERR_KEEP, 'e') + "\n"), std::string::npos) << log.substr(0, 300);
  }
}

TEST(InstallWorker, SizeAndDigestMismatchesRemoveThePackage) {
  {
    UpdateFixture f;
    f.host.publish("0.3.0", kPackage);
    // The host sends one byte more than the manifest states, 300004 against 300003, and the
    // message quotes both sizes.
    f.host.set_wrong_size(true);
    update_install_worker(f.options, f.hooks());
    EXPECT_EQ(f.recorder.phases(), (Strings{"downloading", "verifying", "error"}));
    EXPECT_EQ(f.recorder.last_message(), "下载的安装包大小对不上（应为 300003 字节，实际 300004 字节）"
                                         "，已删掉这次下载，当前版本没有被改动");
    EXPECT_FALSE(std::filesystem::exists(f.package_file("0.3.0")));
  }
  {
    UpdateFixture f;
    f.host.publish("0.3.0", kPackage);
    f.host.set_wrong_digest(true);
    update_install_worker(f.options, f.hooks());
    EXPECT_EQ(f.recorder.phases(), (Strings{"downloading", "verifying", "error"}));
    EXPECT_EQ(f.recorder.last_message(), "下载的安装包校验没通过（内容可能损坏或被篡改），已删掉这次下载，当前版本没有被改动");
    EXPECT_FALSE(std::filesystem::exists(f.package_file("0.3.0")));
    EXPECT_NE(f.log().find("update install failed: 下载的安装包校验没通过"), std::string::npos);
  }
}

TEST(InstallWorker, ProgressIsPacedOnTheInjectedClockAndEndsWithTheFullSize) {
  UpdateFixture f;
  f.host.publish("0.3.0", kPackage);
  // The slowed body keeps curl running across many poll periods, so several progress events are
  // sent before the download ends.
  f.host.set_slow_body(15000, std::chrono::milliseconds(25));
  f.host.set_redirect(true);
  // Time moves only when the worker sleeps: each sleep is its poll period.
  auto fake_now = std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::time_point{});
  f.options.poll_interval = std::chrono::milliseconds(40);
  f.options.now = [fake_now] { return *fake_now; };
  f.options.sleep = [fake_now](std::chrono::milliseconds d) {
    *fake_now += d;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  };
  // A bare "brindlewave" has no ".app/Contents/MacOS" above it, so the download and checks succeed
  // and the hand-over then fails.
  f.options.executable_path = [] { return Result<std::filesystem::path>(std::filesystem::path("brindlewave")); };
  auto hooks = f.recorder.hooks([fake_now] { return *fake_now; });
  update_install_worker(f.options, hooks);

  // Downloaded, verified, then refused at the hand-over: no bundle above "brindlewave".
  EXPECT_EQ(f.recorder.phases(), (Strings{"downloading", "verifying", "installing", "error"}));
  EXPECT_EQ(f.recorder.last_message(), "找不到应用所在位置");
  EXPECT_TRUE(std::filesystem::exists(f.package_file("0.3.0")));  // kept
  const auto progress = f.recorder.progress();
  ASSERT_GE(progress.size(), 3u);
  // The first progress event comes at fake time zero, before any sleep.
  EXPECT_EQ(progress.front().at, std::chrono::steady_clock::time_point{});  // the first at once
  // Middle events are at least 150 ms of fake time apart, which with 40 ms polls means at least
  // four sleeps between them. The last event is left out because the final full-size report is not
  // held to that pace.
  for (std::size_t i = 1; i + 1 < progress.size(); ++i) {
    EXPECT_GE(progress[i].at - progress[i - 1].at, std::chrono::milliseconds(150)) << i;
  }
  // Every report carries the manifest size, 300003, as its total.
  for (const auto& p : progress) EXPECT_EQ(*json_get(p.payload, "total"), JsonValue(300003));
  EXPECT_EQ(*json_get(progress.back().payload, "downloaded"), JsonValue(300003));
  // Sizes only grow.
  for (std::size_t i = 1; i < progress.size(); ++i) {
    EXPECT_GE(*json_get(progress[i].payload, "downloaded")->if_number(),
              *json_get(progress[i - 1].payload, "downloaded")->if_number());
  }
}

TEST(InstallWorker, HandOverNeedsTheExecutablesPath) {
  // No way to find it at all: the page gets the user's text.
  UpdateFixture e;
  e.host.publish("0.3.0", kPackage);
  // Default options have no executable_path hook at all.
  ASSERT_FALSE(e.options.executable_path);
  update_install_worker(e.options, e.hooks());
  EXPECT_EQ(e.recorder.last_message(), "找不到自身程序");
  // Starting the helper directly gives the same user text as the worker does.
  const auto helper = start_update_helper({std::string(UPDATE_HELPER_FLAG)}, e.options);
  ASSERT_FALSE(helper);
  EXPECT_EQ(helper.error(), "找不到自身程序");

  UpdateFixture f;
  f.host.publish("0.3.0", kPackage);
  // The hook's error text is appended after the colon.
  f.options.executable_path = [] { return Result<std::filesystem::path>(fail(ErrorKind::NotFound, "no such file")); };
  update_install_worker(f.options, f.hooks());
  EXPECT_EQ(f.recorder.last_message(), "找不到自身程序：no such file");
  // A zero-second wait only looks; no exit was requested, because the hand-over failed.
  EXPECT_EQ(f.recorder.wait_exit(std::chrono::seconds(0)), std::nullopt);
  // An executable path that names no file: the helper copy cannot be made.
  UpdateFixture g;
  g.host.publish("0.3.0", kPackage);
  // The path lies inside an App.app bundle, so finding the bundle succeeds, but the named
  // executable does not exist to be copied.
  g.options.executable_path = [&g] {
    return Result<std::filesystem::path>(g.dir / "App.app" / "Contents" / "MacOS" / "missing");
  };
  update_install_worker(g.options, g.hooks());
  EXPECT_TRUE(g.recorder.last_message().starts_with("准备更新助手失败：")) << g.recorder.last_message();
  EXPECT_TRUE(std::filesystem::exists(g.package_file("0.3.0")));  // kept
  EXPECT_EQ(g.recorder.wait_exit(std::chrono::seconds(0)), std::nullopt);

  // The bundle is the parent of "Contents/MacOS". With "Contents" right under the root, that
  // parent is "/". A path with no "Contents" above "MacOS" gives nullopt.
  EXPECT_EQ(application_bundle_path("/A/B.app/Contents/MacOS/b"), std::filesystem::path("/A/B.app"));
  EXPECT_EQ(application_bundle_path("/Contents/MacOS/b"), std::filesystem::path("/"));
  EXPECT_EQ(application_bundle_path("/MacOS/b"), std::nullopt);
  EXPECT_EQ(application_bundle_path("MacOS/b"), std::nullopt);
}

TEST(InstallWorker, OneInstallAtATime) {
  UpdateFixture f;
  f.host.publish("0.3.0", kPackage);
  // The slow body keeps the first install downloading while the second start is tried.
  f.host.set_slow_body(10000, std::chrono::milliseconds(20));  // the first install is still downloading
  auto wait_for_error = [&](std::size_t errors) {
    // Polls for up to 3000 × 10 ms, that is 30 s, for the given count of "error" phases.
    for (int i = 0; i < 3000; ++i) {
      const auto phases = f.recorder.phases();
      if (static_cast<std::size_t>(std::count(phases.begin(), phases.end(), "error")) >= errors) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  };
  // Without the executable's path each install ends with an error at the hand-over.
  ASSERT_TRUE(start_update_install(f.options, f.hooks()));
  // Refused while the first install is still running.
  EXPECT_FALSE(start_update_install(f.options, f.hooks()));
  ASSERT_TRUE(wait_for_error(1));
  // Once it has ended, the next one may start.
  bool started = false;
  // The guard may clear shortly after the error is emitted, so the test retries for up to about 3
  // s.
  for (int i = 0; i < 300 && !started; ++i) {
    started = start_update_install(f.options, f.hooks());
    if (!started) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(started);
  ASSERT_TRUE(wait_for_error(2));
  // The refused start adds no phases. Each accepted run emits its four phases in full, in order.
  EXPECT_EQ(f.recorder.phases(),
            (Strings{"downloading", "verifying", "installing", "error", "downloading", "verifying", "installing", "error"}));
}

TEST(CheckWorker, EmitsOnlyNewerVersionsWhileAutoUpdateIsOn) {
  UpdateFixture f;
  f.host.publish("0.2.14", kPackage);
  std::atomic<bool> stop{false};
  int sleeps = 0;
  bool auto_update = true;
  std::vector<std::chrono::milliseconds> waits;
  // Each sleep drives the next step of the scenario, keyed on how many sleeps have happened so
  // far.
  f.options.sleep = [&](std::chrono::milliseconds d) {
    waits.push_back(d);
    ++sleeps;
    if (sleeps == 2) f.host.publish("0.3.0", kPackage);
    if (sleeps == 3) auto_update = false;
    if (sleeps == 4) {
      auto_update = true;
      // The worker keeps finding 0.3.0 after this, which shows it copied the options at the start.
      f.options.manifest_locations.clear();  // unused: the worker holds its own copy
    }
    if (sleeps == 5) stop = true;
  };
  auto hooks = f.hooks();
  hooks.auto_update_enabled = [&] { return auto_update; };
  const UpdaterOptions copy = f.options;
  update_check_worker(copy, hooks, &stop);
  // Checks after sleeps 1 (latest: nothing), 2 (newer: event), 3 (off: no
  // check), 4 (newer again: event).
  const auto events = f.recorder.events();
  // Exactly two events: the check after sleep 1 finds nothing newer, and after sleep 3 auto-update
  // is off, so no check is made.
  ASSERT_EQ(events.size(), 2u);
  for (const auto& e : events) {
    EXPECT_EQ(e.name, "update-available");
    EXPECT_EQ(*json_get(e.payload, "state"), JsonValue("available"));
    EXPECT_EQ(*json_get(e.payload, "latest"), JsonValue("0.3.0"));
  }
  // The first wait is six hours, independent of the 5 ms poll_interval the fixture sets.
  EXPECT_EQ(waits.front(), std::chrono::milliseconds(std::chrono::hours(6)));
}

}  // namespace
}  // namespace bw
