// A scripted peer for tests: the other end of a peer connection, driven by a
// script of frames to expect and to send.
//
// A script is a list of steps run in order on one connection:
//   expect(msg)            the next frame must be exactly this message
//   expect_kind<T>()       the next frame must be of kind T (any fields)
//   expect_that(what, f)   the next frame must satisfy f (what names it in failures)
//   expect_end()           the other side must close (end of stream or reset)
//   expect_silence(d)      no frame may arrive for d
//   send(msg)              send one message
//   send_raw(bytes)        send bytes as they are (malformed frames, split frames)
//   pause(d)               wait d without reading
//   call(f)                run f on the script thread (to signal or check the test)
//   close_connection()     close the connection now
// Expect steps wait at most `expect_timeout`; frames of `ignore_kinds` (say a
// heartbeat Ping) are skipped while expecting. The connection is closed when
// its script ends. The first failing step ends the run and is reported by
// finish() ("" when every step passed), e.g.
//   "script 0 step 1 (expect AuthOk): got Pong".
//
// Three ways to start: serve() listens on 127.0.0.1 with an ephemeral port and
// runs scripts[i] on the i-th accepted connection; connect() dials an address
// and runs one script; run_on() runs one script on a socket the test already
// has (one end of socket_pair()). The script runs on a thread of its own.
//
// Threads: one script thread per ScriptedPeer. port(), address(), received()
// and finish() may be called from the test thread at any time; destroying the
// peer stops the script (waking any wait) and joins the thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "transport/connection.h"
#include "transport/peer_message.h"
#include "transport/socket.h"

namespace bw::test {

struct ScriptStep {
  enum class Op { Expect, ExpectEnd, ExpectSilence, Send, SendRaw, Pause, Call, Close };
  Op op = Op::Pause;
  std::string what;                                // shown in failures
  std::function<bool(const PeerMessage&)> match;   // Expect
  PeerMessage message;                             // Send
  std::vector<std::uint8_t> raw;                   // SendRaw
  std::chrono::milliseconds duration{0};           // Pause, ExpectSilence
  std::function<void()> action;                    // Call
};

using Script = std::vector<ScriptStep>;

// The name of a wire kind byte ("MouseMove", ..., "kind 0x1e" when unknown).
std::string kind_name(std::uint8_t kind);

ScriptStep expect(PeerMessage exact);
ScriptStep expect_kind(std::uint8_t kind);
template <class T>
ScriptStep expect_kind() {
  return expect_kind(message_kind(PeerMessage(T{})));
}
ScriptStep expect_that(std::string what, std::function<bool(const PeerMessage&)> match);
ScriptStep expect_end();
ScriptStep expect_silence(std::chrono::milliseconds duration);
ScriptStep send(PeerMessage message);
ScriptStep send_raw(std::vector<std::uint8_t> bytes);
ScriptStep pause(std::chrono::milliseconds duration);
ScriptStep call(std::function<void()> action);
ScriptStep close_connection();

struct ScriptedPeerOptions {
  std::chrono::milliseconds expect_timeout{5000};  // longest wait of an expect step
  std::chrono::milliseconds accept_timeout{5000};  // serve(): longest wait for each connection
  std::vector<std::uint8_t> ignore_kinds;          // kinds skipped while expecting
};

class ScriptedPeer {
 public:
  static std::unique_ptr<ScriptedPeer> serve(std::vector<Script> scripts, ScriptedPeerOptions options = {});
  static std::unique_ptr<ScriptedPeer> serve(Script script, ScriptedPeerOptions options = {});
  static std::unique_ptr<ScriptedPeer> connect(std::string address, Script script, ScriptedPeerOptions options = {});
  static std::unique_ptr<ScriptedPeer> run_on(Socket socket, Script script, ScriptedPeerOptions options = {});

  ~ScriptedPeer();
  ScriptedPeer(const ScriptedPeer&) = delete;
  ScriptedPeer& operator=(const ScriptedPeer&) = delete;

  // serve(): the listening port and "127.0.0.1:<port>".
  std::uint16_t port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

  // Waits for the run to end; "" when every step passed, else the failure.
  std::string finish();
  // Every frame received so far, ignored kinds included, in arrival order.
  std::vector<PeerMessage> received() const;

 private:
  explicit ScriptedPeer(ScriptedPeerOptions options) : options_(std::move(options)) {}
  void start(std::function<void()> body);
  void run_serve(std::vector<Script> scripts);
  // "" or the failure of this script.
  std::string run_script(std::size_t index, Connection& conn, const Script& script);
  std::string run_step(Connection& conn, const ScriptStep& step);
  void set_current(const Socket* socket);
  bool stopping() const { return stop_.load(); }
  // Waits `d` unless stopped first; false when stopped.
  bool wait_for(std::chrono::milliseconds d);

  ScriptedPeerOptions options_;
  Socket listener_;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false};

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  int current_fd_ = -1;  // the connection a blocked step may need waking from
  std::vector<PeerMessage> received_;
  std::string failure_;
};

}  // namespace bw::test
