/*
 * Covers the update manifest parser, the version parser and comparison, and the JSON the update
 * check returns. Manifests are built as text by two small helpers so each failing case changes one
 * member, and every failure must name its own reason. The comparison cases are checked against the
 * running version 0.2.14, which also shows in the check result's "current" field.
 */
#include <gtest/gtest.h>

#include <string>

#include "foundation/json.h"
#include "updater/update_manifest.h"

namespace bw {
namespace {

const std::string kDigest(64, 'a');

std::string manifest_with(std::string_view version_member, std::string_view packages_member) {
  // A comma goes in only when both members are present, so either one can be left out on its own
  // to test that it is missing.
  const bool both = !version_member.empty() && !packages_member.empty();
  return "{" + std::string(version_member) + (both ? "," : "") + std::string(packages_member) + "}";
}

// Wraps the given fields as the macos package, the only entry of "packages".
std::string package_json(std::string_view fields) { return R"("packages":{"macos":{)" + std::string(fields) + "}}"; }

TEST(UpdateManifest, ParsesAllMembersAndKeepsPackageOrder) {
  // Members that can be normalized: the version keeps its leading space, the uppercase digest is
  // stored lowercase, the size 10.7 becomes 10, and "extra" is ignored.
  const std::string text = R"({"version":" v1.4.0","released_at":"2026-12-01","notes":"好",
    "extra":1,"packages":{"linux":{"url":"https://x/l.zip","sha256":")" +
                           std::string(64, 'B') + R"(","size":10.7},
    "macos":{"url":"https://x/m.zip","sha256":")" + kDigest + R"(","size":0}}})";
  auto m = parse_update_manifest(text);
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->version, " v1.4.0");  // kept as written
  EXPECT_EQ(m->released_at, "2026-12-01");
  EXPECT_EQ(m->notes, "好");
  ASSERT_EQ(m->packages.size(), 2u);
  // Packages keep their document order, linux first, even though only macos is used.
  EXPECT_EQ(m->packages[0], (UpdatePackage{"linux", "https://x/l.zip", std::string(64, 'b'), 10}));
  EXPECT_EQ(m->packages[1], (UpdatePackage{"macos", "https://x/m.zip", kDigest, 0}));
  EXPECT_EQ(find_macos_package(m->packages), m->packages[1]);
}

TEST(UpdateManifest, EachBrokenMemberHasItsOwnText) {
  const std::string url = R"("url":"https://x/m.zip")";
  const std::string sha = R"("sha256":")" + kDigest + R"(")";
  const struct {
    std::string text;
    std::string error;
  } cases[] = {
      {"{", ""},  // parse error, checked by prefix below
      {manifest_with("", package_json(url + "," + sha + R"(,"size":1)")), "更新清单缺少版本号"},
      {manifest_with(R"("version":1)", package_json(url)), "更新清单缺少版本号"},
      {manifest_with(R"("version":"1.2.3.4")", package_json(url)), "更新清单里的版本号「1.2.3.4」格式不对"},
      {manifest_with(R"("version":"1.2a")", package_json(url)), "更新清单里的版本号「1.2a」格式不对"},
      {manifest_with(R"("version":"1.0")", ""), "更新清单缺少 packages"},
      {manifest_with(R"("version":"1.0")", R"("packages":{})"), "更新清单里没有任何安装包"},
      {manifest_with(R"("version":"1.0")", R"("packages":[])"), "更新清单里没有任何安装包"},
      {manifest_with(R"("version":"1.0")", R"("packages":{"macos":"x"})"), "更新清单里 macos 包缺少下载地址"},
      {manifest_with(R"("version":"1.0")", package_json(sha)), "更新清单里 macos 包缺少下载地址"},
      {manifest_with(R"("version":"1.0")", package_json(url)), "更新清单里 macos 包缺少校验值"},
      {manifest_with(R"("version":"1.0")", package_json(url + R"(,"sha256":")" + std::string(63, 'a') + "\"")),
       "更新清单里 macos 包的校验值格式不对"},
      {manifest_with(R"("version":"1.0")", package_json(url + R"(,"sha256":")" + std::string(65, 'a') + "\"")),
       "更新清单里 macos 包的校验值格式不对"},
      {manifest_with(R"("version":"1.0")", package_json(url + R"(,"sha256":")" + std::string(63, 'a') + "g\"")),
       "更新清单里 macos 包的校验值格式不对"},
      {manifest_with(R"("version":"1.0")", package_json(url + "," + sha)), "更新清单里 macos 包缺少大小"},
      {manifest_with(R"("version":"1.0")", package_json(url + "," + sha + R"(,"size":"5")")), "更新清单里 macos 包缺少大小"},
      {manifest_with(R"("version":"1.0")", package_json(url + "," + sha + R"(,"size":-1)")), "更新清单里 macos 包的大小不对"},
      // Beyond 64 bits: refused instead of wrapping around.
      {manifest_with(R"("version":"1.0")", package_json(url + "," + sha + R"(,"size":1e30)")), "更新清单里 macos 包的大小不对"},
      {manifest_with(R"("version":"1.0")", package_json(url + "," + sha + R"(,"size":1e999)")), "更新清单里 macos 包的大小不对"},
      // A bad package that is not ours still fails the manifest.
      {manifest_with(R"("version":"1.0")", R"("packages":{"win":{"url":"u"}})"), "更新清单里 win 包缺少校验值"},
  };
  for (const auto& c : cases) {
    auto m = parse_update_manifest(c.text);
    ASSERT_FALSE(m) << c.text;
    if (c.error.empty()) {
      EXPECT_TRUE(m.error().starts_with("更新清单无法解析：")) << m.error();
      EXPECT_GT(m.error().size(), std::string("更新清单无法解析：").size());
    } else {
      EXPECT_EQ(m.error(), c.error) << c.text;
    }
  }
}

