#include "engine/inbound_session.h"

#include <poll.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "engine/consent_pairing.h"
#include "engine/inbound_auth.h"
#include "engine/relay/relay_bridge.h"
#include "engine/screen/screen_session.h"
#include "engine/transfer/clipboard_echo.h"
#include "engine/transfer/clipboard_sync.h"
#include "foundation/engine_log.h"
#include "foundation/paths.h"
#include "foundation/text.h"
#include "platform/injection.h"
#include "transport/session_auth.h"

namespace bw {

std::string peer_addr_text(const Socket& socket) {
  auto addr = socket.peer_address();
  if (!addr) return "<unknown>";
  return addr->to_string();
}

std::string peer_ip_text(const Socket& socket) {
  auto addr = socket.peer_address();
  if (!addr) return "";
  std::string text = addr->to_string();
  const auto colon = text.rfind(':');
  if (colon == std::string::npos) return "";
  text.resize(colon);
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
  return text;
}

void send_session_frame(SharedWriter& writer, const PeerMessage& message) { (void)writer.send(message); }

namespace {

// How long the first bytes of a connection keep it from being shut down to
// make room while the rest of its first frame comes: a real Auth or
// PairRequest arrives whole at once, a trickler gets this once.
constexpr std::chrono::milliseconds FIRST_BYTES_GRACE{50};

// Whether bytes arrived on the socket by `until`.
bool first_bytes_by(const Socket& socket, std::chrono::steady_clock::time_point until) {
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    pollfd pfd{socket.fd(), POLLIN, 0};
    const int rc = ::poll(&pfd, 1, static_cast<int>(std::clamp<long long>(left.count(), 0, 1 << 30)));
    if (rc > 0) return true;
    if (rc == 0 || errno != EINTR) return false;
  }
}

// The first frame, whole, by one deadline; none when the stream ends first or
// the engine stops meanwhile. The first bytes are awaited here rather than
// inside the read, so the waiting room hears that the frame is being read
// before they leave the socket (until then they are visible in it).
Result<std::optional<PeerMessage>> receive_first_frame(const EngineShared& shared, Connection& conn,
                                                       FirstFrameSlot& slot) {
  conn.set_max_frame_payload(FIRST_FRAME_MAX_PAYLOAD);
  const auto deadline = std::chrono::steady_clock::now() + shared.options.first_frame_timeout;
  bool graced = false;
  for (;;) {
    if (shared.stopping()) return std::nullopt;
    auto slice = std::min(deadline, std::chrono::steady_clock::now() + shared.options.first_frame_stop_poll);
    if (!graced) {
      if (!first_bytes_by(conn.socket(), slice)) {
        if (std::chrono::steady_clock::now() >= deadline) {
          return fail(ErrorKind::TimedOut, "timed out waiting for a whole message");
        }
        continue;
      }
      graced = true;
      slot.set_reading(true);
      slice = std::min(slice, std::chrono::steady_clock::now() + FIRST_BYTES_GRACE);
    }
    auto first = conn_recv_message_by(conn, slice);
    if (first || !is_wait_timeout(first.error())) return first;
    slot.set_reading(false);
    if (std::chrono::steady_clock::now() >= deadline) return first;
  }
}

void refuse(const Connection& conn, AuthRejectReason reason) {
  (void)send_auth_reject(conn.socket(), static_cast<std::uint8_t>(reason));
  (void)conn.socket().shutdown_both();
}

// An admitted controller's session, from set-up to the end sequence.
class AdmittedSession {
 public:
  AdmittedSession(const Settings& settings, std::shared_ptr<EngineShared> shared, Connection conn,
                  std::uint64_t generation)
      : settings_(settings), shared_(std::move(shared)), conn_(std::move(conn)), generation_(generation) {}

  void run() {
    const bool injection_failed = set_up() && loop();
    end(injection_failed);
  }

 private:
  // False when the session must end at once.
  bool set_up() {
    auto writer_handle = conn_->socket().try_clone();
    if (!writer_handle) {
      elog_append("session split failed; closing");
      return false;
    }
    writer_ = std::make_shared<SharedWriter>(std::move(*writer_handle));
    helper_stop_ = std::make_shared<std::atomic<bool>>(false);
    start_clipboard_watcher();
    (void)conn_->socket().set_read_timeout(shared_->options.session_read_timeout);
    if (shared_->stopping()) {
      elog_append("session ending: engine stop requested");
      return false;
    }
    return true;
  }

  // Runs until the session ends; true when it ends by a failed injection probe.
  bool loop() {
    int timeouts = 0;
    for (;;) {
      if (shared_->session_gen.load() != generation_) {
        elog_append("session gen " + std::to_string(generation_) + " superseded by a newer connection: closing");
        return false;
      }
      auto received = recv_message(*conn_);
      if (!received) {
        const ErrorKind kind = received.error().kind;
        if (kind == ErrorKind::WouldBlock || kind == ErrorKind::TimedOut) {
          if (shared_->stopping()) return false;
          if (++timeouts >= SESSION_IDLE_READS) {
            elog_append("session idle for 45s with no heartbeat: peer presumed dead, closing");
            return false;
          }
          continue;
        }
        elog_append("session ended on transport error: " + received.error().text);
        return false;
      }
      if (!received->has_value()) return false;  // end of stream
      if (!handle(**received)) return true;
      timeouts = 0;
      if (shared_->stopping()) {
        elog_append("session ending: engine stop requested");
        return false;
      }
    }
  }

