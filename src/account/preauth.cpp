#include "account/preauth.h"

#include <mutex>
#include <system_error>

#include "foundation/engine_log.h"
#include "foundation/file_io.h"

namespace bw {
namespace {

// Serialises load-check-write of additions within the process.
std::mutex& preauth_mutex() {
  static std::mutex m;
  return m;
}

std::filesystem::path preauth_path(const std::filesystem::path& dir) { return dir / PREAUTH_FILE_NAME; }

std::vector<PreauthEntry> entries_of(const JsonValue& doc) {
  std::vector<PreauthEntry> out;
  const JsonValue* grants = json_get(doc, "grants");
  if (grants == nullptr || !grants->is_array()) return out;
  for (const JsonValue& element : *grants->if_array()) {
    if (auto entry = visit_preauth_field(element)) out.push_back(std::move(*entry));
  }
  return out;
}

// The stored entries for an addition: a missing file is an empty list. A file
// that is there but does not parse is set aside under a new name (and logged)
// and the addition starts a fresh one, so one damaged file cannot block every
// later grant. A file that cannot be read at all is an error, so that the
// addition does not replace it (and whatever it still holds) with one entry.
Result<std::vector<PreauthEntry>> load_for_update(const std::filesystem::path& dir) {
  auto text = read_text_file(preauth_path(dir));
  if (!text) {
    // Nothing there (the folder itself may be missing or not a folder): a
    // first addition. Anything else is a file we cannot read.
    std::error_code ec;
    const auto type = std::filesystem::symlink_status(preauth_path(dir), ec).type();
    const bool nothing_there = ec ? (ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory)
                                  : type == std::filesystem::file_type::not_found;
    if (text.error().kind == ErrorKind::NotFound || nothing_there) {
      return std::vector<PreauthEntry>{};
    }
    return std::unexpected(text.error());
  }
  auto doc = json_parse(*text);
  if (!doc) {
    auto aside = set_damaged_file_aside(preauth_path(dir));
    if (!aside) return fail(ErrorKind::InvalidData, doc.error());
    elog_append("preauth.json could not be parsed (" + doc.error() + "); set aside as " +
                aside->filename().string() + ", starting a new one");
    return std::vector<PreauthEntry>{};
  }
  return entries_of(*doc);
}

}  // namespace

std::optional<PreauthEntry> visit_preauth_field(const JsonValue& value) {
  if (!value.is_object()) return std::nullopt;
  auto device_id = json_opt_string(value, "device_id");
  auto digest = json_opt_string(value, "digest");
  auto name = json_opt_string(value, "name");
  if (!device_id || !digest || !name) return std::nullopt;
  return PreauthEntry{std::move(*device_id), std::move(*digest), std::move(*name)};
}

std::vector<PreauthEntry> load_preauth(const std::filesystem::path& config_dir) {
  auto text = read_text_file(preauth_path(config_dir));
  if (!text) return {};
  auto doc = json_parse(*text);
  if (!doc) return {};
  return entries_of(*doc);
}

Result<bool> save_preauth(const std::filesystem::path& config_dir, const PreauthEntry& entry) {
  std::lock_guard lock(preauth_mutex());
  auto entries = load_for_update(config_dir);
  if (!entries) return fail(entries.error().kind, "预授权记录保存失败：" + entries.error().text);
  for (const PreauthEntry& stored : *entries) {
    if (stored.digest == entry.digest) return false;
  }
  entries->push_back(entry);

  if (auto st = create_private_dir_all(config_dir); !st) {
    return fail(st.error().kind, "配置目录创建失败：" + st.error().text);
  }
  JsonValue grants = JsonValue::array();
  for (const PreauthEntry& e : *entries) {
    JsonValue element = JsonValue::object();
    element.add("device_id", e.device_id);
    element.add("digest", e.digest);
    element.add("name", e.name);
    grants.push(std::move(element));
  }
  JsonValue doc = JsonValue::object();
  doc.add("grants", std::move(grants));
  if (auto st = replace_file_atomically(preauth_path(config_dir), json_to_text(doc)); !st) {
    return fail(st.error().kind, "预授权记录保存失败：" + st.error().text);
  }
  return true;
}

bool clear_preauth(const std::filesystem::path& config_dir) {
  std::lock_guard lock(preauth_mutex());
  std::error_code ec;
  return std::filesystem::remove(preauth_path(config_dir), ec);
}

}  // namespace bw
