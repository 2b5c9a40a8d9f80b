// The peer nonce prefixes this computer has taken in relayed sessions, kept
// per pair in "relayseen.json" in the configuration directory, so that a
// relay which recorded a session cannot play it back later: the records of a
// session open only under the prefix its handshake frame named, and a
// prefix met again for the same pair is refused (docs/files.md).
//
// A pair is named by a one-way hash of its relay key. The key comes from the
// pair's shared secret, which the relay never sees, so the relay can neither
// choose a pair's name nor move a recorded session under another name; and
// records sealed under one key open under no other, so the key is exactly
// the reach of a replay. Nothing the relay says (device ids of its welcome)
// takes part.
//
// A prefix is written down only once a record sealed under it has opened
// (RelayOpener's first-record check): the handshake frame itself is not
// authenticated, and a relay that could fill the list with forged frames
// would push a recorded prefix out of it.
//
// Bounded: the latest `per_pair` prefixes of each pair and the `pairs` pairs
// used last; older entries are dropped. Every change is a read-merge-write of
// the whole file under one process-wide lock, written to an owner-only
// temporary file and renamed over it. A file that does not parse is set
// aside as a damaged settings.json is and the list starts afresh; a file
// that cannot be read at all fails every call (a handshake is then refused
// rather than left unguarded).
//
// A value holding a path; any thread.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/relay/relay_records.h"
#include "foundation/error.h"
#include "foundation/sha256.h"

namespace bw {

inline constexpr std::string_view RELAY_SEEN_FILE_NAME = "relayseen.json";
// A file larger than this is damaged: the bounds keep a whole one near 1 MiB.
inline constexpr std::size_t RELAY_SEEN_FILE_MAX_BYTES = 4u << 20;

struct RelaySeenBounds {
  std::size_t per_pair = 4096;
  std::size_t pairs = 32;
};

// One pair's prefixes, oldest first.
struct RelaySeenPair {
  Digest pair{};
  std::vector<RelayNoncePrefix> prefixes;
  bool operator==(const RelaySeenPair&) const = default;
};

// The name of the pair whose relay key is `key` in the file.
Digest relay_seen_pair_name(const Digest& key);

// The file's pairs, least recently used first; none when the text is not a
// JSON object (the file is damaged). Entries that are not an object with a
// 64-digit hexadecimal "pair" and a "prefixes" text of 8-digit groups are
// skipped; so are pairs and prefixes beyond `bounds` (the oldest go).
std::optional<std::vector<RelaySeenPair>> relay_seen_from_text(std::string_view text, const RelaySeenBounds& bounds);
// The file's text for those pairs.
std::string relay_seen_to_text(const std::vector<RelaySeenPair>& pairs);

class RelaySeenPrefixes {
 public:
  explicit RelaySeenPrefixes(const std::filesystem::path& config_dir, RelaySeenBounds bounds = {})
      : path_(config_dir / RELAY_SEEN_FILE_NAME), bounds_(bounds) {}

  // Whether `prefix` was written down for the pair of `key`; an error when
  // the file cannot be read.
  Result<bool> seen(const Digest& key, const RelayNoncePrefix& prefix) const;
  // Writes `prefix` down for the pair of `key`: true when added, false when
  // it was there already (nothing is written then); an error when the file
  // cannot be read or written (logged).
  Result<bool> remember(const Digest& key, const RelayNoncePrefix& prefix) const;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  RelaySeenBounds bounds_;
};

}  // namespace bw