  // False when the injection probe failed and the session must end.
  bool handle(const PeerMessage& message) {
    return std::visit(
        [this, &message](const auto& m) -> bool {
          using T = std::decay_t<decltype(m)>;
          if constexpr (std::is_same_v<T, msg::Ping>) {
            send_session_frame(*writer_, msg::Pong{});
          } else if constexpr (std::is_same_v<T, msg::Probe>) {
            if (auto st = inject_and_track(injector_, msg::MouseMove{0, 0}); !st) {
              elog_append(
                  "injection probe FAILED: the OS injector refused a zero-delta move; ending the session instead of "
                  "leaving a phantom connection");
              stop_screen_stream();
              return false;
            }
            send_session_frame(*writer_, msg::ProbeAck{});
          } else if constexpr (std::is_same_v<T, msg::ScreenCtl>) {
            on_screen_ctl(m);
          } else if constexpr (std::is_same_v<T, msg::FileBatch> || std::is_same_v<T, msg::FileStart> ||
                               std::is_same_v<T, msg::FileChunk> || std::is_same_v<T, msg::FileEnd>) {
            on_file_message(message);
          } else if constexpr (std::is_same_v<T, msg::ImageStart> || std::is_same_v<T, msg::ImageChunk> ||
                               std::is_same_v<T, msg::ImageEnd>) {
            on_image_message(message);
          } else {
            // Input (and any stray frame, which the injector refuses): injected
            // as it arrives; a failed injection of ordinary input is ignored.
            const auto st = inject_and_track(injector_, message);
            if constexpr (std::is_same_v<T, msg::ClipboardText>) {
              if (st) on_clipboard_text_applied(m.text);
            }
            ++events_;
            std::lock_guard lock(shared_->status.mutex);
            shared_->status.status.events = events_;
          }
          return true;
        },
        message);
  }

  // ---- Clipboard sync, screen viewing, file and image transfer -----------
  // Clipboard sync: when any of clipboard.sync_text, sync_files or sync_image
  // is on, the watcher thread that sends this computer's clipboard to the
  // controller starts here (with helper_stop_, writer_ and the three
  // settings).
  void start_clipboard_watcher() {
    const ClipboardSettings& clip = settings_.clipboard;
    if (!clip.sync_text && !clip.sync_files && !clip.sync_image) return;
    ClipboardWatchOptions watch{clip.sync_files, clip.sync_image, clip.sync_text};
    spawn_engine_thread(shared_, "clip-watcher", [stop = helper_stop_, writer = writer_, watch] {
      clipboard_to_controller_loop(stop, writer, watch);
    }).detach();
  }
  // Clipboard sync: a received text that is now on the pasteboard is recorded
  // as applied, so the watcher does not send it straight back.
  void on_clipboard_text_applied(const std::string& text) { apply_clipboard_text(text); }
  // Screen viewing: ScreenCtl 1 starts the screen stream thread (after the
  // screen-recording permission check and its perm_hint), 0 stops it and
  // clears the hint.
  void on_screen_ctl(const msg::ScreenCtl& m) { handle_screen_ctl(shared_, writer_, screen_, m.action); }
  void stop_screen_stream() { bw::stop_screen_stream(*screen_); }
  // File and image transfer: the receive side of FileBatch/FileStart/
  // FileChunk/FileEnd and ImageStart/ImageChunk/ImageEnd, whose completed
  // items go to the pasteboard.
  void on_file_message(const PeerMessage& message) { inbox().receive(message); }
  void on_image_message(const PeerMessage& message) { inbox().receive(message); }
  void drop_receive_state() { inbox_.reset(); }
  ClipboardInbox& inbox() {
    if (!inbox_) inbox_.emplace(receive_dir());
    return *inbox_;
  }
  std::optional<ClipboardInbox> inbox_;
  // -------------------------------------------------------------------------

  void end(bool injection_failed) {
    stop_screen_stream();
    if (conn_) (void)conn_->socket().set_read_timeout(std::nullopt);
    drop_receive_state();
    if (helper_stop_) helper_stop_->store(true);
    (void)release_held_inputs(injector_);
    // A helper still holding the writer (a screen stream in a send the
    // controller no longer reads) is woken by the shutdown, not left behind.
    if (writer_) writer_->shutdown();
    writer_.reset();
    conn_.reset();
    elog_append("session ended");
    release_controller(*shared_, generation_);
    // Only the newest session reports its end. The generation is looked at in
    // the same step as the publish, so a session admitted meanwhile (which
    // publishes after drawing its generation) is never overwritten.
    const std::uint64_t mine = generation_;
    EngineShared& shared = *shared_;
    if (injection_failed) {
      engine_publish_if(
          shared, [&shared, mine](const EngineStatus&) { return shared.session_gen.load() == mine; },
          [](const EngineStatus&) {
            EngineStatus status = engine_status_new("error");
            status.detail = std::string(INJECTION_FAILED_DETAIL);
            status.perm_hint = "accessibility";
            return status;
          });
      return;
    }
    return_to_listening(shared, [&shared, mine](const EngineStatus&) { return shared.session_gen.load() == mine; });
  }

