// The user's whole configuration (`settings.json`): general options,
// appearance, edge crossing, clipboard sync, hotkeys and the machines on the
// layout canvas, with its defaults, a tolerant reader, a writer with one fixed
// key order, loading with first-start handling, and the one path by which
// every writer of the process stores the file.
//
// Settings is plain data without locks; the shell keeps its copy under its own
// settings lock and hands out copies. The file has several writers (the
// shell's saves, pairings on either side, grants and account devices, the
// engine's controller healing a peer's address, loading's own write-back), so
// every read-merge-write of it runs under one process-wide lock: read what is
// on disk, merge the writer's change into it, write a fresh owner-only
// temporary file and rename it over settings.json. No writer therefore drops
// another's change, and no reader ever sees a partial file.
//
// What a writer finds on disk decides what it may do:
// - nothing: a first save;
// - a file that parses: the writer merges into it;
// - a file that is not UTF-8 or does not parse: it is renamed, unchanged, to
//   "settings.json.damaged-<unix seconds>" (logged) and the writer goes on as
//   on a first start; it is never overwritten;
// - a file that cannot be read at all (permissions, I/O, a folder, a link
//   loop): it is left as it is and every save refuses with a log line, since
//   what it holds is unknown. A record that started from the defaults because
//   of such a file (note_record_not_read) takes what the file holds as its
//   base once it can be read again (by the next commit, or by a reader asking
//   with take_over_when_readable), so the defaults never replace it.
//
// Lock order: a caller's record lock (the shell's settings lock), then the
// file lock; nothing takes them the other way round. The merge callbacks run
// under the file lock and must not load or save settings themselves.
//
// The file holds pair tokens: it is readable by its owner only, and a missing
// configuration directory is created owner-only.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/error.h"
#include "foundation/json.h"

namespace bw {

struct HotkeyEntry {
  std::string id;
  std::string keys;
  bool operator==(const HotkeyEntry&) const = default;
};

struct Resolution {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const Resolution&) const = default;
};

// One computer on the layout canvas.
struct Machine {
  std::string id;
  std::string name;
  std::string os;    // "macos", "windows" or "linux"
  std::string role;  // "controller" or "controlled"
  Resolution resolution;
  double x = 0;
  double y = 0;
  std::optional<std::string> addr{};   // engine address
  std::optional<std::string> token{};  // pair token (secret)
  std::optional<std::string> path{};   // "relay" when reached through the relay
  double w = 0;                      // canvas size; 0 = not set
  double h = 0;
  bool on_canvas = true;
  bool operator==(const Machine&) const = default;
};

struct GeneralSettings {
  bool autostart = true;
  std::string close_behavior = "tray";  // "tray" or "quit"
  bool auto_reconnect = true;
  bool auto_update = true;
  bool discovery = true;
  bool discoverable = false;
  bool operator==(const GeneralSettings&) const = default;
};

struct AppearanceSettings {
  std::string theme = "system";
  std::string language = "zh";
  std::string floatbar = "1.2";
  bool float_window = true;
  bool operator==(const AppearanceSettings&) const = default;
};

struct CrossingSettings {
  bool enabled = true;
  std::uint32_t dwell_ms = 100;
  bool block_corners = true;
  bool swap_cmd_win = false;
  std::string wheel = "system";
  bool locked = false;
  bool operator==(const CrossingSettings&) const = default;
};

struct ClipboardSettings {
  bool sync_text = true;
  bool sync_files = true;
  bool sync_image = true;
  std::uint32_t limit_bytes = 1048576;
  std::uint32_t history_count = 10;
  bool operator==(const ClipboardSettings&) const = default;
};

// The six default hotkeys, in order.
std::vector<HotkeyEntry> default_hotkeys();

struct Settings {
  std::uint32_t version = 1;
  std::string install_id;
  std::string self_id = "mac";  // id of the local machine in `machines`
  GeneralSettings general;
  AppearanceSettings appearance;
  CrossingSettings crossing;
  ClipboardSettings clipboard;
  std::vector<HotkeyEntry> hotkeys = default_hotkeys();
  std::vector<Machine> machines;  // default_settings() adds the local machine
  bool operator==(const Settings&) const = default;
};

// Display names of the two sample devices an earlier layout shipped with.
// Normalisation drops machines of these names that nobody paired.
inline constexpr std::array<std::string_view, 2> SAMPLE_MACHINE_NAMES = {"示例电脑", "示例笔记本"};

// The name of a local machine that was never given the host's name.
inline constexpr std::string_view PLACEHOLDER_MACHINE_NAME = "DESKTOP-PC";

// Every default; the machine list holds just the local machine (id "mac",
// role "controller", name, os and size from local_machine_info).
Settings default_settings();

// A JSON Number as a u32: fraction dropped, negatives and NaN give 0,
// anything above the range (infinity included) gives 4294967295.
std::uint32_t saturating_u32(double value);

// Tolerant readers: missing members and members of another kind keep their
// defaults; unusable list elements are skipped. Never fail.
Settings settings_from_json(const JsonValue& value);
std::optional<Machine> machine_from_json(const JsonValue& element);
std::optional<HotkeyEntry> hotkey_from_json(const JsonValue& element);

// An Object with the keys in the file's fixed order.
JsonValue settings_to_json(const Settings& settings);

// config_dir()/settings.json
std::filesystem::path settings_path();

struct LoadedSettings {
  Settings settings;
  // A file is at the path that cannot be read at all (or is damaged and
  // could not be set aside). The caller must then not save the loaded
  // defaults on its own initiative; saves refuse while it stays so.
  bool present_but_unreadable = false;
};

