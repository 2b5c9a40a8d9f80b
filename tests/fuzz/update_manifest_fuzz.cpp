// The release manifest parser over any text from the update server: it never
// crashes, and what it accepts holds only checked values: a version that
// parses, digests of 64 lower-case hexadecimal digits, and a check result
// that is itself valid JSON naming that version.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "foundation/json.h"
#include "fuzz/fuzz_target.h"
#include "updater/update_manifest.h"

namespace {

void require(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "property failed: %s\n", what);
  std::abort();
}

}  // namespace

BW_FUZZ_TARGET(update_manifest) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto manifest = bw::parse_update_manifest(text);
  if (!manifest) {
    require(!manifest.error().empty(), "a refusal has a text");
    return 0;
  }
  require(bw::parse_version(manifest->version).has_value(), "the version parses");
  require(!bw::is_newer_version(manifest->version, manifest->version), "a version is not newer than itself");
  require(!manifest->packages.empty(), "at least one package");
  for (const auto& p : manifest->packages) {
    require(p.sha256.size() == 64, "digest length");
    for (char c : p.sha256) require((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'), "digest digits");
  }
  auto result = bw::json_parse(bw::update_check_result_json(*manifest));
  require(result.has_value(), "the check result is JSON");
  const bw::JsonValue* latest = bw::json_get(*result, "latest");
  require(latest != nullptr && latest->if_string() && *latest->if_string() == manifest->version, "latest");
  return 0;
}
