/*
 * Runs a scripted peer for tests on a thread of its own. The free functions build ScriptSteps,
 * each with an op, its data and a description used in failure texts. ScriptedPeer serves a
 * loopback listener (one accepted connection per script, in order), connects out, or runs on a
 * given socket. It runs each step in turn and records the first failure, which finish() returns
 * after joining the thread. The destructor sets stop_, shuts down the current socket to unblock a
 * receive, wakes any pause and joins. Every message received is kept for received().
 */
#include "support/scripted_peer.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <exception>

namespace bw::test {
namespace {

using Clock = std::chrono::steady_clock;

// Indexed by kind minus one, so kind 1 is "MouseMove" and kind 29 is "PairDecision".
constexpr std::array<const char*, 29> KIND_NAMES = {
    "MouseMove",  "MouseButton", "MouseWheel", "Key",        "ClipboardText", "FocusEnter",  "Auth",
    "PairHello",  "PairConfirm", "AuthOk",     "AuthReject", "Ping",          "Pong",        "Probe",
    "ProbeAck",   "PairInfo",    "FileStart",  "FileChunk",  "FileEnd",       "FileBatch",   "ScreenCtl",
    "FrameStart", "FrameChunk",  "FrameEnd",   "ImageStart", "ImageChunk",    "ImageEnd",    "PairRequest",
    "PairDecision"};

std::string describe(const PeerMessage& m) { return kind_name(message_kind(m)); }

std::string ms_text(std::chrono::milliseconds d) { return std::to_string(d.count()) + " ms"; }

// Either kind counts as the socket read timeout running out, which run_step treats as its deadline
// passing rather than as an error.
bool is_timeout(const Error& e) { return e.kind == ErrorKind::WouldBlock || e.kind == ErrorKind::TimedOut; }

}  // namespace

std::string kind_name(std::uint8_t kind) {
  // Names outside 1..29 print as hex: kind 0 gives "kind 0x00" and kind 30 gives "kind 0x1e".
  if (kind >= 1 && kind <= KIND_NAMES.size()) return KIND_NAMES[kind - 1];
  char buf[16];
  std::snprintf(buf, sizeof buf, "kind 0x%02x", unsigned{kind});
  return buf;
}

// ---- steps ---------------------------------------------------------------

namespace {

ScriptStep make_step(ScriptStep::Op op, std::string what) {
  ScriptStep s;
  s.op = op;
  s.what = std::move(what);
  return s;
}

}  // namespace

ScriptStep expect(PeerMessage exact) {
  auto s = make_step(ScriptStep::Op::Expect, "expect " + describe(exact));
  // Matches only a message equal to the copy captured here, whatever the caller does with its own
  // value later.
  s.match = [exact = std::move(exact)](const PeerMessage& m) { return m == exact; };
  return s;
}

ScriptStep expect_kind(std::uint8_t kind) {
  auto s = make_step(ScriptStep::Op::Expect, "expect kind " + kind_name(kind));
  s.match = [kind](const PeerMessage& m) { return message_kind(m) == kind; };
  return s;
}

ScriptStep expect_that(std::string what, std::function<bool(const PeerMessage&)> match) {
  auto s = make_step(ScriptStep::Op::Expect, "expect " + std::move(what));
  s.match = std::move(match);
  return s;
}

ScriptStep expect_end() { return make_step(ScriptStep::Op::ExpectEnd, "expect end of stream"); }

ScriptStep expect_silence(std::chrono::milliseconds duration) {
  auto s = make_step(ScriptStep::Op::ExpectSilence, "expect silence for " + ms_text(duration));
  s.duration = duration;
  return s;
}

ScriptStep send(PeerMessage message) {
  auto s = make_step(ScriptStep::Op::Send, "send " + describe(message));
  s.message = std::move(message);
  return s;
}

ScriptStep send_raw(std::vector<std::uint8_t> bytes) {
  auto s = make_step(ScriptStep::Op::SendRaw, "send " + std::to_string(bytes.size()) + " raw bytes");
  s.raw = std::move(bytes);
  return s;
}

ScriptStep pause(std::chrono::milliseconds duration) {
  auto s = make_step(ScriptStep::Op::Pause, "pause " + ms_text(duration));
  s.duration = duration;
  return s;
}

ScriptStep call(std::function<void()> action) {
  auto s = make_step(ScriptStep::Op::Call, "call");
  s.action = std::move(action);
  return s;
}

ScriptStep close_connection() { return make_step(ScriptStep::Op::Close, "close connection"); }

// ---- the peer ------------------------------------------------------------

std::unique_ptr<ScriptedPeer> ScriptedPeer::serve(std::vector<Script> scripts, ScriptedPeerOptions options) {
  // Port 0 lets the system choose a free port, which is then read back into port_. If listening
  // fails, no thread starts, so finish() returns the recorded failure at once.
  std::unique_ptr<ScriptedPeer> peer(new ScriptedPeer(std::move(options)));
  auto listener = listen_tcp(SocketAddress::loopback_v4(0));
  if (!listener) {
    peer->failure_ = "listen failed: " + listener.error().text;
    return peer;
  }
  peer->listener_ = std::move(*listener);
  if (auto local = peer->listener_.local_address()) peer->port_ = local->port();
  // The thread uses a raw pointer to the peer. That is sound because the destructor joins the
  // thread before the peer goes away.
  peer->start([p = peer.get(), scripts = std::move(scripts)]() mutable { p->run_serve(std::move(scripts)); });
  return peer;
}

std::unique_ptr<ScriptedPeer> ScriptedPeer::serve(Script script, ScriptedPeerOptions options) {
  std::vector<Script> scripts;
  scripts.push_back(std::move(script));
  return serve(std::move(scripts), std::move(options));
}

std::unique_ptr<ScriptedPeer> ScriptedPeer::connect(std::string address, Script script, ScriptedPeerOptions options) {
  std::unique_ptr<ScriptedPeer> peer(new ScriptedPeer(std::move(options)));
  peer->start([p = peer.get(), address = std::move(address), script = std::move(script)] {
    // Gives up after five seconds and records the failure; the script does not run.
    auto conn = connect_peer(address, std::chrono::seconds(5));
    if (!conn) {
      std::lock_guard lock(p->mutex_);
      p->failure_ = "connect to " + address + " failed: " + conn.error().text;
      return;
    }
    std::string f = p->run_script(0, *conn, script);
    std::lock_guard lock(p->mutex_);
    p->failure_ = std::move(f);
  });
  return peer;
}

std::unique_ptr<ScriptedPeer> ScriptedPeer::run_on(Socket socket, Script script, ScriptedPeerOptions options) {
  std::unique_ptr<ScriptedPeer> peer(new ScriptedPeer(std::move(options)));
  // The socket is held by shared_ptr so that the lambda stays copyable, as std::function requires.
  peer->start([p = peer.get(), s = std::make_shared<Socket>(std::move(socket)), script = std::move(script)] {
    Connection conn = wrap_connection(std::move(*s));
    std::string f = p->run_script(0, conn, script);
    std::lock_guard lock(p->mutex_);
    p->failure_ = std::move(f);
  });
  return peer;
}

void ScriptedPeer::start(std::function<void()> body) {
  thread_ = std::thread([this, body = std::move(body)] {
    // An exception escaping a std::thread would end the process, so it is caught and reported as
    // the failure instead.
    try {
      body();
    } catch (const std::exception& e) {
      std::lock_guard lock(mutex_);
      failure_ = std::string("script thread threw: ") + e.what();
    } catch (...) {
      std::lock_guard lock(mutex_);
      failure_ = "script thread threw";
    }
  });
}

ScriptedPeer::~ScriptedPeer() {
  // stop_ is set first so the thread, once woken, sees it. The shutdown runs under the mutex so
  // set_current cannot swap the descriptor during it. Shutting the socket down ends a blocked
  // receive, and notify_all ends a pause.
  stop_ = true;
  {
    std::lock_guard lock(mutex_);
    if (current_fd_ >= 0) ::shutdown(current_fd_, SHUT_RDWR);
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

std::string ScriptedPeer::finish() {
  // An empty result means every step of every script passed.
  if (thread_.joinable()) thread_.join();
  std::lock_guard lock(mutex_);
  return failure_;
}

std::vector<PeerMessage> ScriptedPeer::received() const {
  std::lock_guard lock(mutex_);
  return received_;
}

void ScriptedPeer::set_current(const Socket* socket) {
  std::lock_guard lock(mutex_);
  current_fd_ = socket ? socket->fd() : -1;
}

bool ScriptedPeer::wait_for(std::chrono::milliseconds d) {
  std::unique_lock lock(mutex_);
  // True when the whole duration passed; false as soon as the destructor asks to stop.
  return !wake_.wait_for(lock, d, [this] { return stop_.load(); });
}

void ScriptedPeer::run_serve(std::vector<Script> scripts) {
  for (std::size_t i = 0; i < scripts.size(); ++i) {
    // Each script gets its own accept deadline. Polling in 50 ms slices lets a stop be noticed
    // within about that long.
    const auto deadline = Clock::now() + options_.accept_timeout;
    bool ready = false;
    while (!ready) {
      if (stopping()) return;
      if (Clock::now() >= deadline) {
        std::lock_guard lock(mutex_);
        failure_ = "script " + std::to_string(i) + ": no connection within " + ms_text(options_.accept_timeout);
        return;
      }
      pollfd pfd{listener_.fd(), POLLIN, 0};
      ready = ::poll(&pfd, 1, 50) > 0;
    }
    auto accepted = accept_connection(listener_);
    if (!accepted) {
      std::lock_guard lock(mutex_);
      failure_ = "script " + std::to_string(i) + ": accept failed: " + accepted.error().text;
      return;
    }
    Connection conn = wrap_connection(std::move(accepted->first));
    std::string f = run_script(i, conn, scripts[i]);
    // The first failing script ends the run, so later scripts never accept a connection.
    if (!f.empty()) {
      std::lock_guard lock(mutex_);
      failure_ = std::move(f);
      return;
    }
  }
}

std::string ScriptedPeer::run_script(std::size_t index, Connection& conn, const Script& script) {
  // Publishes the socket so the destructor can shut it down while a step is blocked on it.
  set_current(&conn.socket());
  std::string failure;
  for (std::size_t k = 0; k < script.size() && failure.empty(); ++k) {
    if (stopping()) {
      failure = "stopped before the script ended";
      break;
    }
    std::string f = run_step(conn, script[k]);
    if (!f.empty()) {
      // Failure text names the script, the step and its description, for example "script 0 step 2
      // (expect kind Auth): got Ping".
      failure = "script " + std::to_string(index) + " step " + std::to_string(k) + " (" + script[k].what + "): " + f;
    }
  }
  set_current(nullptr);
  return failure;
}

std::string ScriptedPeer::run_step(Connection& conn, const ScriptStep& step) {
  using Op = ScriptStep::Op;
  const auto ignored = [this](const PeerMessage& m) {
    const auto& ks = options_.ignore_kinds;
    return std::find(ks.begin(), ks.end(), message_kind(m)) != ks.end();
  };
  // One receive with a read timeout of what is left before `deadline`; none
  // in `timed_out` when the deadline passed first.
  const auto receive = [&](Clock::time_point deadline, bool& timed_out) -> Result<std::optional<PeerMessage>> {
    timed_out = false;
    const auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) {
      timed_out = true;
      return std::nullopt;
    }
    (void)conn.socket().set_read_timeout(std::chrono::duration_cast<std::chrono::nanoseconds>(left));
    auto r = conn_recv_message(conn);
    if (!r && is_timeout(r.error())) {
      timed_out = true;
      return std::nullopt;
    }
    if (r && *r) {
      std::lock_guard lock(mutex_);
      // Recorded before the ignore filter is applied, so received() also lists messages of ignored
      // kinds.
      received_.push_back(**r);
    }
    return r;
  };

  switch (step.op) {
    case Op::Expect: {
      const auto deadline = Clock::now() + options_.expect_timeout;
      for (;;) {
        bool timed_out;
        auto r = receive(deadline, timed_out);
        if (stopping()) return "stopped";
        if (timed_out) return "nothing arrived within " + ms_text(options_.expect_timeout);
        if (!r) return "receive failed: " + r.error().text;
        if (!*r) return "the other side closed";
        // Ignored kinds are skipped without restarting the deadline taken at the start of the
        // step.
        if (ignored(**r)) continue;
        if (!step.match(**r)) return "got " + describe(**r);
        return "";
      }
    }
    case Op::ExpectEnd: {
      const auto deadline = Clock::now() + options_.expect_timeout;
      for (;;) {
        bool timed_out;
        auto r = receive(deadline, timed_out);
        if (stopping()) return "stopped";
        if (timed_out) return "still open after " + ms_text(options_.expect_timeout);
        // Any failure other than a timeout counts as the end the step expects.
        if (!r || !*r) return "";  // end of stream, or a reset
        if (ignored(**r)) continue;
        return "got " + describe(**r);
      }
    }
    case Op::ExpectSilence: {
      // The deadline comes from the step's own duration, and the timeout running out is the
      // success case.
      const auto deadline = Clock::now() + step.duration;
      for (;;) {
        bool timed_out;
        auto r = receive(deadline, timed_out);
        if (stopping()) return "stopped";
        if (timed_out) return "";
        if (!r) return "receive failed: " + r.error().text;
        if (!*r) return "the other side closed";
        if (ignored(**r)) continue;
        return "got " + describe(**r);
      }
    }
    case Op::Send: {
      auto s = send_message(conn.socket(), step.message);
      return s ? "" : "send failed: " + s.error().text;
    }
    case Op::SendRaw: {
      auto s = conn.socket().write_all(step.raw);
      return s ? "" : "send failed: " + s.error().text;
    }
    case Op::Pause:
      return wait_for(step.duration) ? "" : "stopped";
    case Op::Call:
      step.action();
      return "";
    case Op::Close:
      (void)conn.socket().shutdown_both();
      return "";
  }
  // Reached only for an op value outside the enumerators handled above.
  return "unknown step";
}

}  // namespace bw::test
