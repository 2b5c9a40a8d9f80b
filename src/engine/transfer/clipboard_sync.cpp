#include "engine/transfer/clipboard_sync.h"

#include <thread>
#include <type_traits>
#include <utility>
#include <variant>

#include "engine/transfer/clipboard_echo.h"
#include "engine/transfer/file_send.h"
#include "foundation/engine_log.h"
#include "platform/pasteboard.h"

namespace bw {

namespace {

// One change of the pasteboard; an error ends the watcher.
Status watcher_handle_change(ClipboardWatcher& state, SharedWriter& writer, const ClipboardWatchOptions& options,
                             const std::atomic<bool>* stop) {
  const FrameSink sink = [&writer, stop](const PeerMessage& message) -> Status {
    if (stop != nullptr && stop->load()) return fail(ErrorKind::Other, "clipboard watcher stopped");
    return writer.send_bulk(message);  // yields to the session's heartbeat between chunks
  };
  if (options.sync_files) {
    const auto paths = pasteboard_read_file_paths();
    if (!paths.empty() && !is_echo_of_applied_files(paths)) {
      auto sent = send_files(sink, paths);
      if (!sent) return std::unexpected(sent.error());
      if (*sent > 0) {
        elog_append("clipboard files sent to controller: " + std::to_string(*sent));
        return {};
      }
    }
  }
  if (options.sync_image) {
    if (auto png = pasteboard_read_png()) {
      const Digest digest = sha256_digest(*png);
      const bool skip = png->size() > CLIPBOARD_IMAGE_MAX || is_echo_of_applied_image(digest) ||
                        (state.last_image && *state.last_image == digest);
      if (!skip) {
        auto sent = send_blob(sink, *png);
        if (!sent) return std::unexpected(sent.error());
        elog_append("clipboard image sent to controller");
        state.last_image = digest;
        return {};
      }
    }
  }
  if (options.sync_text) {
    if (auto text = pasteboard_read_text()) {
      const bool skip = text->empty() || text->size() > CLIPBOARD_TEXT_MAX || is_echo_of_applied_text(*text) ||
                        (state.last_text && *state.last_text == *text);
      if (!skip) {
        if (auto sent = writer.send(msg::ClipboardText{*text}); !sent) return sent;
        state.last_text = std::move(*text);
      }
    }
  }
  return {};
}

}  // namespace

ClipboardWatcher clipboard_watcher_start() {
  ClipboardWatcher watcher;
  watcher.last_count = pasteboard_change_count();
  return watcher;
}

Status clipboard_watcher_poll(ClipboardWatcher& watcher, SharedWriter& writer, const ClipboardWatchOptions& options,
                              const std::atomic<bool>* stop) {
  const std::int64_t count = pasteboard_change_count();
  if (count == watcher.last_count) return {};
  const Status handled = watcher_handle_change(watcher, writer, options, stop);
  watcher.last_count = count;
  return handled;
}

void clipboard_to_controller_loop(std::shared_ptr<std::atomic<bool>> stop, std::shared_ptr<SharedWriter> writer,
                                  ClipboardWatchOptions options) {
  ClipboardWatcher watcher = clipboard_watcher_start();
  while (!stop->load()) {
    std::this_thread::sleep_for(options.interval);
    if (stop->load()) break;
    // A send error ends the watcher; the session notices the broken connection itself.
    if (!clipboard_watcher_poll(watcher, *writer, options, stop.get())) break;
  }
  writer.reset();
  stop.reset();
}

void ClipboardInbox::receive(const PeerMessage& message) {
  std::visit(
      [this](const auto& m) {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, msg::FileBatch>) {
          recv_file_batch(files_, m.count);
        } else if constexpr (std::is_same_v<T, msg::FileStart>) {
          recv_file_start(files_, m.id, m.name, m.size);
        } else if constexpr (std::is_same_v<T, msg::FileChunk>) {
          recv_file_chunk(files_, m.id, m.data);
        } else if constexpr (std::is_same_v<T, msg::FileEnd>) {
          if (auto done = recv_file_end(files_, m.id, m.digest)) apply_clipboard_files(*done);
        } else if constexpr (std::is_same_v<T, msg::ImageStart>) {
          recv_blob_start(blob_, m.size);
        } else if constexpr (std::is_same_v<T, msg::ImageChunk>) {
          recv_blob_chunk(blob_, m.data);
        } else if constexpr (std::is_same_v<T, msg::ImageEnd>) {
          if (auto png = recv_blob_end(blob_, m.digest)) apply_clipboard_image(*png);
        }
      },
      message);
}

void receive_clipboard_text(const std::string& text) {
  if (pasteboard_write_text(text)) apply_clipboard_text(text);
}

ControllerClipboard controller_clipboard_start() {
  ControllerClipboard state;
  state.last_change_count = pasteboard_change_count();
  return state;
}

void controller_clipboard_look(ControllerClipboard& state) {
  const std::int64_t count = pasteboard_change_count();
  if (count == state.last_change_count) return;
  state.last_change_count = count;
  auto paths = pasteboard_read_file_paths();
  if (!paths.empty() && !is_echo_of_applied_files(paths)) {
    state.pending_files = std::move(paths);
    return;
  }
  if (auto png = pasteboard_read_png()) {
    // PNG data ends the look, whether it is taken or not.
    if (png->size() > CLIPBOARD_IMAGE_MAX) return;
    const Digest digest = sha256_digest(*png);
    if (is_echo_of_applied_image(digest)) return;
    if (state.last_sent_image && *state.last_sent_image == digest) return;
    state.pending_image = std::move(*png);
    return;
  }
  if (auto text = pasteboard_read_text()) {
    if (text->empty() || text->size() > CLIPBOARD_TEXT_MAX) return;
    if (is_echo_of_applied_text(*text)) return;
    if (state.last_sent_text && *state.last_sent_text == *text) return;
    state.pending_text = std::move(*text);
  }
}

Status controller_clipboard_send(ControllerClipboard& state, const InputConfig& input, SharedWriter& writer,
                                 BulkWorker& worker) {
  if (input.sync_text && state.pending_text) {
    if (auto sent = writer.send(msg::ClipboardText{*state.pending_text}); !sent) return sent;
    state.last_sent_text = std::exchange(state.pending_text, std::nullopt);
  }
  const auto gone = [] { return fail(ErrorKind::BrokenPipe, "bulk transfer thread unavailable"); };
  if (input.sync_files && state.pending_files) {
    BulkJob job = BulkJob::files(std::move(*state.pending_files));
    state.pending_files.reset();
    switch (worker.jobs->try_send(job)) {
      case QueueResult::Queued: break;
      case QueueResult::Full: state.pending_files = std::move(job.paths); break;
      case QueueResult::Gone: return gone();
    }
  }
  if (input.sync_image && state.pending_image) {
    const Digest digest = sha256_digest(*state.pending_image);
    BulkJob job = BulkJob::blob(std::move(*state.pending_image));
    state.pending_image.reset();
    switch (worker.jobs->try_send(job)) {
      case QueueResult::Queued: state.last_sent_image = digest; break;
      case QueueResult::Full: state.pending_image = std::move(job.bytes); break;
      case QueueResult::Gone: return gone();
    }
  }
  return {};
}

}  // namespace bw
