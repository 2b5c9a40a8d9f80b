#include "engine/controller_pump.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <iterator>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "engine/address_healing.h"
#include "engine/peer_link.h"
#include "engine/relay/relay_bridge.h"
#include "engine/screen/frame_assembly.h"
#include "engine/screen/screen_control.h"
#include "engine/transfer/bulk_worker.h"
#include "engine/transfer/clipboard_sync.h"
#include "foundation/engine_log.h"
#include "foundation/engine_status.h"
#include "foundation/paths.h"
#include "foundation/settings.h"
#include "foundation/text.h"
#include "platform/os_tables.h"
#include "transport/session_auth.h"

namespace bw {

// ---- small helpers ----------------------------------------------------------

std::string wait_text(std::chrono::milliseconds wait) {
  if (wait.count() % 1000 == 0) return std::to_string(wait.count() / 1000) + "s";
  return std::to_string(wait.count()) + "ms";
}

namespace {

std::string number_text(double v) {
  char buf[32];
  const auto res = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, res.ptr);
}

std::string digest_text() { return "<digest>"; }

std::string bytes_text(std::size_t n) { return "<" + std::to_string(n) + " bytes>"; }

}  // namespace

std::string describe_reply(const std::optional<PeerMessage>& reply) {
  if (!reply) return "end of stream";
  return std::visit(
      [](const auto& m) -> std::string {
        using T = std::decay_t<decltype(m)>;
        auto u = [](auto v) { return std::to_string(static_cast<unsigned long long>(v)); };
        if constexpr (std::is_same_v<T, msg::MouseMove>) {
          return "MouseMove { dx: " + number_text(m.dx) + ", dy: " + number_text(m.dy) + " }";
        } else if constexpr (std::is_same_v<T, msg::MouseButton>) {
          return "MouseButton { button: " + u(m.button) + ", pressed: " + (m.pressed ? "true" : "false") + " }";
        } else if constexpr (std::is_same_v<T, msg::MouseWheel>) {
          return "MouseWheel { dx: " + number_text(m.dx) + ", dy: " + number_text(m.dy) + " }";
        } else if constexpr (std::is_same_v<T, msg::Key>) {
          return "Key { code: " + u(m.code) + ", pressed: " + (m.pressed ? "true" : "false") +
                 ", modifiers: " + u(m.modifiers) + " }";
        } else if constexpr (std::is_same_v<T, msg::ClipboardText>) {
          return "ClipboardText { text: " + bytes_text(m.text.size()) + " }";
        } else if constexpr (std::is_same_v<T, msg::FocusEnter>) {
          return "FocusEnter { x: " + number_text(m.x) + ", y: " + number_text(m.y) + " }";
        } else if constexpr (std::is_same_v<T, msg::Auth>) {
          return "Auth { digest: " + digest_text() + " }";
        } else if constexpr (std::is_same_v<T, msg::PairHello>) {
          return "PairHello { nonce: " + bytes_text(m.nonce.size()) + " }";
        } else if constexpr (std::is_same_v<T, msg::PairConfirm>) {
          return "PairConfirm";
        } else if constexpr (std::is_same_v<T, msg::AuthOk>) {
          return "AuthOk";
        } else if constexpr (std::is_same_v<T, msg::AuthReject>) {
          return "AuthReject { reason: " + u(m.reason) + " }";
        } else if constexpr (std::is_same_v<T, msg::Ping>) {
          return "Ping";
        } else if constexpr (std::is_same_v<T, msg::Pong>) {
          return "Pong";
        } else if constexpr (std::is_same_v<T, msg::Probe>) {
          return "Probe";
        } else if constexpr (std::is_same_v<T, msg::ProbeAck>) {
          return "ProbeAck";
        } else if constexpr (std::is_same_v<T, msg::PairInfo>) {
          return "PairInfo { res_w: " + u(m.res_w) + ", res_h: " + u(m.res_h) + ", os: " + u(m.os) + " }";
        } else if constexpr (std::is_same_v<T, msg::FileStart>) {
          return "FileStart { id: " + u(m.id) + ", name: " + bytes_text(m.name.size()) + ", size: " + u(m.size) +
                 " }";
        } else if constexpr (std::is_same_v<T, msg::FileChunk>) {
          return "FileChunk { id: " + u(m.id) + ", data: " + bytes_text(m.data.size()) + " }";
        } else if constexpr (std::is_same_v<T, msg::FileEnd>) {
          return "FileEnd { id: " + u(m.id) + ", digest: " + digest_text() + " }";
        } else if constexpr (std::is_same_v<T, msg::FileBatch>) {
          return "FileBatch { count: " + u(m.count) + " }";
        } else if constexpr (std::is_same_v<T, msg::ScreenCtl>) {
          return "ScreenCtl { action: " + u(m.action) + " }";
        } else if constexpr (std::is_same_v<T, msg::FrameStart>) {
          return "FrameStart { seq: " + u(m.seq) + ", w: " + u(m.w) + ", h: " + u(m.h) + ", flags: " + u(m.flags) +
                 ", len: " + u(m.len) + " }";
        } else if constexpr (std::is_same_v<T, msg::FrameChunk>) {
          return "FrameChunk { seq: " + u(m.seq) + ", data: " + bytes_text(m.data.size()) + " }";
        } else if constexpr (std::is_same_v<T, msg::FrameEnd>) {
          return "FrameEnd { seq: " + u(m.seq) + " }";
        } else if constexpr (std::is_same_v<T, msg::ImageStart>) {
          return "ImageStart { id: " + u(m.id) + ", size: " + u(m.size) + " }";
        } else if constexpr (std::is_same_v<T, msg::ImageChunk>) {
          return "ImageChunk { id: " + u(m.id) + ", data: " + bytes_text(m.data.size()) + " }";
        } else if constexpr (std::is_same_v<T, msg::ImageEnd>) {
          return "ImageEnd { id: " + u(m.id) + ", digest: " + digest_text() + " }";
        } else if constexpr (std::is_same_v<T, msg::PairRequest>) {
          return "PairRequest { name: " + bytes_text(m.name.size()) + ", id: " + bytes_text(m.id.size()) + " }";
        } else {
          static_assert(std::is_same_v<T, msg::PairDecision>);
          return "PairDecision { verdict: " + u(m.verdict) + ", name: " + bytes_text(m.name.size()) + " }";
        }
      },
      *reply);
}

