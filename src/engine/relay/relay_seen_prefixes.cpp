/*
 * Keeps, per pair, the peer nonce prefixes already taken, in one JSON file. seen only reads;
 * remember reads, merges one prefix and writes the whole file back. Both hold one process-wide
 * mutex, so two writers in the process cannot lose each other's change. load_seen_locked turns a
 * missing file into an empty list, a damaged one into an empty list once it is set aside, and an
 * unreadable one into an error. relay_seen_from_text and relay_seen_to_text convert between text
 * and list, and trim_seen keeps the list within its bounds.
 */
#include "engine/relay/relay_seen_prefixes.h"

#include <algorithm>
#include <mutex>
#include <system_error>

#include "foundation/engine_log.h"
#include "foundation/file_io.h"
#include "foundation/json.h"
#include "foundation/text.h"

namespace bw {
namespace {

// Hashed after the key, so the name in the file is not the key itself nor
// any other value derived from the pair's secret.
constexpr std::string_view SEEN_PAIR_LABEL = "brindlewave-relay-seen-pair";

// Serialises every read-merge-write of the file in the process.
std::mutex& seen_file_mutex() {
  static std::mutex m;
  return m;
}

std::optional<RelaySeenPair> seen_pair_from_json(const JsonValue& element) {
  const std::optional<std::string> name = json_opt_string(element, "pair");
  const std::optional<std::string> hex = json_opt_string(element, "prefixes");
  // The name must be exactly twice the digest size in hex digits, so a decoded name fills out.pair
  // whole; an entry failing any check is skipped by the caller, not treated as a damaged file.
  if (!name || !hex || name->size() != 2 * sizeof(Digest)) return std::nullopt;
  const std::optional<std::vector<std::uint8_t>> pair = hex_decode(*name);
  if (!pair) return std::nullopt;
  RelaySeenPair out;
  std::copy(pair->begin(), pair->end(), out.pair.begin());
  // An empty "prefixes" text is a pair with no prefixes yet, which is how relay_seen_to_text
  // writes one.
  if (hex->empty()) return out;
  const std::optional<std::vector<std::uint8_t>> bytes = hex_decode(*hex);
  // Prefixes are stored back to back: with 8-digit groups, 24 digits decode to 12 bytes and give 3
  // prefixes, while 20 digits (10 bytes) reject the entry.
  if (!bytes || bytes->size() % sizeof(RelayNoncePrefix) != 0) return std::nullopt;
  out.prefixes.reserve(bytes->size() / sizeof(RelayNoncePrefix));
  for (std::size_t i = 0; i < bytes->size(); i += sizeof(RelayNoncePrefix)) {
    RelayNoncePrefix prefix{};
    std::copy_n(bytes->begin() + static_cast<std::ptrdiff_t>(i), prefix.size(), prefix.begin());
    out.prefixes.push_back(prefix);
  }
  return out;
}

// Drops the oldest entries beyond the bounds.
void trim_seen(std::vector<RelaySeenPair>& pairs, const RelaySeenBounds& bounds) {
  // Keeps the last bounds.pairs entries, the ones used most recently: 35 pairs with the default
  // bound of 32 lose the first 3.
  if (pairs.size() > bounds.pairs) pairs.erase(pairs.begin(), pairs.end() - static_cast<std::ptrdiff_t>(bounds.pairs));
  for (RelaySeenPair& p : pairs) {
    if (p.prefixes.size() > bounds.per_pair) {
      p.prefixes.erase(p.prefixes.begin(), p.prefixes.end() - static_cast<std::ptrdiff_t>(bounds.per_pair));
    }
  }
}

// The file's pairs as a caller under the lock finds them: a missing file is
// an empty list; a damaged one is set aside (logged) and gives an empty list;
// a file that cannot be read, or a damaged one that cannot be moved, is an
// error, and nothing may be written over it.
Result<std::vector<RelaySeenPair>> load_seen_locked(const std::filesystem::path& path, const RelaySeenBounds& bounds) {
  std::error_code ec;
  // An error here (a missing file, say) decides nothing; the read below tells a missing file from
  // an unreadable one.
  const std::uintmax_t size = std::filesystem::file_size(path, ec);
  std::optional<std::string> why;
  std::optional<std::vector<RelaySeenPair>> pairs;
  // An oversized file counts as damaged without being read.
  if (!ec && size > RELAY_SEEN_FILE_MAX_BYTES) {
    why = "larger than " + std::to_string(RELAY_SEEN_FILE_MAX_BYTES) + " bytes";
  } else {
    Result<std::string> text = read_text_file(path);
    if (!text) {
      if (text.error().kind == ErrorKind::NotFound) return std::vector<RelaySeenPair>{};
      elog_append(path.filename().string() + " cannot be read (" + text.error().text + ")");
      return std::unexpected(text.error());
    }
    pairs = relay_seen_from_text(*text, bounds);
    if (!pairs) why = "not a JSON object";
  }
  if (pairs) return std::move(*pairs);
  const std::string name = path.filename().string();
  // Only once the damaged file is moved away may a later write start a fresh list in its place; if
  // it cannot be moved, the error keeps remember from writing over it.
  auto aside = set_damaged_file_aside(path);
  if (!aside) {
    elog_append(name + " could not be parsed (" + *why + ") and could not be set aside (" + aside.error().text +
                "); it is left as it is");
    return std::unexpected(aside.error());
  }
  elog_append(name + " could not be parsed (" + *why + "); set aside as " + aside->filename().string());
  return std::vector<RelaySeenPair>{};
}

}  // namespace

Digest relay_seen_pair_name(const Digest& key) {
  Sha256Context ctx;
  // The key goes first and the fixed label after it, so the name is a one-way function of the key
  // alone.
  sha256_update(ctx, std::span<const std::uint8_t>(key));
  sha256_update(ctx, SEEN_PAIR_LABEL);
  return sha256_finalize(ctx);
}

std::optional<std::vector<RelaySeenPair>> relay_seen_from_text(std::string_view text, const RelaySeenBounds& bounds) {
  if (!is_valid_utf8(text)) return std::nullopt;
  const auto doc = json_parse(text);
  if (!doc || !doc->is_object()) return std::nullopt;
  std::vector<RelaySeenPair> out;
  const JsonValue* pairs = json_get(*doc, "pairs");
  // A valid object without a "pairs" array is an empty list, not a damaged file.
  if (pairs == nullptr || !pairs->is_array()) return out;
  for (const JsonValue& element : *pairs->if_array()) {
    if (std::optional<RelaySeenPair> pair = seen_pair_from_json(element)) out.push_back(std::move(*pair));
  }
  trim_seen(out, bounds);
  return out;
}

std::string relay_seen_to_text(const std::vector<RelaySeenPair>& pairs) {
  JsonValue list = JsonValue::array();
  for (const RelaySeenPair& p : pairs) {
    std::string hex;
    hex.reserve(p.prefixes.size() * 2 * sizeof(RelayNoncePrefix));
    // A pair's prefixes become one hex run, oldest first, which seen_pair_from_json splits back
    // into fixed-size groups.
    for (const RelayNoncePrefix& prefix : p.prefixes) hex += hex_encode(prefix.data(), prefix.size());
    JsonValue element = JsonValue::object();
    element.add("pair", hex_encode(p.pair.data(), p.pair.size()));
    element.add("prefixes", std::move(hex));
    list.push(std::move(element));
  }
  JsonValue doc = JsonValue::object();
  doc.add("pairs", std::move(list));
  return json_to_text(doc);
}

Result<bool> RelaySeenPrefixes::seen(const Digest& key, const RelayNoncePrefix& prefix) const {
  const Digest name = relay_seen_pair_name(key);
  std::lock_guard lock(seen_file_mutex());
  auto pairs = load_seen_locked(path_, bounds_);
  if (!pairs) return std::unexpected(pairs.error());
  for (const RelaySeenPair& p : *pairs) {
    if (p.pair == name) return std::ranges::find(p.prefixes, prefix) != p.prefixes.end();
  }
  return false;
}

Result<bool> RelaySeenPrefixes::remember(const Digest& key, const RelayNoncePrefix& prefix) const {
  const Digest name = relay_seen_pair_name(key);
  std::lock_guard lock(seen_file_mutex());
  auto pairs = load_seen_locked(path_, bounds_);
  if (!pairs) return std::unexpected(pairs.error());
  RelaySeenPair mine{name, {}};
  if (auto at = std::ranges::find(*pairs, name, &RelaySeenPair::pair); at != pairs->end()) {
    // A duplicate returns before anything is written, so the file's content and order stay as they
    // were.
    if (std::ranges::find(at->prefixes, prefix) != at->prefixes.end()) return false;
    mine = std::move(*at);
    pairs->erase(at);
  }
  // The pair used last goes to the end, so the bound drops the others first.
  mine.prefixes.push_back(prefix);
  pairs->push_back(std::move(mine));
  trim_seen(*pairs, bounds_);
  // The directory is created first so a fresh configuration directory can hold the file; either
  // failure is logged and returned, so the caller knows the prefix was not stored.
  Status st = create_private_dir_all(path_.parent_path());
  if (st) st = replace_file_atomically(path_, relay_seen_to_text(*pairs));
  if (!st) {
    elog_append(path_.filename().string() + " could not be written (" + st.error().text + ")");
    return std::unexpected(st.error());
  }
  return true;
}

}  // namespace bw
