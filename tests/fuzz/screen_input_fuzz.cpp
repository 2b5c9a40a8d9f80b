// The screen page's input records: whatever the text, a record comes back
// only with finite numbers and a known kind, and the engine's queue never
// grows past its bound.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <string_view>

#include "engine/screen/remote_input.h"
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
      cells.queue_remote_input(*record);
    }
    (void)bw::parse_record_number(spec);
    if (lf == std::string_view::npos) break;
    at = lf + 1;
  }
  if (bw::drain_remote_input_queue().size() > bw::REMOTE_INPUT_QUEUE_MAX) std::abort();
  return 0;
}
