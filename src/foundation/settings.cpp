#include "foundation/settings.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <map>

#include "foundation/engine_log.h"
#include "foundation/entropy.h"
#include "foundation/file_io.h"
#include "foundation/local_machine.h"
#include "foundation/paths.h"
#include "foundation/relay_path_address.h"
#include "foundation/text.h"

namespace bw {
namespace {

// Each reader below leaves the field alone unless the member exists with the
// expected kind.
void read_bool(const JsonValue& object, std::string_view key, bool& field) {
  if (const JsonValue* v = json_get(object, key)) {
    if (const bool* b = v->if_bool()) field = *b;
  }
}

void read_u32(const JsonValue& object, std::string_view key, std::uint32_t& field) {
  if (const JsonValue* v = json_get(object, key)) {
    if (const double* n = v->if_number()) field = saturating_u32(*n);
  }
}

void read_text(const JsonValue& object, std::string_view key, std::string& field) {
  field = json_read_string_or(object, key, field);
}

// A section that is missing or not an Object reads as an empty one, which
// leaves every field at its default.
const JsonValue& section(const JsonValue& top, std::string_view key) {
  static const JsonValue empty = JsonValue::object();
  const JsonValue* v = json_get(top, key);
  return v != nullptr && v->is_object() ? *v : empty;
}

std::optional<double> number_member(const JsonValue& object, std::string_view key) {
  if (const JsonValue* v = json_get(object, key)) {
    if (const double* n = v->if_number()) return *n;
  }
  return std::nullopt;
}

// Reads an Array member element by element; usable elements replace the
// defaults only when there is at least one.
template <class T, class Reader>
void read_list(const JsonValue& top, std::string_view key, Reader reader, std::vector<T>& field) {
  const JsonValue* v = json_get(top, key);
  const JsonValue::Array* elements = v != nullptr ? v->if_array() : nullptr;
  if (elements == nullptr) return;
  std::vector<T> usable;
  for (const JsonValue& element : *elements) {
    if (std::optional<T> entry = reader(element)) usable.push_back(std::move(*entry));
  }
  if (!usable.empty()) field = std::move(usable);
}

JsonValue machine_to_json(const Machine& m) {
  JsonValue out = JsonValue::object();
  out.add("id", m.id);
  out.add("name", m.name);
  out.add("os", m.os);
  out.add("role", m.role);
  JsonValue resolution = JsonValue::array();
  resolution.push(m.resolution.width);
  resolution.push(m.resolution.height);
  out.add("resolution", std::move(resolution));
  out.add("x", m.x);
  out.add("y", m.y);
  if (m.addr) out.add("addr", *m.addr);
  if (m.token) out.add("token", *m.token);
  if (m.path) out.add("path", *m.path);
  if (m.w > 0 && m.h > 0) {
    out.add("w", m.w);
    out.add("h", m.h);
  }
  out.add("on_canvas", m.on_canvas);
  return out;
}

bool is_sample_name(std::string_view name) {
  return std::find(SAMPLE_MACHINE_NAMES.begin(), SAMPLE_MACHINE_NAMES.end(), name) != SAMPLE_MACHINE_NAMES.end();
}

bool is_placeholder_name(std::string_view name) { return name == PLACEHOLDER_MACHINE_NAME || is_sample_name(name); }

// Sixteen lower-case hex digits: the value's eight bytes, least significant first.
std::string make_install_id() {
  const std::uint64_t v = entropy_u64();
  std::uint8_t bytes[8];
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<std::uint8_t>(v >> (8 * i));
  return hex_encode(bytes, sizeof bytes);
}

Machine local_machine(std::string id) {
  const LocalMachineInfo info = local_machine_info();
  Machine m;
  m.id = std::move(id);
  m.name = info.name;
  m.os = info.os;
  m.role = "controller";
  m.resolution = {info.width, info.height};
  return m;
}

// Serialises every read-merge-write of settings.json in the process (see
// the header).
std::mutex& file_mutex() {
  static std::mutex m;
  return m;
}

// The files whose record in memory was not read from them (see
// note_record_not_read), each with how that record takes the file over and
// what to do once it has; guarded by the file lock. Never destroyed, as a
// detached thread may still save while the process ends.
struct UnreadRecord {
  AdoptStoredRecord adopt;
  std::function<void()> on_taken_over;
};
std::map<std::filesystem::path, UnreadRecord>& unread_records() {
  static auto* paths = new std::map<std::filesystem::path, UnreadRecord>();
  return *paths;
}

// settings.json as a writer finds it; read under the file lock.
struct Stored {
  enum class State { Missing, Parsed, Damaged, Unreadable };
  State state = State::Missing;
  Settings settings;  // Parsed: the file's record, nothing made or normalised
  Error error;        // Damaged: why it did not parse; Unreadable: the read error
};

Stored read_stored(const std::filesystem::path& path) {
  Stored out;
  Result<std::string> text = read_text_file(path);
  if (!text) {
    // Only a file that is not there counts as a first start.
    if (text.error().kind != ErrorKind::NotFound) {
      out.state = Stored::State::Unreadable;
      out.error = text.error();
    }
    return out;
  }
  if (!is_valid_utf8(*text)) {
    out.state = Stored::State::Damaged;
    out.error = Error{ErrorKind::InvalidData, "not UTF-8"};
    return out;
  }
  auto value = json_parse(*text);
  if (!value) {
    out.state = Stored::State::Damaged;
    out.error = Error{ErrorKind::InvalidData, value.error()};
    return out;
  }
  out.state = Stored::State::Parsed;
  out.settings = settings_from_json(*value);
  return out;
}

// Moves a damaged file out of the way (logged either way).
Status set_aside(const std::filesystem::path& path, const Error& why) {
  const std::string name = path.filename().string();
  auto aside = set_damaged_file_aside(path);
  if (!aside) {
    elog_append(name + " could not be parsed (" + why.text + ") and could not be set aside (" + aside.error().text +
                "); it is left as it is");
    return std::unexpected(aside.error());
  }
  elog_append(name + " could not be parsed (" + why.text + "); set aside as " + aside->filename().string());
  return {};
}

// Clears the way for a save: a damaged file is set aside; a file that cannot
// be read refuses the save.
Status make_way(const std::filesystem::path& path, const Stored& stored) {
  switch (stored.state) {
    case Stored::State::Missing:
    case Stored::State::Parsed:
      return {};
    case Stored::State::Damaged:
      return set_aside(path, stored.error);
    case Stored::State::Unreadable:
      elog_append("settings save refused: " + path.filename().string() + " cannot be read (" + stored.error.text +
                  "); it is left as it is");
      return std::unexpected(stored.error);
  }
  return {};
}

// The write itself; the caller holds the file lock and has made way.
Status write_locked(const std::filesystem::path& path, const std::string& text) {
  if (path.has_parent_path()) {
    if (Status st = create_private_dir_all(path.parent_path()); !st) return st;
  }
  return replace_file_atomically(path, text, ".tmp");
}

std::string settings_text(const Settings& settings) { return json_to_text(settings_to_json(settings)); }

}  // namespace

std::vector<HotkeyEntry> default_hotkeys() {
  return {
      {"switch-next", "Ctrl+Alt+→"}, {"switch-prev", "Ctrl+Alt+←"}, {"lock", "Ctrl+Alt+L"},
      {"goto-pc", "Ctrl+Alt+1"},     {"goto-mac", "Ctrl+Alt+2"},    {"goto-tp", "Ctrl+Alt+3"},
  };
}

Settings default_settings() {
  Settings s;
  s.machines.push_back(local_machine(s.self_id));
  return s;
}

std::uint32_t saturating_u32(double value) {
  if (std::isnan(value) || value <= 0) return 0;
  if (value >= 4294967295.0) return 4294967295u;
  return static_cast<std::uint32_t>(value);  // truncates toward zero
}

std::optional<HotkeyEntry> hotkey_from_json(const JsonValue& element) {
  std::optional<std::string> id = json_opt_string(element, "id");
  std::optional<std::string> keys = json_opt_string(element, "keys");
  if (!id || !keys) return std::nullopt;
  return HotkeyEntry{std::move(*id), std::move(*keys)};
}

std::optional<Machine> machine_from_json(const JsonValue& element) {
  Machine m;
  std::optional<std::string> id = json_opt_string(element, "id");
  std::optional<std::string> name = json_opt_string(element, "name");
  std::optional<std::string> os = json_opt_string(element, "os");
  std::optional<std::string> role = json_opt_string(element, "role");
  if (!id || !name || !os || !role) return std::nullopt;
  m.id = std::move(*id);
  m.name = std::move(*name);
  m.os = std::move(*os);
  m.role = std::move(*role);

  const JsonValue* res = json_get(element, "resolution");
  const JsonValue::Array* pair = res != nullptr ? res->if_array() : nullptr;
  if (pair == nullptr || pair->size() < 2 || !(*pair)[0].is_number() || !(*pair)[1].is_number()) {
    return std::nullopt;
  }
  m.resolution = {saturating_u32(*(*pair)[0].if_number()), saturating_u32(*(*pair)[1].if_number())};

  const std::optional<double> x = number_member(element, "x");
  const std::optional<double> y = number_member(element, "y");
  if (!x || !y) return std::nullopt;
  m.x = *x;
  m.y = *y;

  m.addr = json_opt_string(element, "addr");
  m.token = json_opt_string(element, "token");
  m.path = json_opt_string(element, "path");
  m.w = number_member(element, "w").value_or(0);
  m.h = number_member(element, "h").value_or(0);
  const JsonValue* on_canvas = json_get(element, "on_canvas");
  m.on_canvas = !(on_canvas != nullptr && on_canvas->if_bool() != nullptr && !*on_canvas->if_bool());
  return m;
}

Settings settings_from_json(const JsonValue& value) {
  Settings s = default_settings();
  if (!value.is_object()) return s;

  read_u32(value, "version", s.version);
  read_text(value, "install_id", s.install_id);
  read_text(value, "self_id", s.self_id);

  const JsonValue& general = section(value, "general");
  read_bool(general, "autostart", s.general.autostart);
  read_text(general, "close_behavior", s.general.close_behavior);
  read_bool(general, "auto_reconnect", s.general.auto_reconnect);
  read_bool(general, "auto_update", s.general.auto_update);
  read_bool(general, "discovery", s.general.discovery);
  read_bool(general, "discoverable", s.general.discoverable);

  const JsonValue& appearance = section(value, "appearance");
  read_text(appearance, "theme", s.appearance.theme);
  read_text(appearance, "language", s.appearance.language);
  read_text(appearance, "floatbar", s.appearance.floatbar);
  read_bool(appearance, "float_window", s.appearance.float_window);

  const JsonValue& crossing = section(value, "crossing");
  read_bool(crossing, "enabled", s.crossing.enabled);
  read_u32(crossing, "dwell_ms", s.crossing.dwell_ms);
  read_bool(crossing, "block_corners", s.crossing.block_corners);
  read_bool(crossing, "swap_cmd_win", s.crossing.swap_cmd_win);
  read_text(crossing, "wheel", s.crossing.wheel);
  read_bool(crossing, "locked", s.crossing.locked);

  const JsonValue& clipboard = section(value, "clipboard");
  read_bool(clipboard, "sync_text", s.clipboard.sync_text);
  read_bool(clipboard, "sync_files", s.clipboard.sync_files);
  read_bool(clipboard, "sync_image", s.clipboard.sync_image);
  read_u32(clipboard, "limit_bytes", s.clipboard.limit_bytes);
  read_u32(clipboard, "history_count", s.clipboard.history_count);

  read_list(value, "hotkeys", hotkey_from_json, s.hotkeys);
  read_list(value, "machines", machine_from_json, s.machines);
  return s;
}

JsonValue settings_to_json(const Settings& s) {
  JsonValue general = JsonValue::object();
  general.add("autostart", s.general.autostart);
  general.add("close_behavior", s.general.close_behavior);
  general.add("auto_reconnect", s.general.auto_reconnect);
  general.add("auto_update", s.general.auto_update);
  general.add("discovery", s.general.discovery);
  general.add("discoverable", s.general.discoverable);

  JsonValue appearance = JsonValue::object();
  appearance.add("theme", s.appearance.theme);
  appearance.add("language", s.appearance.language);
  appearance.add("floatbar", s.appearance.floatbar);
  appearance.add("float_window", s.appearance.float_window);

  JsonValue crossing = JsonValue::object();
  crossing.add("enabled", s.crossing.enabled);
  crossing.add("dwell_ms", s.crossing.dwell_ms);
  crossing.add("block_corners", s.crossing.block_corners);
  crossing.add("swap_cmd_win", s.crossing.swap_cmd_win);
  crossing.add("wheel", s.crossing.wheel);
  crossing.add("locked", s.crossing.locked);

  JsonValue clipboard = JsonValue::object();
  clipboard.add("sync_text", s.clipboard.sync_text);
  clipboard.add("sync_files", s.clipboard.sync_files);
  clipboard.add("sync_image", s.clipboard.sync_image);
  clipboard.add("limit_bytes", s.clipboard.limit_bytes);
  clipboard.add("history_count", s.clipboard.history_count);

  JsonValue hotkeys = JsonValue::array();
  for (const HotkeyEntry& h : s.hotkeys) {
    JsonValue entry = JsonValue::object();
    entry.add("id", h.id);
    entry.add("keys", h.keys);
    hotkeys.push(std::move(entry));
  }

  JsonValue machines = JsonValue::array();
  for (const Machine& m : s.machines) machines.push(machine_to_json(m));

  JsonValue out = JsonValue::object();
  out.add("version", s.version);
  out.add("install_id", s.install_id);
  out.add("self_id", s.self_id);
  out.add("general", std::move(general));
  out.add("appearance", std::move(appearance));
  out.add("crossing", std::move(crossing));
  out.add("clipboard", std::move(clipboard));
  out.add("hotkeys", std::move(hotkeys));
  out.add("machines", std::move(machines));
  return out;
}

std::filesystem::path settings_path() { return config_dir() / "settings.json"; }

LoadedSettings load_settings(const std::filesystem::path& path) {
  LoadedSettings out;
  std::lock_guard lock(file_mutex());
  Stored stored = read_stored(path);
  const bool parsed = stored.state == Stored::State::Parsed;
  if (parsed) {
    out.settings = std::move(stored.settings);
  } else {
    if (stored.state == Stored::State::Unreadable) {
      out.present_but_unreadable = true;
    } else if (stored.state == Stored::State::Damaged) {
      out.present_but_unreadable = !set_aside(path, stored.error);
    }
    out.settings = default_settings();
  }

  bool changed = false;
  if (out.settings.install_id.empty()) {
    out.settings.install_id = make_install_id();
    changed = true;
  }
  if (apply_load_rules(out.settings)) changed = true;
  if (parsed && changed) (void)write_locked(path, settings_text(out.settings));
  return out;
}

LoadedSettings reload_settings() { return load_settings(settings_path()); }

Status write_settings(const std::filesystem::path& path, const Settings& settings) {
  const std::string text = settings_text(settings);
  std::lock_guard lock(file_mutex());
  if (Status st = make_way(path, read_stored(path)); !st) return st;
  return write_locked(path, text);
}

Status persist_settings(const Settings& settings) { return write_settings(settings_path(), settings); }

Result<bool> update_stored_settings(const std::filesystem::path& path,
                                    const std::function<bool(Settings& stored)>& change) {
  std::lock_guard lock(file_mutex());
  Stored stored = read_stored(path);
  if (stored.state != Stored::State::Parsed || !change(stored.settings)) return false;
  if (Status st = write_locked(path, settings_text(stored.settings)); !st) return std::unexpected(st.error());
  return true;
}

namespace {

// What one commit did under the locks; `taken_over` runs once they are let go.
struct Commit {
  Status status;
  std::function<void()> taken_over;
};

// The record takes over the file it was not read from: what the file holds,
// as loading would give it, merged with what the record gained by its owner's
// rule, and the rules of a load once more on the result. The caller holds
// both locks and has found the file parsed.
std::function<void()> take_over_locked(Settings& record, const Stored& stored, const std::filesystem::path& path) {
  auto unread = unread_records().find(path);
  UnreadRecord noted = std::move(unread->second);
  unread_records().erase(unread);
  Settings base = stored.settings;
  if (base.install_id.empty()) base.install_id = record.install_id;
  apply_load_rules(base);
  noted.adopt(record, std::move(base));
  apply_load_rules(record);
  elog_append(path.filename().string() + " can be read again; its content replaces the defaults this run started from");
  return std::move(noted.on_taken_over);
}

// commit_settings under both locks, the file as `stored` found it.
Commit commit_locked(Settings& record, const Stored& stored, const std::function<bool(Settings& next)>& change,
                     OnFailedSave on_failure, const std::filesystem::path& path) {
  Commit out;
  bool took_over = false;
  if (stored.state == Stored::State::Parsed) {
    if (unread_records().contains(path)) {
      out.taken_over = take_over_locked(record, stored, path);
      took_over = true;
    } else {
      absorb_stored_addresses(record, stored.settings);
    }
  }
  Settings next = record;
  // A record that has just taken the file over is written even when the
  // change stores nothing: what this run stored while the file could not be
  // read is otherwise only in memory.
  const bool changed = change(next);
  if (!changed) next = record;
  if (changed || took_over) {
    out.status = make_way(path, stored);
    if (out.status) out.status = write_locked(path, settings_text(next));
    // A record noted as not read that replaces a missing or damaged file
    // has taken it over as well.
    if (auto unread = unread_records().find(path); out.status && unread != unread_records().end()) {
      out.taken_over = std::move(unread->second.on_taken_over);
      unread_records().erase(unread);
    }
    if (out.status || on_failure == OnFailedSave::KeepChange) record = std::move(next);
  }
  return out;
}

}  // namespace

Status commit_settings(std::mutex& record_mutex, Settings& record, const std::function<bool(Settings& next)>& change,
                       OnFailedSave on_failure, const std::filesystem::path& path) {
  Commit done;
  {
    std::lock_guard record_lock(record_mutex);
    std::lock_guard file_lock(file_mutex());
    done = commit_locked(record, read_stored(path), change, on_failure, path);
  }
  // Run once both locks are released: what it restarts reads the record.
  if (done.taken_over) done.taken_over();
  return done.status;
}

Status commit_settings(std::mutex& record_mutex, Settings& record, const std::function<bool(Settings& next)>& change,
                       OnFailedSave on_failure) {
  return commit_settings(record_mutex, record, change, on_failure, settings_path());
}

void note_record_not_read(const std::filesystem::path& path, AdoptStoredRecord adopt,
                          std::function<void()> on_taken_over) {
  std::lock_guard lock(file_mutex());
  unread_records()[path] = UnreadRecord{std::move(adopt), std::move(on_taken_over)};
}

Status take_over_when_readable(std::mutex& record_mutex, Settings& record, const std::filesystem::path& path) {
  Commit done;
  Status still_unread;
  {
    std::lock_guard record_lock(record_mutex);
    std::lock_guard file_lock(file_mutex());
    if (!unread_records().contains(path)) return {};
    const Stored stored = read_stored(path);
    // A reader asks often (the floating window every poll): a file that still
    // cannot be read is reported to it, not logged as a refused save.
    if (stored.state == Stored::State::Unreadable) return std::unexpected(stored.error);
    // As the first writer's commit would: what the record holds is stored,
    // setting a damaged file aside and writing a missing one.
    done = commit_locked(record, stored, [](Settings&) { return true; }, OnFailedSave::KeepRecord, path);
    if (unread_records().contains(path)) still_unread = done.status;
  }
  if (done.taken_over) done.taken_over();
  return still_unread;
}

Status take_over_when_readable(std::mutex& record_mutex, Settings& record) {
  return take_over_when_readable(record_mutex, record, settings_path());
}

bool apply_load_rules(Settings& settings) {
  const bool normalized = normalize_machines(settings);
  const bool relay_addresses = drop_relay_path_addresses(settings);
  return normalized || relay_addresses;
}

void absorb_stored_addresses(Settings& record, const Settings& stored) {
  for (Machine& machine : record.machines) {
    for (const Machine& on_disk : stored.machines) {
      if (on_disk.id != machine.id) continue;
      if (on_disk.token == machine.token && on_disk.addr && on_disk.addr != machine.addr) machine.addr = on_disk.addr;
      break;
    }
  }
}

bool normalize_machines(Settings& s) {
  const std::size_t before = s.machines.size();
  std::erase_if(s.machines, [&](const Machine& m) {
    return m.id != s.self_id && is_sample_name(m.name) && !m.token && !m.addr;
  });
  bool changed = s.machines.size() != before;

  Machine* self = find_self_machine(s);
  if (self != nullptr && !is_placeholder_name(self->name)) return changed;
  if (self == nullptr) {
    s.machines.push_back(local_machine(s.self_id));
    return true;
  }

  // The local machine still has a placeholder name: describe this computer.
  const LocalMachineInfo info = local_machine_info();
  if (self->name != info.name || self->os != info.os) {
    self->name = info.name;
    self->os = info.os;
    changed = true;
  }
  const Resolution local{info.width, info.height};
  if ((local.width != 0 || local.height != 0) && self->resolution != local) {
    self->resolution = local;
    changed = true;
  }
  return changed;
}

const Machine* find_self_machine(const Settings& s) {
  for (const Machine& m : s.machines) {
    if (m.id == s.self_id) return &m;
  }
  return nullptr;
}

Machine* find_self_machine(Settings& s) {
  return const_cast<Machine*>(find_self_machine(static_cast<const Settings&>(s)));
}

void upsert_machine(Settings& s, Machine machine) {
  for (Machine& m : s.machines) {
    if (m.id == machine.id) {
      m = std::move(machine);
      return;
    }
  }
  s.machines.push_back(std::move(machine));
}

void keep_paired_machines(const std::vector<Machine>& previous, Settings& next) {
  for (const Machine& m : previous) {
    if (m.id == next.self_id || !m.token) continue;
    const bool listed = std::any_of(next.machines.begin(), next.machines.end(),
                                    [&](const Machine& n) { return n.id == m.id; });
    if (!listed) next.machines.push_back(m);
  }
}

}  // namespace bw