  const Settings& settings_;
  std::shared_ptr<EngineShared> shared_;
  std::optional<Connection> conn_;
  std::shared_ptr<SharedWriter> writer_;
  std::shared_ptr<std::atomic<bool>> helper_stop_;
  std::shared_ptr<ScreenStreamSlot> screen_ = std::make_shared<ScreenStreamSlot>();  // at most one stream thread
  Injector injector_;
  std::uint64_t generation_;
  std::uint64_t events_ = 0;
};

}  // namespace

void inbound_session(const Settings& settings, const std::shared_ptr<EngineShared>& shared,
                     const PairedCallback& on_paired, Connection conn, FirstFrameSlot slot) {
  const std::string addr = peer_addr_text(conn.socket());
  auto first = receive_first_frame(*shared, conn, slot);
  // Leaving the waiting room; a connection the listener shut down to make
  // room for a newer one ends here, silently (the listener logs those).
  if (!slot.release()) return;
  if (!first) {
    elog_append("inbound connection from " + addr + " dropped before its first frame: " + first.error().text);
    return;
  }
  if (!first->has_value()) return;  // closed before a first frame (such as a stop's wake-up), or stopping
  conn.set_max_frame_payload(MAX_FRAME_PAYLOAD);
  const PeerMessage& message = **first;

  if (const auto* request = std::get_if<msg::PairRequest>(&message)) {
    pairing_by_consent(*request, conn, settings, *shared, on_paired);
    return;
  }
  const auto* auth = std::get_if<msg::Auth>(&message);
  if (auth == nullptr) {
    elog_append("inbound connection from " + addr + " refused: first frame is not Auth/PairRequest");
    refuse(conn, AuthRejectReason::FirstFrameNotAuth);
    return;
  }

  const auto identity = find_controller_identity(settings, *shared, auth->digest);
  if (!identity) {
    elog_append("session REJECTED from " + addr +
                ": auth digest matches no paired token (the two ends' pairing records have diverged — re-pair to "
                "repair)");
    refuse(conn, AuthRejectReason::TokenMismatch);
    return;
  }
  const auto generation = admit_controller(*shared, identity->key);
  if (!generation) {
    elog_append("session REFUSED from " + addr + " (" + log_text_cut(identity->label) +
                "): this machine is already controlled by another machine (exclusive control)");
    refuse(conn, AuthRejectReason::AlreadyControlled);
    return;
  }
  if (!send_message(conn.socket(), msg::AuthOk{})) {
    release_controller(*shared, *generation);
    return;
  }
  elog_append("session accepted: " + log_text_cut(identity->label) + " (" + addr + ") authenticated (gen " +
              std::to_string(*generation) + ")");

  EngineStatus status = engine_status_new("connected");
  status.peer_id = identity->peer_id;
  status.peer_name = identity->label;
  status.controlled_by = identity->label;
  bool via_relay = false;
  {
    std::lock_guard lock(shared->relay_peer_mutex);
    via_relay = identity->peer_id && shared->relay_peer && *identity->peer_id == "acct-" + *shared->relay_peer;
  }
  status.path = via_relay ? "relay" : "lan";
  // The same words the controlling side shows for a relayed session, and,
  // as on the controlling side, a small send buffer toward the bridge: files
  // and screen frames this side sends then wait in the control-first writer
  // instead of megabytes of them sitting ahead of each Pong on a slow link.
  if (via_relay) {
    status.detail = RELAYED_SESSION_DETAIL;
    bound_bridge_send_buffer(conn.socket());
  }
  engine_publish(*shared, std::move(status));

  AdmittedSession(settings, shared, std::move(conn), *generation).run();
}

bool return_to_listening(EngineShared& shared, const std::function<bool(const EngineStatus&)>& also) {
  return engine_publish_if(
      shared,
      [&also](const EngineStatus& s) {
        return s.phase != "error" && s.phase != "connecting" && (!also || also(s));
      },
      [](const EngineStatus&) { return engine_status_new("listening"); });
}

void inbound_session_thread(Settings settings, std::shared_ptr<EngineShared> shared, PairedCallback on_paired,
                            Connection conn, FirstFrameSlot slot) {
  inbound_session(settings, shared, on_paired, std::move(conn), std::move(slot));
  if (shared->stopping()) return;
  return_to_listening(*shared, [](const EngineStatus& s) { return s.phase == "pairing"; });
}

}  // namespace bw
