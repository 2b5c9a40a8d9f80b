// The record a windowed shell keeps of the desktop's tray hosts, fed by what
// the session bus reports, and its answer at a close of "main".
#include <gtest/gtest.h>

#include <string>

#include "shell/tray_host.h"

namespace bw::test {
namespace {

TEST(TrayHostState, FollowsTheWatcherAndItsHostAndFallsBackToAnXembedTray) {
  // Events: 'a' the watcher appeared, 'v' it vanished, 'h' it answered that a
  // host is registered, 'n' that none is.
  const struct {
    std::string events;
    bool xembed;
    bool available;
    bool xembed_asked;
  } cases[] = {
      {"", false, true, false},        // nothing learned yet: counts as shown
      {"v", false, false, true},       // no watcher, no XEmbed tray
      {"v", true, true, true},         // no watcher, an XEmbed tray
      {"a", false, true, false},       // the host is being asked
      {"ah", false, true, false},
      {"an", false, false, true},      // a watcher no host serves ...
      {"an", true, true, true},        // ... falls back to the XEmbed tray
      {"anh", false, true, false},     // a host registered later
      {"ahn", false, false, true},     // the host left
      {"ahv", false, false, true},     // the watcher went
      {"ahva", false, true, false},    // a new watcher, its host not known yet
      {"ahvan", false, false, true},
      {"vh", false, false, true},      // an answer after the watcher went is stale
      {"ahvh", true, true, true},
  };
  for (const auto& c : cases) {
    TrayHostState state;
    for (char e : c.events) {
      if (e == 'a') state.watcher_appeared();
      if (e == 'v') state.watcher_vanished();
      if (e == 'h') state.host_answer(true);
      if (e == 'n') state.host_answer(false);
    }
    bool asked = false;
    EXPECT_EQ(state.available([&] {
      asked = true;
      return c.xembed;
    }),
              c.available)
        << c.events << " xembed " << c.xembed;
    EXPECT_EQ(asked, c.xembed_asked) << c.events << " xembed " << c.xembed;
  }
}

}  // namespace
}  // namespace bw::test