void merge_pointer_motion(PumpOutput& list) {
  PumpOutput merged;
  merged.reserve(list.size());
  // Index in `merged` of the last MouseMove that later ones may still join:
  // reset by anything other than a warp.
  constexpr std::size_t NONE = static_cast<std::size_t>(-1);
  std::size_t open_move = NONE;
  for (PumpMessage& item : list) {
    const auto* peer = std::get_if<PeerMessage>(&item);
    const auto* move = peer != nullptr ? std::get_if<msg::MouseMove>(peer) : nullptr;
    if (move != nullptr) {
      if (open_move != NONE) {
        auto& into = std::get<msg::MouseMove>(std::get<PeerMessage>(merged[open_move]));
        into.dx += move->dx;
        into.dy += move->dy;
        continue;
      }
      open_move = merged.size();
      merged.push_back(std::move(item));
      continue;
    }
    if (std::holds_alternative<pump::WarpCursor>(item)) {
      // Only the last of a run of warps matters.
      if (!merged.empty() && std::holds_alternative<pump::WarpCursor>(merged.back())) {
        merged.back() = std::move(item);
      } else {
        merged.push_back(std::move(item));
      }
      continue;
    }
    open_move = NONE;
    merged.push_back(std::move(item));
  }
  list = std::move(merged);
}

// ---- channels and the reader ------------------------------------------------

std::expected<CapturedEvent, RecvError> recv_captured_event(Receiver<CapturedEvent>& pump_rx,
                                                            std::chrono::milliseconds wait) {
  return pump_rx.recv_timeout(wait);
}

