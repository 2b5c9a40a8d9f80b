// Clipboard sync between the two computers of a session: each side watches
// its own pasteboard and sends what changed, and applies what it receives.
//
// - Controlled side: clipboard_to_controller_loop is the watcher thread its
//   inbound session starts; it sends text through the session's shared
//   writer and files and images with the senders of file_send.h.
// - Controlling side: ControllerClipboard is the pump's clipboard state; the
//   pump looks at the pasteboard at every pass (controller_clipboard_look),
//   sends pending text itself and queues files and images for its bulk
//   worker (controller_clipboard_send).
// - Both sides: ClipboardInbox receives file and image frames into the
//   received-files folder and applies completed items to the pasteboard;
//   receive_clipboard_text applies a text on the controlling side.
//
// Echoes are told apart through the cells of clipboard_echo.h.
//
// Threads: a watcher owns its state; an inbox and a ControllerClipboard
// belong to the thread that drives them (session thread, pump, reader).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/transfer/bulk_worker.h"
#include "engine/transfer/file_receive.h"
#include "foundation/error.h"
#include "foundation/input_config.h"
#include "foundation/sha256.h"
#include "transport/connection.h"
#include "transport/peer_message.h"

namespace bw {

struct ClipboardWatchOptions {
  bool sync_files = true;
  bool sync_image = true;
  bool sync_text = true;
  // How often the pasteboard's change count is looked at.
  std::chrono::milliseconds interval{500};
};

// What the controlled side's watcher remembers between looks.
struct ClipboardWatcher {
  std::int64_t last_count = 0;
  std::optional<std::string> last_text;  // the text last sent
  std::optional<Digest> last_image;      // the digest of the image last sent
};

// The watcher at the start of a session: what the pasteboard holds now is never sent.
ClipboardWatcher clipboard_watcher_start();

// One look at the pasteboard: when its change count moved, sends the first
// new item (files, else image, else text). A send error ends the watcher.
// With `stop`, a transfer in progress gives up at the next frame once the
// flag is set ("clipboard watcher stopped"), so a session that ends does not
// keep its connection open for the rest of a large file.
Status clipboard_watcher_poll(ClipboardWatcher& watcher, SharedWriter& writer, const ClipboardWatchOptions& options,
                              const std::atomic<bool>* stop = nullptr);

// The controlled side's watcher thread body: a look every interval; ends when
// `stop` is set (seen within one interval) or when a send fails.
void clipboard_to_controller_loop(std::shared_ptr<std::atomic<bool>> stop, std::shared_ptr<SharedWriter> writer,
                                  ClipboardWatchOptions options);

// File and image frames of one receiving session.
class ClipboardInbox {
 public:
  explicit ClipboardInbox(std::filesystem::path dir) : files_(std::move(dir)) {}
  // FileBatch/FileStart/FileChunk/FileEnd and ImageStart/ImageChunk/ImageEnd;
  // other kinds are ignored. Completed batches and verified images go to the
  // pasteboard (apply_clipboard_files, apply_clipboard_image).
  void receive(const PeerMessage& message);

 private:
  FileReceiveState files_;
  BlobReceive blob_;
};

// A ClipboardText received by the controlling side: onto the pasteboard and,
// when that worked, recorded as applied.
void receive_clipboard_text(const std::string& text);

// The controller pump's clipboard state.
struct ControllerClipboard {
  std::int64_t last_change_count = 0;
  std::optional<std::string> pending_text;
  std::optional<std::string> last_sent_text;
  std::optional<std::vector<std::string>> pending_files;
  std::optional<std::vector<std::uint8_t>> pending_image;
  std::optional<Digest> last_sent_image;
};

// The state at the start of a session: what the pasteboard holds now is never sent.
ControllerClipboard controller_clipboard_start();

// When the change count moved: takes the first new item of the pasteboard
// (files, else PNG, else text) as pending.
void controller_clipboard_look(ControllerClipboard& state);

// Sends pending text (when sync_text is on) and queues pending files and
// images for the worker (when their switches are on). Errors end the session:
// a failed send, or a worker that is gone ("bulk transfer thread unavailable").
Status controller_clipboard_send(ControllerClipboard& state, const InputConfig& input, SharedWriter& writer,
                                 BulkWorker& worker);

}  // namespace bw
