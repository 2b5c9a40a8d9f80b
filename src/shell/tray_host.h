// Whether the desktop shows the tray icon, as a windowed shell follows it.
// The shell asks at every close of "main" (shell_app.h: tray_available), on
// the main thread, so the answer must be at hand: the adapter learns the
// session bus's state once and then keeps this record up to date from what
// the bus reports (a StatusNotifier watcher appears or goes away, a host
// registers with it or leaves), without asking the bus at the close.
//
// The icon is shown when a host has registered with the StatusNotifier
// watcher, or else when an XEmbed tray (the older X11 protocol) runs: with
// no watcher, or a watcher that no host serves, the indicator falls back to
// such a tray. What is not learned yet (the watcher's presence, or its host
// while the question is on its way) counts as shown: the close then hides
// "main" as usual rather than ending the application on a guess.
//
// Not locked: the adapter uses it on its main thread only.
#pragma once

#include <functional>
#include <optional>

namespace bw {

class TrayHostState {
 public:
  // The watcher's name got an owner: its host is not known until answered.
  void watcher_appeared();
  // The watcher's name has no owner (or there is no session bus).
  void watcher_vanished();
  // The watcher's answer on whether a host is registered (after it
  // appeared, or after it signalled a host's arrival or departure).
  void host_answer(bool registered);

  // Whether a tray host shows the icon now; `xembed_tray` is asked only
  // when the watcher cannot show it.
  bool available(const std::function<bool()>& xembed_tray) const;

 private:
  std::optional<bool> watcher_;  // none until the bus said
  std::optional<bool> host_;     // none until the watcher answered
};

}  // namespace bw