TEST(UpdateManifest, LargestWholeSizeIsKeptAndOptionalTextsDefault) {
  // 18446744073709549568 is 2^64 - 2048, the largest double below 2^64, so it is whole and still
  // fits 64 bits; notes given as a number fall back to empty.
  auto m = parse_update_manifest(R"({"version":"1","notes":5,"packages":{"macos":{"url":"u","sha256":")" + kDigest +
                                 R"(","size":18446744073709549568}}})");
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->packages[0].size, 18446744073709549568ull);
  EXPECT_EQ(m->notes, "");
  EXPECT_EQ(m->released_at, "");
}

TEST(Version, ParsesAndCompares) {
  EXPECT_EQ(parse_version("1.2.3"), (VersionTriple{1, 2, 3}));
  // Surrounding whitespace and one lowercase v are dropped; missing parts count as 0, so "0.2" is
  // 0.2.0.
  EXPECT_EQ(parse_version(" v0.2 \n"), (VersionTriple{0, 2, 0}));
  EXPECT_EQ(parse_version("7"), (VersionTriple{7, 0, 0}));
  EXPECT_EQ(parse_version("\u3000v1.0.0"), (VersionTriple{1, 0, 0}));
  // 2^64 - 1 is accepted per part; the bad list below shows 2^64 is refused rather than wrapping.
  EXPECT_EQ(parse_version("18446744073709551615.0.1"), (VersionTriple{18446744073709551615ull, 0, 1}));
  for (const char* bad : {"", "v", " ", "V1.0", "vv1", "1..2", ".1", "1.", "1.2.3.4", "1.2a", "+1", "-1", "1 .2",
                          "18446744073709551616", "1,2"}) {
    EXPECT_FALSE(parse_version(bad)) << bad;
  }
  const struct {
    const char* version;
    bool newer;
  } cases[] = {{"0.2.14", false}, {"v0.2.14", false}, {"0.2.13", false}, {"0.1.99", false},
               {"0.2.15", true},   {"0.3", true},       {"1", true},       {"v0.10.0", true},
               {"0.2.14.1", false}, {"0.2.x", false}};
  // Each case is compared with 0.2.14: equal or older is false, as is any text that does not
  // parse, such as a four-part version.
  for (const auto& c : cases) EXPECT_EQ(is_newer_version(c.version), c.newer) << c.version;
  // The two-argument form also gives false when the current version is unparsable.
  EXPECT_FALSE(is_newer_version("2.0", "not a version"));
}

TEST(UpdateCheckResult, NamesTheMacosPackageOrEmptyFields) {
  UpdateManifest m{"0.3.0", "2026-12-01", "说明", {{"macos", "https://h/d/Brindlewave-0.3.0.zip?sig=1", kDigest, 42}}};
  auto doc = json_parse(update_check_result_json(m));
  ASSERT_TRUE(doc);
  const std::string expected = R"({"state":"available","current":"0.2.14","latest":"0.3.0","notes":"说明",
      "released_at":"2026-12-01","url":"https://h/d/Brindlewave-0.3.0.zip?sig=1",
      "filename":"Brindlewave-0.3.0.zip?sig=1","sha256":")" + kDigest + R"(","size":42})";
  EXPECT_EQ(update_check_result_json(m), json_to_text(*json_parse(expected)));

  // The same version as the running one gives state "latest", and with no macos package every
  // package field stays empty or zero.
  UpdateManifest same{"v0.2.14", "", "", {{"win", "https://h/w.zip", kDigest, 7}}};
  const std::string latest = R"({"state":"latest","current":"0.2.14","latest":"v0.2.14","notes":"",
      "released_at":"","url":"","filename":"","sha256":"","size":0})";
  EXPECT_EQ(update_check_result_json(same), json_to_text(*json_parse(latest)));

  UpdateManifest bare{"1", "", "", {{"macos", "no-slash", kDigest, 1}}};
  // A URL with no slash gives the whole URL as the filename.
  EXPECT_EQ(*json_get(*json_parse(update_check_result_json(bare)), "filename"), JsonValue("no-slash"));
}

}  // namespace
}  // namespace bw