namespace {

void on_pong(PumpHeartbeat& heartbeat, const ControllerOptions& options) {
  const auto now = options.now();
  std::optional<ControllerOptions::TimePoint> pending;
  {
    std::lock_guard lock(heartbeat.mutex);
    heartbeat.last_pong = now;
    pending = std::exchange(heartbeat.ping_sent, std::nullopt);
  }
  // NETSTAT's lock only after the heartbeat's is released.
  if (pending) netstat_record_pong(*pending, now);
}

// ---- What the reader receives besides Pong: clipboard, files, screen --------
// Clipboard sync: a ClipboardText from the peer goes onto the pasteboard and,
// once there, is recorded as the text last applied from the peer (so the
// clipboard poll does not send it back).
void reader_clipboard_text(const msg::ClipboardText& m) { receive_clipboard_text(m.text); }
// File and image transfer: the receiving side of FileBatch/FileStart/
// FileChunk/FileEnd and ImageStart/ImageChunk/ImageEnd; completed items go to
// the pasteboard.
void reader_transfer_message(const PeerMessage& message) {
  // Each session has a reader thread of its own, so the thread's inbox is the
  // session's: it starts with the first transfer and ends with the reader.
  thread_local std::optional<ClipboardInbox> inbox;
  if (!inbox) inbox.emplace(receive_dir());
  inbox->receive(message);
}
// Screen viewing: FrameStart/FrameChunk/FrameEnd assemble the peer's screen
// into the latest received frame.
void reader_screen_frame(ScreenFrameReader& frames, const PeerMessage& message) {
  receive_screen_frame_message(frames, message);
}
// -----------------------------------------------------------------------------

}  // namespace

void peer_reader_loop(Connection conn, std::shared_ptr<PumpHeartbeat> heartbeat, ControllerOptions options,
                      std::uint64_t frame_session) {
  ScreenFrameReader screen_frames;  // this session's frame assembly and reference frame
  screen_frames.session = frame_session;
  for (;;) {
    auto received = recv_message(conn);
    if (!received || !received->has_value()) {
      heartbeat->peer_closed.store(true);
      return;
    }
    const PeerMessage& message = **received;
    std::visit(
        [&](const auto& m) {
          using T = std::decay_t<decltype(m)>;
          if constexpr (std::is_same_v<T, msg::Pong>) {
            on_pong(*heartbeat, options);
          } else if constexpr (std::is_same_v<T, msg::ClipboardText>) {
            reader_clipboard_text(m);
          } else if constexpr (std::is_same_v<T, msg::FileBatch> || std::is_same_v<T, msg::FileStart> ||
                               std::is_same_v<T, msg::FileChunk> || std::is_same_v<T, msg::FileEnd> ||
                               std::is_same_v<T, msg::ImageStart> || std::is_same_v<T, msg::ImageChunk> ||
                               std::is_same_v<T, msg::ImageEnd>) {
            reader_transfer_message(message);
          } else if constexpr (std::is_same_v<T, msg::FrameStart> || std::is_same_v<T, msg::FrameChunk> ||
                               std::is_same_v<T, msg::FrameEnd>) {
            reader_screen_frame(screen_frames, message);
          }
          // Every other kind is ignored.
        },
        message);
  }
}

// ---- the pump -----------------------------------------------------------------

namespace {

// Stores a healed peer address in settings.json (store_healed_address); a
// failed write is dropped.
void persist_healed_address(const PumpTarget& target, const std::string& healed) {
  auto stored = store_healed_address(target.shared->config_dir_path / "settings.json", target.peer_id, target.token,
                                     healed);
  if (stored && *stored) {
    elog_append("controller: healed address for " + log_text_cut(target.peer_name) + " persisted: " + healed);
  }
}

class ControllerPump {
 public:
  ControllerPump(const ControllerContext& context, std::string_view address, const InputConfig& input,
                 const PumpTarget& target)
      : context_(context),
        address_(address),
        input_(input),
        target_(target),
        shared_(target.shared),
        options_(shared_->options.controller),
        prefix_("[" + context.local_id + "] ") {}

  Result<std::uint64_t> run() {
    auto started = start();
    if (!started) return std::unexpected(started.error());
    return loop_and_end();
  }

 private:
  void log(const std::string& text) const { elog_append(prefix_ + text); }

