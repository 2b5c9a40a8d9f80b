/*
 * Registers the application state once under the mutex: manage keeps the first state and refuses
 * any later one, and state() gives null until then.
 */
#include "shell/shell_app.h"

namespace bw {

bool ShellApp::manage(std::shared_ptr<AppState> state) {
  std::lock_guard lock(state_mutex_);
  if (state_) return false;
  state_ = std::move(state);
  return true;
}

std::shared_ptr<AppState> ShellApp::state() const {
  std::lock_guard lock(state_mutex_);
  return state_;
}

}  // namespace bw
