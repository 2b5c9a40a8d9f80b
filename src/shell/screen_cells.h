// The screen-viewing cells as the screen commands use them: the viewing
// flag, the queue of input made on the screen page, and the latest frame of
// the viewed computer's screen. The engine owns the process-wide cells; the
// shell reaches them only through this interface, so the commands do not
// depend on how the engine keeps them.
//
// `PlaceholderScreenCells` holds the flag and the queue itself and never has
// a frame. It serves until the engine's cells are wired in through an
// adapter implementing this interface (replacing it in ShellOptions).
//
// Threads: any. `queue_remote_input` and `copy_latest_frame` take the cell's
// own lock only for the append or the copy.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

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

// A copy of the latest decoded frame: RGBA bytes, width × height × 4.
struct ScreenFrameCopy {
  std::vector<std::uint8_t> rgba;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t seq = 0;
};

// Most entries the remote input queue holds.
inline constexpr std::size_t REMOTE_INPUT_QUEUE_CAPACITY = 256;

// The queue's rule, for every implementation: a move right after a move
// replaces that move's position; anything else is appended while fewer than
// `capacity` entries wait, and dropped otherwise. False when dropped.
bool coalesce_remote_input(std::deque<ScreenInputRecord>& queue, const ScreenInputRecord& record,
                           std::size_t capacity = REMOTE_INPUT_QUEUE_CAPACITY);

class ScreenCells {
 public:
  virtual ~ScreenCells() = default;
  virtual void set_viewing(bool on) = 0;
  virtual bool viewing() const = 0;
  // Appends or coalesces under the queue's lock (coalesce_remote_input).
  virtual bool queue_remote_input(const ScreenInputRecord& record) = 0;
  // Copies the latest frame under its lock; none while there is none.
  virtual std::optional<ScreenFrameCopy> copy_latest_frame() const = 0;
};

// Stand-in until the engine's cells are wired in: flag and queue, no frames.
class PlaceholderScreenCells final : public ScreenCells {
 public:
  void set_viewing(bool on) override { viewing_.store(on); }
  bool viewing() const override { return viewing_.load(); }
  bool queue_remote_input(const ScreenInputRecord& record) override;
  std::optional<ScreenFrameCopy> copy_latest_frame() const override { return std::nullopt; }

  // A copy of the queue (tests look at it).
  std::deque<ScreenInputRecord> queued() const;

 private:
  std::atomic<bool> viewing_{false};
  mutable std::mutex queue_mutex_;
  std::deque<ScreenInputRecord> queue_;
};

}  // namespace bw