  // ---- start-up (everything up to the loop) ----
  Status start() {
    if (!preflight_input_permissions().listen) {
      std::fputs("macOS permission MISSING: input monitoring (listen); requesting prompt...\n", stderr);
      (void)request_input_permissions();
      std::fputs("grant it in System Settings > Privacy & Security > Input Monitoring, then restart\n", stderr);
    }
    if (!context_.token) {
      return fail(ErrorKind::InvalidInput, "config has no 'pair_token' line; both ends must set the same pair_token");
    }

    log("controller: connecting to " + address_);
    auto connected = connect_peer(address_, options_.connect_timeout);
    if (!connected) {
      log("controller: connect to " + address_ + " failed: " + connected.error().text);
      return std::unexpected(connected.error());
    }
    conn_.emplace(std::move(*connected));
    if (target_.path == "relay") bound_bridge_send_buffer(conn_->socket());

    if (auto auth = authenticate_to_peer(*conn_, *context_.token, AuthOptions{options_.auth_verdict_wait}); !auth) {
      return auth;
    }
    log("controller: connected to " + address_ + ", auth verdict: accepted");

    if (auto probed = probe(); !probed) {
      log("controller: peer injection probe failed: " + probed.error().text);
      return probed;
    }
    log("controller: peer injection probe ok");
    target_.connected->store(true, std::memory_order_release);

    if (target_.healed_addr) persist_healed_address(target_, *target_.healed_addr);

    EngineStatus status = engine_status_new("connected");
    status.peer_id = target_.peer_id;
    status.peer_name = target_.peer_name;
    status.path = target_.path.value_or("lan");
    // A session over the relay path says how it runs ("经跨网络中继连接");
    // one on the LAN has no detail.
    if (target_.path && !target_.detail.empty()) status.detail = target_.detail;
    netstat_reset();
    engine_publish(*shared_, std::move(status));

    if (!context_.layout.contains(target_.peer_id)) {
      return fail(ErrorKind::InvalidInput, "layout has no peer machine");
    }
    link_ = peer_link_new(context_.local_id, target_.peer_id, input_, context_.layout);

    if (auto installed = install_capture(); !installed) return installed;
    if (auto checked = self_check(); !checked) return checked;

    auto writer_handle = conn_->socket().try_clone();
    if (!writer_handle) {
      drop_tap_handle(tap_);
      return std::unexpected(writer_handle.error());
    }
    writer_ = std::make_shared<SharedWriter>(std::move(*writer_handle));
    heartbeat_ = std::make_shared<PumpHeartbeat>(options_.now());
    // The session's number: its frames are stored under it, and only page
    // input made on them is forwarded.
    const std::uint64_t frame_session = screen_session_begin(screen_);
    // The reader takes over the connection with whatever it has buffered.
    spawn_engine_thread(shared_, "ctl-reader",
                        [conn = std::make_shared<Connection>(std::move(*conn_)), heartbeat = heartbeat_,
                         options = options_, frames = frame_session]() mutable {
                          peer_reader_loop(std::move(*conn), heartbeat, options, frames);
                        })
        .detach();
    conn_.reset();

    dwell_start_ = options_.now();
    last_ping_ = dwell_start_;
    start_clipboard_poll();
    start_bulk_worker();
    return {};
  }

  // Sends Probe and waits for ProbeAck.
  Status probe() {
    if (auto sent = send_message(conn_->socket(), msg::Probe{}); !sent) {
      return fail(sent.error().kind, "injection probe failed: peer did not confirm injection within " +
                                         wait_text(options_.probe_wait) + ": " + sent.error().text);
    }
    auto reply = conn_recv_message_by(*conn_, std::chrono::steady_clock::now() + options_.probe_wait);
    if (!reply) {
      return fail(reply.error().kind, "injection probe failed: peer did not confirm injection within " +
                                          wait_text(options_.probe_wait) + ": " + reply.error().text);
    }
    if (reply->has_value() && is<msg::ProbeAck>(**reply)) return {};
    return fail(ErrorKind::InvalidData, "injection probe failed: unexpected reply " + describe_reply(*reply));
  }

  Status install_capture() {
    // The tap's callback sends straight into the channel the pump waits on:
    // a captured event wakes one thread, the pump, and the callback still
    // never waits for it (the channel is unbounded).
    auto [capture_tx, capture_rx] = make_channel<CapturedEvent>();
    pump_rx_ = std::move(capture_rx);

    const CaptureOptions capture_options{options_.capture_install_timeout};
    auto tap = start_capture(capture_tx, capture_options);
    if (!tap) {
      const InputPermissions perms = preflight_input_permissions();
      log("controller: capture install failed (" + tap.error().text + "); TCC preflight: listen=" +
          (perms.listen ? "true" : "false") + " post=" + (perms.post ? "true" : "false"));
      if (!perms.listen) return std::unexpected(tap.error());
      log("controller: TCC claims listen is granted but the tap failed to install; retrying the install once");
      tap = start_capture(capture_tx, capture_options);
      if (!tap) return std::unexpected(tap.error());
    }
    // Only the tap holds a sender now: removing it closes the channel.
    capture_tx.reset();
    tap_ = std::move(*tap);

    if (const auto missing = missing_symbols_snapshot(); !missing.empty()) {
      std::string names;
      for (const auto& name : missing) names += (names.empty() ? "" : ", ") + name;
      log("controller: " + std::to_string(missing.size()) +
          " macOS FFI symbol(s) unavailable, related features degraded: " + names);
    }
    return {};
  }