// Never fails: anything unusable falls back to the defaults. A damaged file
// is set aside (logged, see above); a file that cannot be read is reported
// and left alone. Makes an install_id when none is stored and normalises the
// machine list; when the file was read and parsed and either changed
// something, the result is saved back at once (errors ignored).
LoadedSettings load_settings(const std::filesystem::path& path);

// load_settings(settings_path()).
LoadedSettings reload_settings();

// Saves the record as the whole new content, merging nothing: for a caller
// that has nothing to take over (setup right after loading). The parent
// folder is created when missing (owner-only); the text goes to a fresh
// owner-only temporary file beside the path (the path's name with a unique
// ".<pid>.<n>.tmp" added) and is renamed over it. Refuses while the file
// cannot be read; sets a damaged one aside first. Returns the operating
// system's error of any step; no temporary file stays.
Status write_settings(const std::filesystem::path& path, const Settings& settings);

// write_settings(settings_path(), settings).
Status persist_settings(const Settings& settings);

// For a writer without a record of its own (the engine healing a peer's
// address): `change` edits the record stored at `path` (just as the file
// holds it; false: nothing to store) and the result is written back, all
// under the file lock. A missing, damaged or unreadable file is not touched
// and gives false. Whether the file was written, or the write's error.
Result<bool> update_stored_settings(const std::filesystem::path& path,
                                    const std::function<bool(Settings& stored)>& change);

// What a record keeps when its save fails or is refused.
enum class OnFailedSave {
  KeepRecord,  // the record as it was (a page's save that did not happen)
  KeepChange,  // the change too: it is written with the record's next save
};

// For a record held in memory behind `record_mutex` (the shell's settings):
// under that lock and the file lock, the record first takes over what other
// writers stored on disk (absorb_stored_addresses), then `change` edits a
// copy of it (false: nothing to store), and the copy is written to `path`
// and becomes the record. The record is thus always what was last written,
// plus a kept change after a failed save. A record noted as not read from
// `path` instead takes over what the file holds, once it can be read, with
// what it gained meanwhile (note_record_not_read, AdoptStoredRecord).
Status commit_settings(std::mutex& record_mutex, Settings& record, const std::function<bool(Settings& next)>& change,
                       OnFailedSave on_failure, const std::filesystem::path& path);

// commit_settings to settings_path().
Status commit_settings(std::mutex& record_mutex, Settings& record, const std::function<bool(Settings& next)>& change,
                       OnFailedSave on_failure);

// How a record that was not read from the file takes the file over once it
// can be read: `record` becomes `stored` (as loading would give it: the load
// rules have run on it, and it carries the record's install_id when it had
// none) plus what this run stored meanwhile (pairings, grants, account
// devices), merged as storing them on the readable file would have. The
// rules of a load run again on the result. The owner of the record supplies
// it (the account library knows how pairings and grants are stored); it runs
// under the record's lock and the file lock and must not load or save.
using AdoptStoredRecord = std::function<void(Settings& record, Settings stored)>;

// The record a caller holds for `path` was not read from it: loading found
// the file present but unreadable and gave the defaults. Until a save of the
// record has written the file, its next commit_settings to `path` that finds
// the file readable takes what the file then holds as the base (through
// `adopt`), rather than writing the defaults over the stored pairings and
// preferences. Whichever writer's commit (or take_over_when_readable) that
// is, it then calls `on_taken_over` (when given) on its own thread, with no
// settings lock held, so that what runs on the defaults (the engine, the
// beacon, the login item) can be brought onto the file's record.
void note_record_not_read(const std::filesystem::path& path, AdoptStoredRecord adopt,
                          std::function<void()> on_taken_over = {});

// For a reader of a record that may be noted as not read from `path`: while
// it is, reads the file again and, when the file can now be read, takes it
// over just as the first writer's commit would (adopt, write the result,
// on_taken_over) and succeeds. A file that still cannot be read gives the
// system's error, logging nothing (a reader may ask every second), and
// leaves everything as it was. A missing or damaged file is written (a
// damaged one set aside first) as that commit would; while that fails, the
// record stays noted and the failure is returned. A failed write after a
// successful take-over does not fail the call: the record has taken the file
// over, and the next save writes it. A record that was read (or was taken
// over before) succeeds at once without touching the file.
Status take_over_when_readable(std::mutex& record_mutex, Settings& record, const std::filesystem::path& path);

// take_over_when_readable for settings_path().
Status take_over_when_readable(std::mutex& record_mutex, Settings& record);

// The rules loading applies to a parsed record besides the install_id:
// normalize_machines, and every relay-path machine's address is its id
// (drop_relay_path_addresses). Whether anything changed.
bool apply_load_rules(Settings& settings);

// Takes over into `record` the peer addresses another writer stored (the
// engine heals addresses in the file only): for every machine whose id and
// pair token are the same in both, the stored address wins where it differs.
void absorb_stored_addresses(Settings& record, const Settings& stored);

// Drops unpaired sample machines and makes sure the local machine (self_id)
// exists and, while it carries a placeholder name, describes this computer.
// Returns whether anything changed.
bool normalize_machines(Settings& settings);

// The first machine whose id equals self_id, or null.
const Machine* find_self_machine(const Settings& settings);
Machine* find_self_machine(Settings& settings);

// Replaces the first machine with the same id in place, else appends it.
void upsert_machine(Settings& settings, Machine machine);

// Appends to `next` every machine of `previous` (in order) that holds a pair
// token, is not next's local machine and whose id next lacks, so a page that
// saves an older copy cannot drop a paired machine.
void keep_paired_machines(const std::vector<Machine>& previous, Settings& next);

}  // namespace bw
