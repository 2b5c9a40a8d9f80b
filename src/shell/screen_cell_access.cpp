/*
 * Forwards each screen-cell call to the engine's process-wide cells: the viewing flag is an atomic
 * load or store, and a page record is rebuilt field by field as a remote-input entry tagged with
 * its frame's session.
 */
#include "shell/screen_cell_access.h"

#include "engine/screen/latest_screen_frame.h"
#include "engine/screen/remote_input.h"

namespace bw {

void EngineScreenCells::set_viewing(bool on) { SCREEN_VIEWING.store(on); }

bool EngineScreenCells::viewing() const { return SCREEN_VIEWING.load(); }

bool EngineScreenCells::queue_remote_input(const ScreenInputRecord& record, std::uint64_t session) {
  RemoteInputEntry entry;
  // A plain cast, so the record's kind numbers must match RemoteInputKind's.
  entry.kind = static_cast<RemoteInputKind>(record.kind);
  entry.button_or_modifiers = record.button_or_mods;
  entry.down = record.down;
  entry.key_code = record.key_code;
  entry.first = record.first;
  entry.second = record.second;
  entry.session = session;
  return push_remote_input(entry);
}

std::shared_ptr<const std::string> EngineScreenCells::latest_frame_reply() const { return bw::latest_frame_reply(); }

}  // namespace bw
