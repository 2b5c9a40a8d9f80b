// The release manifest: a small JSON document on the update server naming the
// newest version and, per platform, one package with its SHA-256 digest and
// size. This file checks and parses it, parses and compares version texts,
// and writes the check result the pages are shown.
//
// Pure functions on values; any thread. Error texts are the user's texts
// (Simplified Chinese), returned as they are to the pages.
#pragma once

#include <compare>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/app_version.h"

namespace bw {

// The version of this program (what `app_version` reports too).
inline constexpr std::string_view RUNNING_VERSION = APP_VERSION;

// The one user text for every failure to reach the update server.
inline std::string update_server_unreachable() { return "连不上更新服务器，请检查网络后重试"; }

// Name of the package this application installs.
inline constexpr std::string_view MACOS_PACKAGE_NAME = "macos";

struct UpdatePackage {
  std::string name;    // the member key in "packages"
  std::string url;     // download address
  std::string sha256;  // 64 lower-case hexadecimal digits
  std::uint64_t size = 0;

  bool operator==(const UpdatePackage&) const = default;
};

struct UpdateManifest {
  std::string version;  // as written (not trimmed)
  std::string released_at;
  std::string notes;
  std::vector<UpdatePackage> packages;  // in document order

  bool operator==(const UpdateManifest&) const = default;
};

// Manifest failures are user texts; the caller shows, logs or drops them.
using ManifestResult = std::expected<UpdateManifest, std::string>;

// Checks and takes the members of a manifest document (already known to be
// UTF-8). The first broken member decides the error text; a package with a bad
// field fails the whole manifest even when it is not the one we install.
ManifestResult parse_update_manifest(std::string_view text);

struct VersionTriple {
  std::uint64_t major = 0, minor = 0, patch = 0;
  auto operator<=>(const VersionTriple&) const = default;
};

// "1.2.3", " v1.2 ", "7": white space trimmed, one lower-case "v" dropped, at
// most three dot-separated parts of decimal digits each fitting in 64 bits,
// missing parts 0. Anything else is none.
std::optional<VersionTriple> parse_version(std::string_view text);

// True only when both texts parse and `text` is the greater version.
bool is_newer_version(std::string_view text, std::string_view running = RUNNING_VERSION);

// The first package named exactly "macos".
std::optional<UpdatePackage> find_macos_package(const std::vector<UpdatePackage>& packages);

// The check result as the pages read it: state, current, latest, notes,
// released_at, url, filename, sha256, size (two-space indented JSON text).
std::string update_check_result_json(const UpdateManifest& manifest, std::string_view running = RUNNING_VERSION);

}  // namespace bw
