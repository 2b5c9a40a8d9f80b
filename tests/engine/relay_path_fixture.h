// Two computers of one account that meet at the stand-in relay: a
// controlling side (configuration directory ctl, reaching the other through
// connect_via_relay) and an answering side (configuration directory rsp,
// running the relay responder toward a local port the test chooses). Both
// are signed in to the stand-in account service with their devices
// registered; the engine log goes to a folder of its own. Waits are short.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "account/auth_tokens.h"
#include "account/device_identity.h"
#include "engine/engine_shared.h"
#include "engine/relay/relay_bridge.h"
#include "engine/relay/relay_records.h"
#include "engine/relay/relay_responder.h"
#include "engine_fixture.h"
#include "foundation/file_io.h"
#include "foundation/sha256.h"
#include "foundation/text.h"
#include "support/fake_account_service.h"
#include "support/fake_relay.h"
#include "support/temp_dir.h"
#include "transport/connection.h"
#include "transport/session_auth.h"

namespace bw::test {

using namespace std::chrono_literals;

// Authenticates through the bridge, sends Ping and expects Pong.
inline void ping_through(const RelayBridge& bridge, std::string_view token) {
  auto conn = connect_peer(bridge.address_text(), 5s);
  ASSERT_TRUE(conn) << conn.error().text;
  ASSERT_TRUE(authenticate_to_peer(*conn, token));
  ASSERT_TRUE(send_message(conn->socket(), msg::Ping{}));
  ASSERT_TRUE(conn->socket().set_read_timeout(10s));
  auto reply = recv_message(*conn);
  ASSERT_TRUE(reply && *reply) << (reply ? "end of stream" : reply.error().text);
  EXPECT_EQ(**reply, PeerMessage(msg::Pong{}));
}

// A stand-in engine port: every connection that sends Auth gets AuthOk when
// the digest is the token's (else AuthReject 1), and then each Ping a Pong;
// connections that close without a word are passed over. One thread per
// connection, all joined when it goes away.
class TokenEngine {
 public:
  TokenEngine(std::string_view token, bool accept) : digest_(sha256_digest(token)), accept_(accept) {
    auto l = listen_tcp(SocketAddress::loopback_v4(0));
    EXPECT_TRUE(l);
    listener_ = std::move(*l);
    port_ = listener_.local_address()->port();
    acceptor_ = std::thread([this] { run(); });
  }
  ~TokenEngine() {
    stop_->store(true);
    acceptor_.join();
    for (auto& s : sockets_) (void)s->shutdown_both();
    for (auto& t : threads_) t.join();
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  // Connections that proved the token.
  int authenticated() const { return authenticated_.load(); }
  // Connections that were open when the stand-in noticed their end.
  int ended() const { return ended_.load(); }

 private:
  void run() {
    while (auto s = accept_local_polling(listener_, stop_, std::chrono::milliseconds(5))) {
      auto shared = std::make_shared<Socket>(std::move(*s));
      sockets_.push_back(shared);
      threads_.emplace_back([this, shared] { serve(shared); });
    }
  }
  void serve(const std::shared_ptr<Socket>& socket) {
    auto dup = socket->try_clone();
    if (!dup) return;
    Connection conn = wrap_connection(std::move(*dup));
    bool authed = false;
    for (;;) {
      auto m = recv_message(conn);
      if (!m || !*m) break;
      if (const auto* auth = std::get_if<msg::Auth>(&**m); auth != nullptr && !authed) {
        if (accept_ && auth->digest == digest_) {
          authed = true;
          ++authenticated_;
          (void)send_message(conn.socket(), msg::AuthOk{});
        } else {
          (void)send_message(conn.socket(), msg::AuthReject{1});
          break;
        }
      } else if (std::holds_alternative<msg::Ping>(**m) && authed) {
        (void)send_message(conn.socket(), msg::Pong{});
      }
    }
    ++ended_;
  }

  Digest digest_;
  bool accept_;
  Socket listener_;
  std::uint16_t port_ = 0;
  StopFlag stop_ = std::make_shared<std::atomic<bool>>(false);
  std::vector<std::shared_ptr<Socket>> sockets_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
  std::atomic<int> authenticated_{0};
  std::atomic<int> ended_{0};
};

class RelayPathTest : public ::testing::Test {
 protected:
  explicit RelayPathTest(FakeRelayOptions relay = {})
      : env_log_("BRINDLEWAVE_CONFIG_DIR", (home_.path() / "log").string()), relay_(std::move(relay)) {
    service_.add_account(kEmail, "password123");
    ctl_id_ = register_device(ctl_dir());
    rsp_id_ = register_device(rsp_dir());
  }

  ~RelayPathTest() override { stop_responder(); }

