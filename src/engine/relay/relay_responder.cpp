#include "engine/relay/relay_responder.h"

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <limits>
#include <mutex>
#include <system_error>
#include <thread>

#include "account/account_request.h"
#include "account/relay_authorization.h"
#include "engine/relay/relay_bridge.h"
#include "engine/relay/relay_handshake.h"
#include "engine/relay/relay_meeting.h"
#include "engine/relay/relay_pump.h"
#include "foundation/engine_log.h"
#include "foundation/text.h"
#include "transport/connection.h"
#include "transport/relay/relay_key.h"

namespace bw {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void set_relay_peer(EngineShared& shared, std::optional<std::string> id) {
  std::lock_guard lock(shared.relay_peer_mutex);
  shared.relay_peer = std::move(id);
}

// Runs one blocking step of the set-up (an account request, the relay
// connection) on an engine thread of its own and waits for it, looking at
// the engine's stop every `poll`. None when the engine stops first: the step
// then runs to its end unwatched and `drop` receives what it produced, so a
// relay connection nobody will use is closed as soon as it exists. T is a
// Result of the step.
template <class T>
std::optional<T> unless_stopped(const std::shared_ptr<EngineShared>& shared, const char* name,
                                std::function<T()> step, std::function<void(T&)> drop,
                                std::chrono::milliseconds poll) {
  struct Hand {
    std::mutex mutex;
    std::condition_variable done;
    std::optional<T> result;
    bool abandoned = false;
  };
  auto hand = std::make_shared<Hand>();
  auto job = std::make_shared<std::function<T()>>(std::move(step));
  try {
    spawn_engine_thread(shared, name, [hand, job, drop = std::move(drop), name] {
      // The step's failure, thrown or returned, ends the attempt; it never
      // leaves the responder waiting.
      T result = fail(ErrorKind::Other, std::string("relay responder: ") + name + " failed");
      try {
        result = (*job)();
      } catch (const std::exception& e) {
        result = fail(ErrorKind::Other, std::string("relay responder: ") + name + " failed: " + e.what());
      } catch (...) {
      }
      std::unique_lock lock(hand->mutex);
      if (hand->abandoned) {
        lock.unlock();
        if (drop) drop(result);
        return;
      }
      hand->result.emplace(std::move(result));
      lock.unlock();
      hand->done.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    // No thread to spare: the step runs here, unwatched.
    if (shared->stopping()) return std::nullopt;
    return (*job)();
  }
  const auto slice = std::max(poll, std::chrono::milliseconds(1));
  std::unique_lock lock(hand->mutex);
  while (!hand->result) {
    if (shared->stopping()) {
      hand->abandoned = true;
      return std::nullopt;
    }
    hand->done.wait_for(lock, slice);
  }
  return std::move(hand->result);
}

class Responder {
 public:
  Responder(std::shared_ptr<EngineShared> shared, std::uint16_t port)
      : shared_(std::move(shared)), port_(port), options_(shared_->options.relay) {}

  void run() {
    ResponderBackoff backoff(options_.responder_backoff);
    while (!shared_->stopping()) {
      bridged_ = false;
      std::optional<std::string> ended = attempt();
      if (!ended || shared_->stopping()) return;
      elog_append("relay responder: " + *ended);
      if (!back_off(backoff.after_attempt(bridged_))) return;
    }
  }

 private:
  // One attempt; the text it ended with, or none when the engine stops.
  std::optional<std::string> attempt() {
    if (shared_->preauth.empty()) return std::string("no pre-authorisation to serve");
    const PreauthEntry entry = shared_->preauth.back();
    const std::filesystem::path dir = shared_->config_dir_path;
    if (auto ok = require_login_for_relay(dir); !ok) return ok.error().text;
    const std::string base = options_.account_base.value_or(account_api_base());
    auto token = unless_stopped<Result<std::string>>(
        shared_, "relay-authorize",
        [dir, base, device = entry.device_id, account = options_.account] {
          return relay_authorize(dir, base, device, account);
        },
        {}, options_.backoff_step);
    if (!token) return std::nullopt;
    if (!*token) return token->error().text;
    const std::optional<Digest> digest = decode_preauth_digest(entry.digest);
    if (!digest) return std::string("预授权记录里的摘要格式不对");
    const Digest key = derive_relay_key(*digest);

    using Connected = Result<std::shared_ptr<RelayConnection>>;
    auto connected = unless_stopped<Connected>(
        shared_, "relay-connect",
        [shared = shared_, url = options_.relay_url.value_or(relay_url()), access = std::move(**token),
         relay = options_.relay] {
          // The connect's own waits give way to the stop too, so a connection
          // still opening when the engine stops never reaches the relay's auth.
          return relay_connect(url, access, relay, &shared->stop);
        },
        [](Connected& late) {
          if (late) relay_close(**late);
        },
        options_.backoff_step);
    if (!connected) return std::nullopt;
    if (!*connected) return "连不上跨网络中继：" + connected->error().text;
    std::shared_ptr<RelayConnection> relay = std::move(**connected);
    if (shared_->stopping()) {
      relay_close(*relay);
      return std::nullopt;
    }
    elog_append("relay responder: connected, waiting for " + log_text_cut(entry.name));
    send_candidates(*relay, engine_port(), options_.local_ip);

    std::optional<RelayMeeting> meeting;
    while (!meeting) {
      auto waited = wait_for_relay_peer(*relay, options_.meeting_wait, &shared_->stop);
      if (!waited) {
        if (shared_->stopping()) {
          relay_close(*relay);
          return std::nullopt;
        }
        return waited.error();
      }
      if (*waited) {
        meeting = std::move(**waited);
      } else if (shared_->stopping()) {
        relay_close(*relay);
        return std::nullopt;
      }
    }
    if (auto failed = bridge_session(relay, key, entry)) {
      elog_append("relay responder session ended: " + *failed);
    }
    // One meeting per relay connection, whatever became of it: a pumped
    // connection is closed by its pump, and a failed meeting's connection
    // may still hold the rest of what failed it (a replayed stream, say),
    // which would fail the next meeting on it too. The next meeting is on a
    // fresh connection, after the back-off when this one failed.
    relay_close(*relay);
    if (shared_->stopping()) return std::nullopt;
    return std::string("中继连接已断开，重新连接");
  }

  // One meeting's session; the failure text of a step, if one failed.
  std::optional<std::string> bridge_session(const std::shared_ptr<RelayConnection>& relay, const Digest& key,
                                            const PreauthEntry& entry) {
    set_relay_peer(*shared_, entry.device_id);
    std::optional<std::string> failed;
    auto crypto = relay_crypto_handshake(*relay, key, options_.handshake_wait, &shared_->stop,
                                         options_.handshake_random);
    if (!crypto) {
      failed = crypto.error();
    } else if (shared_->stopping()) {
      // The port may already belong to the next engine: a stopped engine
      // bridges nothing into it.
    } else if (auto local = connect_with_timeout(SocketAddress::loopback_v4(engine_port()),
                                                  LOCAL_CONNECT_TIMEOUT, RELAY_LOCAL_MAX_SEGMENT);
               !local) {
      failed = "桥接不到本机引擎：" + local.error().text;
    } else {
      (void)local->set_nodelay(true);
      StopFlag session_stop = std::make_shared<std::atomic<bool>>(false);
      start_watcher(session_stop);
      // Bridged only once a record of the peer opened: a relay can forge the
      // handshake frame, and must not earn the short wait with it.
      relay_pump_session_noting(std::move(*local), relay, std::move(*crypto), session_stop, options_, bridged_);
      // Lets this session's watcher go.
      session_stop->store(true);
    }
    set_relay_peer(*shared_, std::nullopt);
    return failed;
  }

  void start_watcher(const StopFlag& session_stop) {
    try {
      spawn_engine_thread(shared_, "relay-watcher",
                          [shared = shared_, session_stop, interval = options_.watcher_interval] {
                            relay_stop_watcher(shared, session_stop, interval);
                          })
          .detach();
    } catch (const std::system_error&) {
      // Without a watcher the session still ends with either side; only an
      // engine stop would have to wait for that.
    }
  }

  // Waits `total` in steps; false when the engine stops.
  bool back_off(std::chrono::milliseconds total) {
    const auto step = std::max(options_.backoff_step, std::chrono::milliseconds(1));
    const auto until = std::chrono::steady_clock::now() + total;
    while (std::chrono::steady_clock::now() < until) {
      if (shared_->stopping()) return false;
      std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(step, until - std::chrono::steady_clock::now()));
    }
    return !shared_->stopping();
  }

  // The own engine's port: the configured one, or for an engine configured
  // with port 0 the one its listener got.
  std::uint16_t engine_port() const { return port_ != 0 ? port_ : shared_->listening_port.load(); }

  // Connecting to the own engine on loopback.
  static constexpr std::chrono::seconds LOCAL_CONNECT_TIMEOUT{10};

  std::shared_ptr<EngineShared> shared_;
  std::uint16_t port_;
  const RelayPathOptions& options_;
  // A session of the current attempt carried a record that opened.
  bool bridged_ = false;
};

}  // namespace

std::optional<Digest> decode_preauth_digest(std::string_view hex) {
  if (hex.size() != 64) return std::nullopt;
  Digest out{};
  for (std::size_t i = 0; i < 32; ++i) {
    const int hi = hex_value(hex[2 * i]);
    const int lo = hex_value(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return out;
}

std::chrono::milliseconds ResponderBackoff::after_attempt(bool bridged) {
  if (bridged) {
    failures_ = 0;
  } else if (failures_ < std::numeric_limits<std::uint32_t>::max()) {
    ++failures_;
  }
  if (table_.empty()) return std::chrono::milliseconds(0);
  return table_[std::min<std::size_t>(failures_, table_.size() - 1)];
}

std::optional<std::string> relay_peer(EngineShared& shared) {
  std::lock_guard lock(shared.relay_peer_mutex);
  return shared.relay_peer;
}

void relay_stop_watcher(std::shared_ptr<EngineShared> shared, StopFlag session_stop,
                        std::chrono::milliseconds interval) {
  while (!session_stop->load()) {
    if (shared->stopping()) {
      session_stop->store(true);
      return;
    }
    std::this_thread::sleep_for(interval);
  }
}

void relay_responder_loop(std::shared_ptr<EngineShared> shared, std::uint16_t port) {
  try {
    Responder(std::move(shared), port).run();
  } catch (const std::exception& e) {
    elog_append(std::string("relay responder failed: ") + e.what());
  } catch (...) {
    elog_append("relay responder failed");
  }
}

}  // namespace bw
