#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "foundation/subprocess.h"
#include "support/fake_release_host.h"
#include "support/temp_dir.h"
#include "updater/manifest_fetch.h"
#include "updater/update_check.h"
#include "updater/update_install.h"

namespace bw {
namespace {

using test::FakeReleaseHost;

UpdaterOptions locations(std::vector<std::string> urls) {
  UpdaterOptions o;
  o.manifest_locations = std::move(urls);
  return o;
}

TEST(ManifestFetch, TakesTheFirstLocationThatAnswers) {
  FakeReleaseHost host;
  host.publish("0.3.0", "package bytes");
  auto m = fetch_update_manifest(locations({host.unreachable_url(), host.manifest_url()}));
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->version, "0.3.0");
  ASSERT_EQ(m->packages.size(), 1u);
  EXPECT_EQ(m->packages[0].size, 13u);
  EXPECT_EQ(m->packages[0].url, host.base_url() + "/packages/Brindlewave.zip");

  // Through a redirect on the same (plain, loopback) host.
  host.set_redirect(true);
  auto redirected = fetch_update_manifest(locations({host.manifest_url()}));
  ASSERT_TRUE(redirected) << redirected.error();
  EXPECT_EQ(*redirected, *m);

  // The check result as check_update gives it.
  auto checked = check_update(locations({host.manifest_url()}));
  ASSERT_TRUE(checked) << checked.error();
  EXPECT_NE(checked->find("\"state\": \"available\""), std::string::npos) << *checked;
}

TEST(ManifestFetch, FailuresGiveTheLastAttemptsText) {
  FakeReleaseHost primary, fallback;
  fallback.publish("0.3.0", "p");
  EXPECT_EQ(fetch_update_manifest(locations({primary.unreachable_url(), fallback.unreachable_url()})).error(),
            update_server_unreachable());
  EXPECT_EQ(check_update(locations({primary.unreachable_url()})).error(), update_server_unreachable());

  // Not UTF-8 at the primary, nothing at the fallback: the last text counts.
  primary.set_manifest_override("{\"version\":\"\xff\"}");
  EXPECT_EQ(fetch_update_manifest(locations({primary.manifest_url(), fallback.unreachable_url()})).error(),
            update_server_unreachable());
  EXPECT_EQ(fetch_update_manifest(locations({primary.manifest_url()})).error(), "更新服务器返回了无法识别的内容");
  // Not UTF-8 at the primary, a good fallback: the fallback's manifest.
  EXPECT_TRUE(fetch_update_manifest(locations({primary.manifest_url(), fallback.manifest_url()})));

  // A broken manifest is final: the fallback is not asked.
  primary.set_manifest_override("{\"version\":");
  const auto asked_before = fallback.requests().size();
  auto broken = fetch_update_manifest(locations({primary.manifest_url(), fallback.manifest_url()}));
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().starts_with("更新清单无法解析：")) << broken.error();
  EXPECT_EQ(fallback.requests().size(), asked_before);

  // An answer far larger than any manifest is not held.
  primary.set_manifest_override(std::string(MANIFEST_MAX_BYTES + 10, ' '));
  EXPECT_EQ(fetch_update_manifest(locations({primary.manifest_url()})).error(), "更新服务器返回了无法识别的内容");
}

TEST(ManifestFetch, CommandLinesKeepHttpsRedirectsOnHttps) {
  UpdaterOptions o;
  EXPECT_EQ(manifest_curl_command("https://releases.example/m.json", o),
            (std::vector<std::string>{"curl", "-q", "-fsSL", "--max-time", "10", "--proto-redir", "=https",
                                      "https://releases.example/m.json"}));
  EXPECT_EQ(manifest_curl_command("http://127.0.0.1:9/m.json", o),
            (std::vector<std::string>{"curl", "-q", "-fsSL", "--max-time", "10", "http://127.0.0.1:9/m.json"}));
  EXPECT_EQ(download_curl_command("https://h/p[1-9].zip", "/u/p.zip", o),
            (std::vector<std::string>{"curl", "-q", "-fsSL", "--max-time", "600", "--proto-redir", "=https", "--globoff", "-o",
                                      "/u/p.zip", "https://h/p[1-9].zip"}));
  for (const auto& location : default_manifest_locations()) {
    EXPECT_TRUE(location.starts_with("https://")) << location;
    EXPECT_TRUE(location.ends_with("/releases/brindlewave-latest.json")) << location;
  }
}

// A curl configuration file of the user's that would fail every transfer
// (any body above one byte is refused) changes neither the manifest fetch nor
// the package download.
TEST(ManifestFetch, TheUsersCurlConfigurationIsNotRead) {
  FakeReleaseHost host;
  host.publish("0.3.0", "package bytes");
  test::TempDir home;
  {
    std::ofstream rc(home / ".curlrc");
    rc << "max-filesize = 1\n";
  }
  test::ScopedEnv curl_home("CURL_HOME", home.path().string());
  test::ScopedEnv user_home("HOME", home.path().string());

  auto m = fetch_update_manifest(locations({host.manifest_url()}));
  ASSERT_TRUE(m) << m.error();
  ASSERT_EQ(m->packages.size(), 1u);

  SpawnOptions spawn;
  spawn.argv = download_curl_command(m->packages[0].url, home / "p.zip", UpdaterOptions{});
  auto child = Subprocess::spawn(spawn);
  ASSERT_TRUE(child);
  auto status = child->wait();
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->success()) << status->code;
  std::ifstream in(home / "p.zip", std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "package bytes");
}

}  // namespace
}  // namespace bw
