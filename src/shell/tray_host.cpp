#include "shell/tray_host.h"

namespace bw {

void TrayHostState::watcher_appeared() {
  watcher_ = true;
  host_.reset();
}

void TrayHostState::watcher_vanished() {
  watcher_ = false;
  host_.reset();
}

void TrayHostState::host_answer(bool registered) {
  // An answer that arrives after the watcher went is stale.
  if (watcher_ == true) host_ = registered;
}

bool TrayHostState::available(const std::function<bool()>& xembed_tray) const {
  if (!watcher_) return true;
  if (*watcher_ && host_.value_or(true)) return true;
  return xembed_tray && xembed_tray();
}

}  // namespace bw
