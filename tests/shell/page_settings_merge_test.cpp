// A page's save lands as the user's changes on the record as it stands, not
// as a whole new record: the rules for machines and hotkeys where the page's
// copy and another writer's change meet.
#include "shell/page_settings_merge.h"

#include <gtest/gtest.h>

#include <functional>

namespace bw {
namespace {

// Checks apply_page_changes(base, page, current). It takes the record the page started from, the
// page's edited copy and the record as it now stands, and writes the page's changes into current
// in place. Each case copies one base record into both page and current, applies a page edit and
// an optional writer edit, merges, and inspects current. machine() builds a fully filled entry
// with an optional token. base_record() gives one machine with no address, a paired one and an
// unpaired one. find and hotkey look entries up by id and return null when absent.
Machine machine(std::string id, std::optional<std::string> token) {
  Machine m;
  m.id = std::move(id);
  m.name = m.id;
  m.os = "linux";
  m.role = "controlled";
  m.resolution = {1920, 1080};
  m.addr = "192.0.2.1:24801";
  m.token = std::move(token);
  return m;
}

Settings base_record() {
  Settings s;
  s.install_id = "stored-id";
  Machine self = machine("mac", std::nullopt);
  self.addr.reset();
  // The cases depend on these ids: "mac" has no address, "paired" carries token "tok", and "loose"
  // has no token.
  s.machines = {self, machine("paired", "tok"), machine("loose", std::nullopt)};
  return s;
}

Machine* find(Settings& s, std::string_view id) {
  for (Machine& m : s.machines) {
    if (m.id == id) return &m;
  }
  return nullptr;
}

const HotkeyEntry* hotkey(const Settings& s, std::string_view id) {
  for (const HotkeyEntry& h : s.hotkeys) {
    if (h.id == id) return &h;
  }
  return nullptr;
}

TEST(PageSettingsMerge, ThePagesChangesMeetOtherWritersChanges) {
  struct Case {
    const char* name;
    std::function<void(Settings& page)> page_edit;
    std::function<void(Settings& current)> writer_edit;
    std::function<void(Settings& result)> check;
  };
  const Case cases[] = {
      {"the page removes a machine without a token: it goes",
       [](Settings& p) { std::erase_if(p.machines, [](const Machine& m) { return m.id == "loose"; }); }, {},
       [](Settings& r) { EXPECT_EQ(find(r, "loose"), nullptr); }},
      {"the page removes a paired machine: it stays",
       [](Settings& p) { std::erase_if(p.machines, [](const Machine& m) { return m.id == "paired"; }); }, {},
       [](Settings& r) { EXPECT_NE(find(r, "paired"), nullptr); }},
      {"a writer removed a machine the page moved: it stays removed",
       [](Settings& p) { find(p, "loose")->x = 40; },
       [](Settings& c) { std::erase_if(c.machines, [](const Machine& m) { return m.id == "loose"; }); },
       [](Settings& r) { EXPECT_EQ(find(r, "loose"), nullptr); }},
      {"the page and a writer added the same machine: the page's place, the writer's token",
       [](Settings& p) {
         Machine m = machine("new", std::nullopt);
         m.x = 5;
         p.machines.push_back(m);
       },
       [](Settings& c) { c.machines.push_back(machine("new", "tok-new")); },
       [](Settings& r) {
         ASSERT_NE(find(r, "new"), nullptr);
         EXPECT_EQ(find(r, "new")->x, 5);
         EXPECT_EQ(find(r, "new")->token, "tok-new");
       }},
      {"the page moves a block a writer renamed and re-paired: both kept",
       [](Settings& p) { find(p, "paired")->x = 50; },
       [](Settings& c) {
         find(c, "paired")->name = "Renamed";
         find(c, "paired")->token = "tok-2";
       },
       [](Settings& r) {
         EXPECT_EQ(find(r, "paired")->x, 50);
         EXPECT_EQ(find(r, "paired")->name, "Renamed");
         EXPECT_EQ(find(r, "paired")->token, "tok-2");
       }},
      {"the page never sets a token, address or path, nor the install id",
       [](Settings& p) {
         // Every forged field is ignored: the token stays "tok", the address stays as built, path
         // stays empty, and install_id stays "stored-id".
         find(p, "paired")->token = "forged";
         find(p, "paired")->addr = "203.0.113.9:24801";
         find(p, "paired")->path = "relay";
         p.install_id = "this-runs-own";
       },
       {},
       [](Settings& r) {
         EXPECT_EQ(find(r, "paired")->token, "tok");
         EXPECT_EQ(find(r, "paired")->addr, "192.0.2.1:24801");
         EXPECT_EQ(find(r, "paired")->path, std::nullopt);
         EXPECT_EQ(r.install_id, "stored-id");
       }},
      {"the page changes one hotkey, a writer another: both kept",
       [](Settings& p) { p.hotkeys[0].keys = "Ctrl+Alt+N"; },
       [](Settings& c) { c.hotkeys[2].keys = "Cmd+L"; },
       [](Settings& r) {
         EXPECT_EQ(hotkey(r, "switch-next")->keys, "Ctrl+Alt+N");
         EXPECT_EQ(hotkey(r, "lock")->keys, "Cmd+L");
       }},
      {"the page removes a hotkey and adds one",
       [](Settings& p) {
         std::erase_if(p.hotkeys, [](const HotkeyEntry& h) { return h.id == "goto-tp"; });
         p.hotkeys.push_back({"goto-loose", "Ctrl+Alt+4"});
       },
       {},
       [](Settings& r) {
         EXPECT_EQ(hotkey(r, "goto-tp"), nullptr);
         ASSERT_NE(hotkey(r, "goto-loose"), nullptr);
         EXPECT_EQ(hotkey(r, "goto-loose")->keys, "Ctrl+Alt+4");
       }},
      {"the page moves this computer while the record's local machine has another id",
       [](Settings& p) {
         // The page edits "mac", but the writer has renamed that entry "studio" and set self_id to
         // it. The page's x and name must land on "studio", and no "mac" entry may come back.
         find(p, "mac")->x = -200;
         find(p, "mac")->name = "Renamed";
       },
       [](Settings& c) {
         find(c, "mac")->id = "studio";
         c.self_id = "studio";
       },
       [](Settings& r) {
         EXPECT_EQ(r.self_id, "studio");
         EXPECT_EQ(find(r, "mac"), nullptr);
         ASSERT_NE(find(r, "studio"), nullptr);
         EXPECT_EQ(find(r, "studio")->x, -200);
         EXPECT_EQ(find(r, "studio")->name, "Renamed");
       }},
      {"an option the page left as it was keeps a writer's value",
       [](Settings& p) { p.appearance.theme = "dark"; },
       [](Settings& c) { c.crossing.dwell_ms = 300; },
       [](Settings& r) {
         EXPECT_EQ(r.appearance.theme, "dark");
         EXPECT_EQ(r.crossing.dwell_ms, 300u);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh base for every case. Page and current both start as copies of it, so base versus
    // page shows exactly the page's edit.
    const Settings base = base_record();
    Settings page = base;
    c.page_edit(page);
    Settings current = base;
    if (c.writer_edit) c.writer_edit(current);
    // current is changed in place, and the check inspects it afterwards.
    apply_page_changes(base, page, current);
    c.check(current);
  }
}

}  // namespace
}  // namespace bw
