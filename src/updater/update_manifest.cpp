/*
 * Turns a release manifest's JSON text into an UpdateManifest, refusing it with a user text at the
 * first missing or malformed member, and compares version texts as three unsigned numbers.
 * parse_update_manifest checks the version with parse_version, then hands each member of
 * "packages" in document order to take_package, which validates its url, digest and size. The
 * check-result writer picks the "macos" package through find_macos_package and the
 * available/latest state through is_newer_version.
 */
#include "updater/update_manifest.h"

#include <charconv>
#include <cmath>

#include "foundation/json.h"
#include "foundation/text.h"
#include "updater/trim.h"

namespace bw {
namespace {

// Lets every failure path return a plain text; the unexpected converts into the ManifestResult or
// package result at each return.
std::unexpected<std::string> broken(std::string text) { return std::unexpected(std::move(text)); }

// Both cases pass here; lower_ascii below stores the digest lower-case, so upper- and lower-case
// digests give equal packages.
bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// A manifest size as whole bytes: the fraction dropped; negatives are refused
// by the caller, and so is anything at or above 2^64 (1e30, infinity), which a
// plain conversion would turn into nonsense.
std::optional<std::uint64_t> size_from_number(double value) {
  // NaN and negatives give none, so a size of -1 fails as a bad size instead of wrapping; 1536.9
  // becomes 1536 after the floor.
  if (std::isnan(value) || value < 0) return std::nullopt;
  const double whole = std::floor(value);
  // 2^64 is exact as a double; 1e30 and infinity compare at or above it and give none, while the
  // largest double below it still fits the cast.
  if (whole >= 18446744073709551616.0) return std::nullopt;
  return static_cast<std::uint64_t>(whole);
}

std::expected<UpdatePackage, std::string> take_package(const std::string& name, const JsonValue& value) {
  UpdatePackage p;
  p.name = name;
  const JsonValue* url = value.is_object() ? json_get(value, "url") : nullptr;
  if (url == nullptr || !url->is_string()) return broken("更新清单里 " + name + " 包缺少下载地址");
  p.url = *url->if_string();
  const JsonValue* sha = json_get(value, "sha256");
  if (sha == nullptr || !sha->is_string()) return broken("更新清单里 " + name + " 包缺少校验值");
  const std::string& digest = *sha->if_string();
  // Length comes first: a 63-character digest is already false, and the loop's && keeps it false.
  bool hex = digest.size() == 64;
  for (char c : digest) hex = hex && is_hex_digit(c);
  if (!hex) return broken("更新清单里 " + name + " 包的校验值格式不对");
  p.sha256 = lower_ascii(digest);
  const JsonValue* size = json_get(value, "size");
  if (size == nullptr || !size->is_number()) return broken("更新清单里 " + name + " 包缺少大小");
  const auto bytes = size_from_number(*size->if_number());
  if (!bytes) return broken("更新清单里 " + name + " 包的大小不对");
  p.size = *bytes;
  return p;
}

}  // namespace

ManifestResult parse_update_manifest(std::string_view text) {
  auto doc = json_parse(text);
  if (!doc) return broken("更新清单无法解析：" + doc.error());
  UpdateManifest m;
  const JsonValue* version = json_get(*doc, "version");
  if (version == nullptr || !version->is_string()) return broken("更新清单缺少版本号");
  m.version = *version->if_string();
  // Only checked; the text is kept as written, so " v1.2 " is stored with its spaces and "v".
  if (!parse_version(m.version)) return broken("更新清单里的版本号「" + m.version + "」格式不对");
  const JsonValue* packages = json_get(*doc, "packages");
  if (packages == nullptr) return broken("更新清单缺少 packages");
  const JsonValue::Object* members = packages->if_object();
  if (members == nullptr || members->empty()) return broken("更新清单里没有任何安装包");
  // The first package that fails stops the loop; later ones are never looked at.
  for (const auto& [name, value] : *members) {
    auto p = take_package(name, value);
    if (!p) return broken(std::move(p.error()));
    m.packages.push_back(std::move(*p));
  }
  m.released_at = json_read_string_or(*doc, "released_at", "");
  m.notes = json_read_string_or(*doc, "notes", "");
  return m;
}

std::optional<VersionTriple> parse_version(std::string_view text) {
  text = trim_unicode_whitespace(text);
  // Only a lower-case "v", and only once: "V1" and "vv1" then fail the digit check.
  if (!text.empty() && text.front() == 'v') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t parts[3] = {0, 0, 0};
  std::size_t count = 0;
  for (;;) {
    const std::size_t dot = text.find('.');
    const std::string_view part = text.substr(0, dot);
    if (count == 3 || part.empty()) return std::nullopt;
    for (char c : part) {
      if (c < '0' || c > '9') return std::nullopt;
    }
    // A digit run beyond 2^64-1 gives result_out_of_range and so none.
    const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), parts[count]);
    if (ec != std::errc{} || end != part.data() + part.size()) return std::nullopt;
    ++count;
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  return VersionTriple{parts[0], parts[1], parts[2]};
}

bool is_newer_version(std::string_view text, std::string_view running) {
  const auto theirs = parse_version(text);
  const auto ours = parse_version(running);
  // The defaulted <=> compares major, then minor, then patch: "1.10.0" beats "1.9.9"; an
  // unparseable text on either side gives false.
  return theirs && ours && *theirs > *ours;
}

std::optional<UpdatePackage> find_macos_package(const std::vector<UpdatePackage>& packages) {
  for (const UpdatePackage& p : packages) {
    if (p.name == MACOS_PACKAGE_NAME) return p;
  }
  return std::nullopt;
}

std::string update_check_result_json(const UpdateManifest& manifest, std::string_view running) {
  const auto package = find_macos_package(manifest.packages);
  std::string filename;
  if (package) {
    // The file name is what follows the last '/': ".../app-1.2.3.zip" gives "app-1.2.3.zip"; a url
    // without '/' is used whole.
    const std::size_t slash = package->url.rfind('/');
    filename = slash == std::string::npos ? package->url : package->url.substr(slash + 1);
  }
  JsonValue result = JsonValue::object();
  // Without a "macos" package the state still follows the version, while url, filename and sha256
  // are empty and size is 0.
  result.add("state", is_newer_version(manifest.version, running) ? "available" : "latest");
  result.add("current", running);
  result.add("latest", manifest.version);
  result.add("notes", manifest.notes);
  result.add("released_at", manifest.released_at);
  result.add("url", package ? package->url : std::string());
  result.add("filename", filename);
  result.add("sha256", package ? package->sha256 : std::string());
  result.add("size", package ? static_cast<double>(package->size) : 0.0);
  return json_to_text(result);
}

}  // namespace bw
