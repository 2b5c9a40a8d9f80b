// The screen-viewing cells as the screen commands use them: the viewing
// flag, the queue of input made on the screen page, and the latest frame of
// the viewed computer's screen. The engine owns the process-wide cells
// (engine/screen/latest_screen_frame.h, engine/screen/remote_input.h); the commands reach them
// through this interface, which `EngineScreenCells` implements over them and
// tests implement with frames of their own.
//
// Threads: any. Each call takes the cell's own lock only for the append or
// to copy a reference.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace bw {

// One record of the screen page's input, as the screen_input command
// decodes it. Fields a kind does not use stay at their zero values.
struct ScreenInputRecord {
  enum Kind : std::uint8_t { Move = 0, Button = 1, Wheel = 2, Key = 3 };
  std::uint8_t kind = Move;
  std::uint8_t button_or_mods = 0;
  bool down = false;
  std::uint32_t key_code = 0;
  double first = 0;   // fx or dx
  double second = 0;  // fy or dy
  bool operator==(const ScreenInputRecord&) const = default;
};

class ScreenCells {
 public:
  virtual ~ScreenCells() = default;
  virtual void set_viewing(bool on) = 0;
  virtual bool viewing() const = 0;
  // Appends the record, made on a frame of `session` (the "session" of the
  // frame reply the page painted; 0 for none), to the remote input queue, or
  // lets a move replace a move of the same session at its end; false when
  // the full queue dropped it. Only input of the running controller session
  // reaches its peer.
  virtual bool queue_remote_input(const ScreenInputRecord& record, std::uint64_t session) = 0;
  // The screen_frame reply of the latest frame, made when the frame arrived
  // (never on the caller's thread); null while there is none.
  virtual std::shared_ptr<const std::string> latest_frame_reply() const = 0;
};

// The engine's process-wide cells: SCREEN_VIEWING, REMOTE_INPUT_QUEUE and
// LATEST_SCREEN_FRAME.
class EngineScreenCells final : public ScreenCells {
 public:
  void set_viewing(bool on) override;
  bool viewing() const override;
  bool queue_remote_input(const ScreenInputRecord& record, std::uint64_t session) override;
  std::shared_ptr<const std::string> latest_frame_reply() const override;
};

}  // namespace bw
