// Fetching the release manifest: `curl` runs once per location, in order,
// until one answers with UTF-8 text; that text is then checked as the
// manifest (a broken manifest is not retried elsewhere).
//
// Stateless; any thread, several fetches at once. Blocks the caller for as
// long as `curl` runs (its own limit per location). Never logs.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "updater/update_manifest.h"
#include "updater/updater_options.h"

namespace bw {

// A manifest larger than this is not a manifest: the fetch stops reading and
// treats the answer as unrecognisable.
inline constexpr std::size_t MANIFEST_MAX_BYTES = 1 << 20;

// Keeps `curl` from following a redirect from an https address to anything
// but https: {"--proto-redir", "=https"} for https addresses, nothing else.
std::vector<std::string> redirect_guard_arguments(std::string_view url);

// The whole command line for one location: the program, "-fsSL",
// "--max-time", <secs>, the redirect guard, the location.
std::vector<std::string> manifest_curl_command(std::string_view location, const UpdaterOptions& options);

// The manifest from the first location that answers, or the user text of the
// last failure (update_server_unreachable() when none answered).
ManifestResult fetch_update_manifest(const UpdaterOptions& options = {});

}  // namespace bw