  static constexpr const char* kEmail = "me@example.com";
  // The connect token the controlling side holds as the machine's pair token.
  static constexpr std::string_view kToken = "connect-token-for-the-relay-tests";

  std::filesystem::path ctl_dir() const { return home_.path() / "ctl"; }
  std::filesystem::path rsp_dir() const { return home_.path() / "rsp"; }

  std::string register_device(const std::filesystem::path& dir) {
    std::filesystem::create_directories(dir);
    const FakeTokens t = service_.issue_tokens(kEmail);
    EXPECT_TRUE(save_auth_tokens(dir, AuthTokens{kEmail, t.access_token, t.refresh_token}));
    std::string id = load_or_create_device_id(dir);
    JsonValue device = JsonValue::object();
    device.add("device_id", id);
    service_.add_device(kEmail, device);
    return id;
  }

  RelayPathOptions options() const {
    RelayPathOptions o;
    o.relay_url = relay_.url();
    o.account_base = service_.base_url();
    o.peer_wait = 20s;
    o.handshake_wait = 5s;
    o.accept_poll = 10ms;
    o.copy_read_timeout = 50ms;
    o.pump_event_wait = 50ms;
    o.meeting_wait = 200ms;
    o.responder_backoff = {20ms, 40ms, 60ms, 80ms, 100ms};
    o.backoff_step = 5ms;
    o.watcher_interval = 20ms;
    o.local_ip.targets = {};  // no LAN candidate: tests choose what the relay observes
    return o;
  }

  static std::string digest_hex(std::string_view token) {
    const Digest d = sha256_digest(token);
    return hex_encode(d.data(), d.size());
  }

  // The answering side's engine state with a pre-authorisation for the
  // controlling device (or the entries given), the fixture's waits changed
  // by `change` when given.
  std::shared_ptr<EngineShared> make_responder_shared(std::vector<PreauthEntry> preauth = {},
                                                      const std::function<void(RelayPathOptions&)>& change = {}) {
    if (preauth.empty()) preauth.push_back({ctl_id_, digest_hex(kToken), "ctl"});
    EngineOptions eo;
    eo.relay = options();
    if (change) change(eo.relay);
    return std::make_shared<EngineShared>(std::move(preauth), rsp_dir(), eo);
  }

  void start_responder(std::uint16_t port, std::vector<PreauthEntry> preauth = {}) {
    responder_shared_ = make_responder_shared(std::move(preauth));
    responder_ = std::thread([shared = responder_shared_, port] { relay_responder_loop(shared, port); });
  }

  // Starts the responder with the fixture's options changed by `change`; its
  // engine's listener is bound to `listening` (0: not bound yet).
  void start_responder_with(std::uint16_t port, const std::function<void(RelayPathOptions&)>& change,
                            std::uint16_t listening = 0) {
    responder_shared_ = make_responder_shared({}, change);
    responder_shared_->listening_port.store(listening);
    responder_ = std::thread([shared = responder_shared_, port] { relay_responder_loop(shared, port); });
  }

  void stop_responder() {
    if (!responder_shared_) return;
    responder_shared_->stop = true;
    if (responder_.joinable()) responder_.join();
    EXPECT_TRUE(responder_shared_->threads.wait_idle(kEventWait));
  }

  std::expected<RelayBridge, std::string> connect_bridge(std::string_view token = kToken) {
    return connect_via_relay(ctl_dir(), service_.base_url(), rsp_id_, token, options());
  }

  std::string log() const { return read_text_file(home_.path() / "log" / "logs" / "engine.log").value_or(""); }
  bool log_has(std::string_view text) const { return log().find(text) != std::string::npos; }
  // Waits until the log holds `text`.
  bool wait_log(std::string_view text, std::chrono::milliseconds limit = 20s) const {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (log_has(text)) return true;
      std::this_thread::sleep_for(5ms);
    }
    return log_has(text);
  }

  TempDir home_;
  ScopedEnv env_log_;
  FakeAccountService service_;
  FakeRelay relay_;
  std::string ctl_id_;
  std::string rsp_id_;
  std::shared_ptr<EngineShared> responder_shared_;
  std::thread responder_;
};

// The first message a controller sends: its connection token's digest.
inline PeerMessage auth_of(std::string_view token) { return msg::Auth{sha256_digest(token)}; }

// A well-formed handshake frame as a relay could forge it: `prefix`, and
// fresh bytes that are all `fresh`.
inline std::string forged_handshake_frame(const RelayNoncePrefix& prefix, char fresh = '\x5a') {
  std::string frame(RELAY_HANDSHAKE_TAG);
  frame.append(prefix.begin(), prefix.end());
  frame.append(RELAY_HANDSHAKE_FRESH_SIZE, fresh);
  return frame;
}

}  // namespace bw::test