  Status self_check() {
    const SelfCheckOptions check{options_.self_check_deadline, options_.self_check_poll};
    if (tap_self_check(tap_, check)) {
      log("controller: capture self-check ok (event tap delivering)");
      return {};
    }
    event_api().CGEventTapEnable(tap_.port(), true);
    if (tap_self_check(tap_, check)) {
      log("controller: capture self-check ok after tap re-enable");
      return {};
    }
    drop_tap_handle(tap_);
    return fail(ErrorKind::Other,
                "capture self-check failed: event tap installed but not delivering events (macOS may have revoked "
                "Input Monitoring — re-grant Brindlewave in System Settings > Privacy & Security > Input "
                "Monitoring)");
  }

  // ---- the loop and the ending ----
  Result<std::uint64_t> loop_and_end() {
    std::string reason;
    Status outcome = loop(reason);
    end(outcome, reason);
    if (!outcome) return std::unexpected(outcome.error());
    return forwarded_;
  }

  // Runs until the session ends; `reason` names a normal end.
  Status loop(std::string& reason) {
    for (;;) {
      auto first = recv_captured_event(*pump_rx_, options_.capture_wait);
      if (!first && first.error() == RecvError::Closed) {
        reason = "capture channel closed";
        return {};
      }
      if (first) {
        if (auto sent = handle_batch(std::move(*first)); !sent) return sent;
      }
      if (heartbeat_->peer_closed.load()) return fail(ErrorKind::UnexpectedEnd, "peer closed the session");
      if (auto bulk = bulk_worker_status(); !bulk) return bulk;
      if (auto beat = heartbeat(); !beat) return beat;
      if (auto clip = clipboard_poll(); !clip) return clip;
      if (auto screen = screen_control(); !screen) return screen;
      // An engine that stops (or restarts with new settings) must not leave
      // this session holding the peer.
      if (shared_->stopping()) {
        reason = "engine stop requested";
        return {};
      }
    }
  }

  std::uint64_t dwell_ms() const {
    const auto elapsed = options_.now() - dwell_start_;
    if (elapsed.count() <= 0) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
  }

  Status handle_batch(CapturedEvent first) {
    PumpOutput list;
    std::size_t taken = 0;
    auto add = [&](const CapturedEvent& event) {
      std::optional<PointerPos> location;
      if (event.location) location = PointerPos{event.location->first, event.location->second};
      PumpOutput out = handle_captured_event(*link_, location, event.message, dwell_ms());
      list.insert(list.end(), std::make_move_iterator(out.begin()), std::make_move_iterator(out.end()));
      ++taken;
    };
    add(first);
    while (taken < PUMP_BATCH_MAX) {
      auto more = pump_rx_->try_recv();
      if (!more) break;
      add(*more);
    }
    merge_pointer_motion(list);
    return dispatch(list);
  }

  // Carries out a list in order; the first send error ends it (and the session).
  Status dispatch(const PumpOutput& list) {
    for (const PumpMessage& item : list) {
      if (const auto* message = std::get_if<PeerMessage>(&item)) {
        if (auto sent = writer_->send(*message); !sent) return sent;
        ++forwarded_;
      } else if (const auto* warp = std::get_if<pump::WarpCursor>(&item)) {
        // A warp the system refuses leaves the pointer where it is.
        if (std::isfinite(warp->x) && std::isfinite(warp->y)) {
          (void)event_api().CGWarpMouseCursorPosition(CGPoint{warp->x, warp->y});
        }
      } else if (const auto* swallow = std::get_if<pump::SetSwallow>(&item)) {
        TAP_SWALLOW.store(swallow->on, std::memory_order_release);
      } else if (const auto* note = std::get_if<pump::Note>(&item)) {
        log("note: " + note->text);
      }
    }
    return {};
  }

