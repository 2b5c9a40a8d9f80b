// The waits, ports and clock of the controlling side (the session loop, its
// address healing and the pump), as one options record held in the engine's
// options. The defaults are the shipped values; tests pass shorter waits, a
// clock of their own (so the dwell, the heartbeat and "6 s without Pong" run
// on injected time) and a sleeper of their own for the back-off.
//
// Plain data, copied into every engine; `now()` and `pause()` may be called
// from any thread as long as the functions handed in allow it.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

namespace bw {

struct ControllerOptions {
  using TimePoint = std::chrono::steady_clock::time_point;

  // The controlling side's clock: dwell, heartbeat, Pong loss, the length of
  // an attempt. Empty = the steady clock.
  std::function<TimePoint()> clock;
  // How the back-off wait sleeps one step. Empty = std::this_thread::sleep_for.
  std::function<void(std::chrono::milliseconds)> sleep;

  // ---- one session (the pump) ----
  std::chrono::milliseconds connect_timeout{5'000};
  std::chrono::milliseconds auth_verdict_wait{3'000};
  // The peer must confirm the injection probe within this time.
  std::chrono::milliseconds probe_wait{2'000};
  // Longest wait for a captured event before the loop's timers run.
  std::chrono::milliseconds capture_wait{500};
  // A Ping goes out once this much has passed since the last one...
  std::chrono::milliseconds ping_interval{2'000};
  // ...and the session ends when no Pong has come for this long.
  std::chrono::milliseconds heartbeat_loss{6'000};
  std::chrono::milliseconds capture_install_timeout{10'000};
  std::chrono::milliseconds self_check_deadline{1'500};
  std::chrono::milliseconds self_check_poll{25};

  // ---- the session loop ----
  // Wait after an attempt, by the count of failures in a row (0, 1, 2, 3, 4+).
  std::array<std::chrono::milliseconds, 5> backoff{std::chrono::seconds(3), std::chrono::seconds(6),
                                                   std::chrono::seconds(12), std::chrono::seconds(24),
                                                   std::chrono::seconds(30)};
  // The wait looks at `stop` this often.
  std::chrono::milliseconds wait_step{100};
  // A session that passed the probe and lasted this long counts as good.
  std::chrono::milliseconds good_session{10'000};

  // ---- address healing ----
  // Where healing listens for beacon hellos (the beacon's port). With port 0
  // the system picks one each time healing listens, and `heal_listening`
  // (when set) is told which: tests aim their hellos there.
  std::string heal_listen_addr = "0.0.0.0:24800";
  std::function<void(std::uint16_t port)> heal_listening;
  std::chrono::milliseconds heal_listen_for{1'200};
  std::chrono::milliseconds heal_recv_timeout{200};
  // The engine port an account device is reached on.
  std::uint16_t account_peer_port = 24801;

  TimePoint now() const { return clock ? clock() : std::chrono::steady_clock::now(); }
  void pause(std::chrono::milliseconds d) const {
    if (sleep) {
      sleep(d);
    } else {
      std::this_thread::sleep_for(d);
    }
  }
};

}  // namespace bw
