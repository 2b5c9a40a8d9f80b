// The user's whole configuration (`settings.json`): general options,
// appearance, edge crossing, clipboard sync, hotkeys and the machines on the
// layout canvas, with its defaults, a tolerant reader, a writer with one fixed
// key order, loading with first-start handling and saving through a temporary
// file.
//
// Settings is plain data without locks; the shell keeps its copy under its own
// settings lock and hands out copies. The file functions may be called from
// any thread: every save takes one process-wide lock and writes its own
// owner-only temporary file, so concurrent savers (the shell, the engine's
// pairing callback, the controller healing an address) never rename a partial
// file over settings.json, and the last save to finish is the one that stays.
// The file holds pair tokens: it is readable by its owner only, and a missing
// configuration directory is created owner-only.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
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
  std::optional<std::string> addr;   // engine address
  std::optional<std::string> token;  // pair token (secret)
  std::optional<std::string> path;   // "relay" when reached through the relay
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
  // A file was at the path but could not be read, was not UTF-8 or did not
  // parse. The caller must then not save the loaded defaults over it on its
  // own initiative (start-up leaves it for the user's next save).
  bool present_but_unreadable = false;
};

// Never fails: anything unusable falls back to the defaults, silently. Makes
// an install_id when none is stored and normalises the machine list; when the
// file was read and parsed and either changed something, the result is saved
// back at once (errors ignored). An unreadable file is never written here.
LoadedSettings load_settings(const std::filesystem::path& path);

// load_settings(settings_path()).
LoadedSettings reload_settings();

// Saves the record: the parent folder is created when missing (owner-only),
// the text goes to a fresh owner-only temporary file beside the path (the
// path's name with a unique ".<pid>.<n>.tmp" added) and is renamed over it.
// Returns the operating system's error of any step; no temporary file stays.
Status write_settings(const std::filesystem::path& path, const Settings& settings);

// write_settings(settings_path(), settings).
Status persist_settings(const Settings& settings);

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
