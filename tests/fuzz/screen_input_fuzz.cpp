// The screen page's input records: whatever the text, a record comes back
// only with finite numbers and a known kind, and the engine's queue never
// grows past its bound. Records go in under a few sessions (the line's
// length picks one), so moves of different sessions stand side by side, and
// a pump pass forwards only those of its own session.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <string_view>

#include "engine/screen/latest_screen_frame.h"
#include "engine/screen/remote_input.h"
#include "engine/screen/screen_control.h"
#include "fuzz/fuzz_target.h"
#include "shell/screen_cell_access.h"
#include "shell/screen_input.h"

BW_FUZZ_TARGET(screen_input) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // Several records in one input, separated by new lines.
  std::size_t at = 0;
  while (at <= text.size()) {
    const auto lf = text.find('\n', at);
    const std::string_view spec = text.substr(at, lf == std::string_view::npos ? std::string_view::npos : lf - at);
    if (auto record = bw::parse_screen_input(spec)) {
      if (!std::isfinite(record->first) || !std::isfinite(record->second)) std::abort();
      if (record->kind > bw::ScreenInputRecord::Key) std::abort();
      bw::EngineScreenCells cells;
      cells.queue_remote_input(*record, spec.size() % 3);
    }
    (void)bw::parse_record_number(spec);
    if (lf == std::string_view::npos) break;
    at = lf + 1;
  }
  {
    std::lock_guard lock(bw::REMOTE_INPUT_QUEUE.mutex);
    if (bw::REMOTE_INPUT_QUEUE.entries.size() > bw::REMOTE_INPUT_QUEUE_MAX) std::abort();
  }
  // A pass of session 1, viewing: whatever it sends is of session 1's input.
  bw::SCREEN_VIEWING.store(true);
  std::size_t own = 0;
  {
    std::lock_guard lock(bw::REMOTE_INPUT_QUEUE.mutex);
    for (const auto& entry : bw::REMOTE_INPUT_QUEUE.entries) own += entry.session == 1 ? 1 : 0;
  }
  bw::ScreenPumpState state;
  state.viewing_sent = true;
  state.session = 1;
  std::size_t sent = 0;
  const auto pass = bw::screen_pump_pass(
      state, bw::PointerPos{1920, 1080}, [](const bw::PeerMessage&) -> bw::Status { return {}; },
      [&](const bw::PeerMessage&) -> bw::Status {
        ++sent;
        return {};
      });
  bw::SCREEN_VIEWING.store(false);
  if (!pass || sent > own) std::abort();
  if (!bw::drain_remote_input_queue().empty()) std::abort();
  return 0;
}
