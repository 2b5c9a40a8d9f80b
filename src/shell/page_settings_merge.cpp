/*
 * Merges a page's edit of the settings into the current record. base is what the page was shown,
 * page is what it sends back, current is the record now. A field is overwritten only where page
 * differs from base, so changes made elsewhere since the page loaded survive unless the page
 * changed the same field. Hotkeys and machines merge by id: changed entries update current, new
 * ones are added, and ones the page removed are erased.
 */
#include "shell/page_settings_merge.h"

#include <algorithm>

namespace bw {
namespace {

template <class T>
void take_changed(const T& base, const T& page, T& current) {
  // With base false and page false, a current true stays true. With page true, current becomes
  // true whatever it was.
  if (page != base) current = page;
}

// The entry of `list` (machines or hotkeys) with that id, or none; const
// or not as the list is.
template <class List>
auto* find_id(List& list, const std::string& id) {
  // Returns the first match, so with duplicate ids only the first entry is touched.
  auto it = std::find_if(list.begin(), list.end(), [&](const auto& e) { return e.id == id; });
  return it == list.end() ? nullptr : &*it;
}

// The fields of a machine a page edits (its place and look on the canvas).
void take_changed_machine(const Machine& base, const Machine& page, Machine& current) {
  // addr, token, path and id of a machine known to base are never taken from the page.
  take_changed(base.name, page.name, current.name);
  take_changed(base.os, page.os, current.os);
  take_changed(base.role, page.role, current.role);
  take_changed(base.resolution, page.resolution, current.resolution);
  take_changed(base.x, page.x, current.x);
  take_changed(base.y, page.y, current.y);
  take_changed(base.w, page.w, current.w);
  take_changed(base.h, page.h, current.h);
  take_changed(base.on_canvas, page.on_canvas, current.on_canvas);
}

// Hotkeys by id: changed or added keys are set, removed ids go.
void take_changed_hotkeys(const std::vector<HotkeyEntry>& base, const std::vector<HotkeyEntry>& page,
                          std::vector<HotkeyEntry>& current) {
  for (const HotkeyEntry& h : page) {
    const HotkeyEntry* before = find_id(base, h.id);
    // Unchanged keys are skipped, so a key changed elsewhere meanwhile stays.
    if (before != nullptr && before->keys == h.keys) continue;
    if (HotkeyEntry* now = find_id(current, h.id)) {
      now->keys = h.keys;
    } else {
      // An added or changed hotkey missing from current is appended, which restores an entry
      // removed elsewhere if the page changed it.
      current.push_back(h);
    }
  }
  // Ids in base but not in page were removed by the page; every current entry with that id is
  // erased.
  for (const HotkeyEntry& h : base) {
    if (find_id(page, h.id) != nullptr) continue;
    std::erase_if(current, [&](const HotkeyEntry& now) { return now.id == h.id; });
  }
}

// For a machine new to base but found in current, the page's fields win except addr, token and
// path, which stay current's.
void take_page_machine(const Machine& page, Machine& current) {
  Machine kept = page;
  kept.addr = current.addr;
  kept.token = current.token;
  kept.path = current.path;
  current = std::move(kept);
}

}  // namespace

void apply_page_changes(const Settings& base, const Settings& page, Settings& current) {
  take_changed(base.version, page.version, current.version);
  take_changed(base.self_id, page.self_id, current.self_id);

  take_changed(base.general.autostart, page.general.autostart, current.general.autostart);
  take_changed(base.general.close_behavior, page.general.close_behavior, current.general.close_behavior);
  take_changed(base.general.auto_reconnect, page.general.auto_reconnect, current.general.auto_reconnect);
  take_changed(base.general.auto_update, page.general.auto_update, current.general.auto_update);
  take_changed(base.general.discovery, page.general.discovery, current.general.discovery);
  take_changed(base.general.discoverable, page.general.discoverable, current.general.discoverable);

  take_changed(base.appearance.theme, page.appearance.theme, current.appearance.theme);
  take_changed(base.appearance.language, page.appearance.language, current.appearance.language);
  take_changed(base.appearance.floatbar, page.appearance.floatbar, current.appearance.floatbar);
  take_changed(base.appearance.float_window, page.appearance.float_window, current.appearance.float_window);

  take_changed(base.crossing.enabled, page.crossing.enabled, current.crossing.enabled);
  take_changed(base.crossing.dwell_ms, page.crossing.dwell_ms, current.crossing.dwell_ms);
  take_changed(base.crossing.block_corners, page.crossing.block_corners, current.crossing.block_corners);
  take_changed(base.crossing.swap_cmd_win, page.crossing.swap_cmd_win, current.crossing.swap_cmd_win);
  take_changed(base.crossing.wheel, page.crossing.wheel, current.crossing.wheel);
  take_changed(base.crossing.locked, page.crossing.locked, current.crossing.locked);

  take_changed(base.clipboard.sync_text, page.clipboard.sync_text, current.clipboard.sync_text);
  take_changed(base.clipboard.sync_files, page.clipboard.sync_files, current.clipboard.sync_files);
  take_changed(base.clipboard.sync_image, page.clipboard.sync_image, current.clipboard.sync_image);
  take_changed(base.clipboard.limit_bytes, page.clipboard.limit_bytes, current.clipboard.limit_bytes);
  take_changed(base.clipboard.history_count, page.clipboard.history_count, current.clipboard.history_count);

  take_changed_hotkeys(base.hotkeys, page.hotkeys, current.hotkeys);

  // The page's local machine is the record's local machine, whatever its
  // id: a page showing the defaults while the record took over a file with
  // a local machine of another id still moves or renames this computer.
  const bool same_self = page.self_id == base.self_id;
  const auto counterpart = [&](const Machine& m) {
    // The page's local machine is matched to current's local machine only while self_id is
    // unchanged; every other machine is matched by id.
    return same_self && m.id == page.self_id ? find_self_machine(current) : find_id(current.machines, m.id);
  };
  for (const Machine& m : page.machines) {
    const Machine* before = find_id(base.machines, m.id);
    if (Machine* now = counterpart(m)) {
      if (before != nullptr) {
        take_changed_machine(*before, m, *now);
      } else {
        take_page_machine(m, *now);
      }
    } else if (before == nullptr) {
      current.machines.push_back(m);
    }
  }
  for (const Machine& m : base.machines) {
    // Base's local machine is never removed by a page.
    if (find_id(page.machines, m.id) != nullptr || m.id == base.self_id) continue;
    // Only machines without a token are erased; one with a token stays even when the page removed
    // it.
    std::erase_if(current.machines, [&](const Machine& now) { return now.id == m.id && !now.token; });
  }
}

}  // namespace bw