  Status heartbeat() {
    const auto now = options_.now();
    if (now - last_ping_ >= options_.ping_interval) {
      // Noted before the send: the Pong may be back before send() returns.
      {
        std::lock_guard lock(heartbeat_->mutex);
        heartbeat_->ping_sent = now;
      }
      if (auto sent = writer_->send(msg::Ping{}); !sent) return sent;
      last_ping_ = now;
    }
    ControllerOptions::TimePoint last_pong;
    {
      std::lock_guard lock(heartbeat_->mutex);
      last_pong = heartbeat_->last_pong;
    }
    if (now - last_pong >= options_.heartbeat_loss) {
      return fail(ErrorKind::TimedOut, "peer heartbeat lost: no Pong for " + wait_text(options_.heartbeat_loss));
    }
    return {};
  }

  // ---- Clipboard sync, file and image transfer, screen viewing ---------------
  // Clipboard sync: the poll remembers the pasteboard's change count at the
  // start (what the clipboard already holds is not sent), then at every pass
  // reads the pasteboard when the count changed and sends new text (under the
  // write lock, whichever side has control, when clipboard.sync_text is on)
  // and queues new files and images for the bulk worker.
  void start_clipboard_poll() { clip_ = controller_clipboard_start(); }
  Status clipboard_poll() {
    controller_clipboard_look(clip_);
    return controller_clipboard_send(clip_, input_, *writer_, *bulk_);
  }
  ControllerClipboard clip_;
  // File and image transfer: the bulk worker (bounded job queue of 4, stop
  // and failed flags, its own duplicated socket and the shared writer) starts
  // here; its failure ends the session with "bulk transfer failed (see
  // engine.log)" or "bulk transfer thread unavailable".
  void start_bulk_worker() { bulk_ = bw::start_bulk_worker(writer_, shared_); }
  Status bulk_worker_status() {
    if (bulk_->failed->load()) return fail(ErrorKind::BrokenPipe, "bulk transfer failed (see engine.log)");
    return {};
  }
  void stop_bulk_worker() {
    if (!bulk_) return;
    bulk_->stop->store(true);
    bulk_->jobs->close();
    // A chunk blocked on a stalled peer ends with the connection.
    writer_->shutdown();
    bw::stop_bulk_worker(*bulk_);
  }
  std::optional<BulkWorker> bulk_;
  // Screen viewing: when the screen page starts or stops viewing, ScreenCtl 1
  // or 0 goes to the peer (through the crossing filter, counted, while control
  // is on the peer), and the page's queued input is forwarded while it views.
  Status screen_control() {
    return screen_pump_pass(
        screen_, machine_placement(context_.layout, target_.peer_id),
        [this](const PeerMessage& ctl) -> Status {
          PumpOutput filtered = filter_captured_event(*link_, ctl);
          if (link_->remote) return dispatch(filtered);
          return writer_->send(ctl);
        },
        [this](const PeerMessage& input) -> Status {
          if (auto sent = writer_->send(input); !sent) return sent;
          ++forwarded_;
          return {};
        });
  }
  // The reader is detached and may finish a frame after the session ended:
  // closing the session's frames makes the cell refuse it. Input still
  // queued for the session goes with it.
  void clear_latest_frame() { screen_session_end(screen_); }
  // -----------------------------------------------------------------------------

  void end(const Status& outcome, const std::string& reason) {
    if (link_ && link_->remote) (void)dispatch({pump::SetSwallow{false}});
    stop_bulk_worker();
    if (writer_) writer_->shutdown();
    netstat_reset();
    clear_latest_frame();
    const std::string why = outcome ? reason : "send/recv error: " + outcome.error().text;
    log("controller: pump exited (" + why + "); forwarded " + std::to_string(forwarded_) + " events");
    drop_tap_handle(tap_);
  }

  const ControllerContext& context_;
  const std::string address_;
  const InputConfig& input_;
  const PumpTarget& target_;
  const std::shared_ptr<EngineShared> shared_;
  const ControllerOptions& options_;
  const std::string prefix_;

  std::optional<Connection> conn_;  // until the reader takes it
  std::shared_ptr<SharedWriter> writer_;
  std::shared_ptr<PumpHeartbeat> heartbeat_;
  std::optional<Receiver<CapturedEvent>> pump_rx_;
  TapHandle tap_;
  std::optional<PeerLink> link_;
  ControllerOptions::TimePoint dwell_start_{};
  ControllerOptions::TimePoint last_ping_{};
  std::uint64_t forwarded_ = 0;
  ScreenPumpState screen_;
};

}  // namespace

Result<std::uint64_t> controller_pump(const ControllerContext& context, std::string_view address,
                                      const InputConfig& input, const PumpTarget& target) {
  return ControllerPump(context, address, input, target).run();
}

}  // namespace bw
