// Pre-authorisations: digests of connect tokens that the account service
// issued to other devices of the signed-in account. The engine admits a
// session whose Auth carries one of these digests without a LAN pairing.
// They are kept in `preauth.json` in the configuration directory as
// {"grants": [{"device_id", "digest", "name"}, ...]}; entries are only ever
// appended and no two share a digest.
//
// Threads: any. Additions within this process are serialised by one lock, so
// two threads adding at once cannot lose each other's entry. The file holds
// secrets-adjacent data: it is written owner-only, through a temporary file
// renamed over it, so readers never see a torn file. A file that is present
// but does not parse is set aside by an addition under a new name
// ("preauth.json.damaged-<unix seconds>") before a fresh one is started, and
// one that cannot be read at all is left alone: the entries either may still
// hold are never erased.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/error.h"
#include "foundation/json.h"

namespace bw {

inline constexpr std::string_view PREAUTH_FILE_NAME = "preauth.json";

struct PreauthEntry {
  std::string device_id;  // the account device allowed to connect
  std::string digest;     // as the service sent it: 64 hex digits of SHA-256(connect token)
  std::string name;       // display name of that device
  bool operator==(const PreauthEntry&) const = default;
};

// An Object whose "device_id", "digest" and "name" are all Strings; else none.
std::optional<PreauthEntry> visit_preauth_field(const JsonValue& value);

// The entries of `config_dir`/preauth.json in file order. A missing,
// unreadable or unparsable file, or one without a "grants" Array, gives an
// empty list; unusable elements are skipped. Never fails, never reports.
std::vector<PreauthEntry> load_preauth(const std::filesystem::path& config_dir);

// Appends the entry unless one with the same digest (byte for byte) is
// stored: true when added, false when already there (the file is untouched).
// Errors (user texts): "配置目录创建失败：<e>" and "预授权记录保存失败：<e>"; the
// latter also when preauth.json exists but cannot be read (<e> the system's
// text), in which case the file is left as it is. A file that does not parse
// is set aside (logged) and the entry goes into a fresh file.
Result<bool> save_preauth(const std::filesystem::path& config_dir, const PreauthEntry& entry);

// Removes preauth.json, ending every pre-authorisation (signing out does
// this: they came with the account session). True when a file was removed.
// Serialised with additions.
bool clear_preauth(const std::filesystem::path& config_dir);

}  // namespace bw
