// Engine start, stop and restart, the supervisor and the listener's binding,
// with a real engine on a port the system picks.
#include "engine/engine_lifecycle.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "account/preauth.h"
#include "engine_fixture.h"
#include "support/thread_probe.h"
#include "transport/session_auth.h"

namespace bw::test {
namespace {

using Lifecycle = EngineFixture;

// Lets go of a port a listener of the test holds, so that an engine retrying
// its bind there takes it while nothing else can meanwhile: a connection the
// listener accepted and closed first stays on the port (in TIME_WAIT), which
// a bind that has the system pick a port steps around, while the engine's
// bind (SO_REUSEADDR) does not mind it.
void hand_over_port(Socket listener) {
  auto client = connect_with_timeout(SocketAddress::loopback_v4(listener.local_address()->port()), 2s);
  ASSERT_TRUE(client.has_value()) << client.error().text;
  auto accepted = accept_connection(listener);
  ASSERT_TRUE(accepted.has_value()) << accepted.error().text;
  accepted->first.close();
  listener.close();
}

// The engine configured with port 0 (as every test here is) listens on a port
// the system picks and reports it: the log names it, peers reach the engine
// there, and the stop wakes the listener there.
TEST_F(Lifecycle, PortZeroListensOnThePortTheSystemPicksAndReportsIt) {
  ASSERT_EQ(host.port, 0);
  auto shared = start();
  const std::uint16_t port = this->port();
  ASSERT_NE(port, 0);
  {
    std::lock_guard lock(host.engine_mutex);
    EXPECT_EQ(host.engine->port, 0);
    EXPECT_EQ(host.engine->listening_port(), port);
  }
  EXPECT_EQ(log_count("engine start requested: role=controller port=0"), 1u) << log_text();
  EXPECT_EQ(log_count("engine listening on 0.0.0.0:" + std::to_string(port)), 1u) << log_text();
  ASSERT_TRUE(wait_phase(*shared, "listening"));
  EXPECT_EQ(run_peer({send(msg::Auth{sha256_digest(kPcToken)}), expect(msg::AuthOk{}), close_connection()}), "");

  // The stop's wake-up reaches the listener blocked in accept on that port.
  ASSERT_TRUE(wait_phase(*shared, "listening"));
  stop_engine_in_slot(host);
  EXPECT_TRUE(shared->threads.wait_idle(kEventWait)) << shared->threads.count() << " engine threads still running";
  EXPECT_EQ(log_count("engine worker failed"), 0u) << log_text();
}

// A test waiting for its engine to listen is told why it does not: the
// status with the port hint and the log's line with the bind's error.
TEST_F(Lifecycle, AnEngineThatCannotListenSaysWhyInTheTestsOutput) {
  auto blocker = listen_tcp(*SocketAddress::parse("0.0.0.0:0"));
  ASSERT_TRUE(blocker.has_value());
  host.port = blocker->local_address()->port();
  host.options.bind_retry_for = 0ms;
  start();
  auto listening = wait_engine_listening(host, kEventWait);
  ASSERT_FALSE(listening.has_value()) << "listening on " << *listening;
  const std::string port = std::to_string(host.port);
  EXPECT_NE(listening.error().find("the engine does not listen (its listener ended without binding)"),
            std::string::npos)
      << listening.error();
  EXPECT_NE(listening.error().find("phase \"error\", detail \"端口 " + port + " 已被占用"), std::string::npos)
      << listening.error();
  EXPECT_NE(listening.error().find("engine worker failed on port " + port + ": Address already in use"),
            std::string::npos)
      << listening.error();

  // With no engine started at all, it says so too.
  stop_engine_in_slot(host);
  auto none = wait_engine_listening(host, kEventWait);
  ASSERT_FALSE(none.has_value());
  EXPECT_NE(none.error().find("the engine does not listen (no engine was started)"), std::string::npos)
      << none.error();
}

TEST_F(Lifecycle, StartPublishesListeningAndStopPublishesStopped) {
  auto shared = start();
  const std::uint16_t port = this->port();
  ASSERT_TRUE(wait_phase(*shared, "listening"));
  EXPECT_NE(status_file().find("\"phase\": \"listening\""), std::string::npos) << status_file();
  // Engine threads carry their names.
  EXPECT_TRUE(own_thread_named("supervisor").has_value());
  EXPECT_TRUE(own_thread_named("listener").has_value());
  EXPECT_EQ(log_count("engine listening on 0.0.0.0:" + std::to_string(port)), 1u);
  {
    std::lock_guard lock(host.engine_mutex);
    EXPECT_TRUE(host.engine->supervisor_running());
  }

  EXPECT_TRUE(stop_engine_in_slot(host));
  EXPECT_TRUE(shared->stopping());
  EXPECT_EQ(phase(*shared), "stopped");
  EXPECT_NE(status_file().find("\"phase\": \"stopped\""), std::string::npos);
  EXPECT_FALSE(host.engine.has_value());
  EXPECT_TRUE(shared->threads.wait_idle(kEventWait));
  // The wake-up connection ended silently, and nothing reported a failure.
  EXPECT_EQ(phase(*shared), "stopped");
  EXPECT_EQ(log_count("inbound connection from"), 0u) << log_text();
  EXPECT_EQ(log_count("engine worker failed"), 0u) << log_text();
  // Nothing listens any more.
  EXPECT_FALSE(connect_peer("127.0.0.1:" + std::to_string(port), 500ms).has_value());
}

TEST_F(Lifecycle, StartLogsTheLocalRoleOrControlled) {
  struct Case {
    const char* self_id;
    const char* role;
  };
  for (const Case c : {Case{"mac", "controller"}, Case{"nobody", "controlled"}}) {
    host.settings->settings.self_id = c.self_id;
    auto shared = start();
    ASSERT_TRUE(wait_phase(*shared, "listening"));
    EXPECT_EQ(log_count("engine start requested: role=" + std::string(c.role) + " port=" + std::to_string(host.port)),
              1u)
        << log_text();
  }
}

TEST_F(Lifecycle, StatusPhasesInOrderAndTheFileWaitsForTheFirstChange) {
  // Hold the port so the new listener stays in its bind retry: the cell says
  // "starting" while engine-status.json keeps what it held before.
  host.options.bind_retry_for = 5000ms;
  auto blocker = listen_tcp(*SocketAddress::parse("0.0.0.0:0"));
  ASSERT_TRUE(blocker.has_value());
  host.port = blocker->local_address()->port();
  ASSERT_TRUE(create_private_dir_all(config_dir()).has_value());
  ASSERT_TRUE(write_text_file(config_dir() / ENGINE_STATUS_FILE, "previous").has_value());

  auto shared = start();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(phase(*shared), "starting");
  EXPECT_EQ(status_file(), "previous");

  ASSERT_NO_FATAL_FAILURE(hand_over_port(std::move(*blocker)));
  ASSERT_EQ(port(), host.port);
  ASSERT_TRUE(wait_phase(*shared, "listening"));
  EXPECT_NE(status_file().find("\"phase\": \"listening\""), std::string::npos);

  // connected while a controller is admitted, listening again after it left.
  EngineStatus seen;
  EXPECT_EQ(run_peer({send(msg::Auth{sha256_digest(kPcToken)}), expect(msg::AuthOk{}),
                      call([&] {
                        wait_phase(*shared, "connected");
                        seen = engine_status_snapshot(shared->status);
                      }),
                      close_connection()}),
            "");
  EXPECT_EQ(seen.phase, "connected");
  ASSERT_TRUE(wait_phase(*shared, "listening"));

  stop_engine_in_slot(host);
  EXPECT_EQ(phase(*shared), "stopped");
}

TEST_F(Lifecycle, PortHeldByAnotherProgramEndsInErrorWithThePortHint) {
  host.options.bind_retry_for = 200ms;
  auto blocker = listen_tcp(*SocketAddress::parse("0.0.0.0:0"));
  ASSERT_TRUE(blocker.has_value());
  host.port = blocker->local_address()->port();

  auto shared = start();
  ASSERT_TRUE(wait_phase(*shared, "error"));
  const EngineStatus status = engine_status_snapshot(shared->status);
  EXPECT_EQ(status.detail, engine_failure_hint("Address already in use (os error 98)", host.port));
  EXPECT_NE(status.detail.find("端口 " + std::to_string(host.port) + " 已被占用"), std::string::npos);
  EXPECT_EQ(log_count("engine worker failed on port " + std::to_string(host.port) + ": Address already in use"), 1u)
      << log_text();
  // The supervisor has ended; the handle stays until the user acts.
  ASSERT_TRUE(wait_until([&] {
    std::lock_guard lock(host.engine_mutex);
    return !host.engine->supervisor_running();
  }));
}

TEST_F(Lifecycle, StopWhileTheBindIsRetriedEndsStoppedNeverError) {
  host.options.bind_retry_for = 5000ms;
  auto blocker = listen_tcp(*SocketAddress::parse("0.0.0.0:0"));
  ASSERT_TRUE(blocker.has_value());
  host.port = blocker->local_address()->port();
  auto shared = start();
  std::this_thread::sleep_for(100ms);
  stop_engine_in_slot(host);
  ASSERT_TRUE(shared->threads.wait_idle(kEventWait));
  EXPECT_EQ(phase(*shared), "stopped");
  EXPECT_NE(status_file().find("\"phase\": \"stopped\""), std::string::npos);
  EXPECT_EQ(log_count("engine worker failed"), 0u);
}

TEST_F(Lifecycle, StartRemovesTheRetiredListOfSeenRelayPrefixes) {
  // An earlier version's list against replayed relay sessions: nothing reads
  // it now, and it would only linger. Files beside it stay.
  const std::filesystem::path seen = config_dir() / "relayseen.json";
  ASSERT_TRUE(write_text_file(seen, R"({"pairs":[]})"));
  ASSERT_TRUE(write_text_file(config_dir() / "preauth.json", "[]"));
  auto shared = start();
  ASSERT_TRUE(wait_phase(*shared, "listening"));
  EXPECT_FALSE(std::filesystem::exists(seen));
  EXPECT_TRUE(std::filesystem::exists(config_dir() / "preauth.json"));
  EXPECT_EQ(log_count("removed relayseen.json: relayed sessions no longer need it"), 1u) << log_text();

  // Once gone, a start has nothing to remove or say.
  auto again = start();
  ASSERT_TRUE(wait_phase(*again, "listening"));
  EXPECT_EQ(log_count("relayseen.json"), 1u) << log_text();
}

TEST_F(Lifecycle, StartStopStartOnTheSamePortBindsAtOnce) {
  // No bind retry at all: the second listener must bind on its first try,
  // although the first engine's refused connection left the port in TIME_WAIT
  // (the engine closed that connection first). That same TIME_WAIT keeps any
  // port the system picks for others off it between the two engines.
  host.options.bind_retry_for = 0ms;
  auto first = start();
  ASSERT_TRUE(wait_phase(*first, "listening"));
  EXPECT_EQ(run_peer({send(msg::Ping{}), expect(msg::AuthReject{2}), expect_end()}), "");
  host.port = port();
  stop_engine_in_slot(host);
  ASSERT_TRUE(first->threads.wait_idle(kEventWait));

  auto second = start();
  ASSERT_TRUE(wait_until([&] { return phase(*second) != "starting"; }));
  EXPECT_EQ(phase(*second), "listening") << engine_status_snapshot(second->status).detail;
  EXPECT_EQ(port(), host.port);
  EXPECT_EQ(run_peer({send(msg::Auth{sha256_digest(kPcToken)}), expect(msg::AuthOk{}), close_connection()}), "");
}

TEST_F(Lifecycle, RestartReplacesARunningEngineAndLeavesAStoppedOneStopped) {
  svc_restart_engine(host);  // empty slot: nothing at all
  EXPECT_FALSE(host.engine.has_value());
  EXPECT_EQ(log_text(), "");

  auto first = start();
  ASSERT_TRUE(wait_phase(*first, "listening"));
  host.settings->settings.machines.push_back(test_machine("new", "New", "new-token"));
  svc_restart_engine(host);
  auto second = current();
  ASSERT_NE(second, nullptr);
  EXPECT_NE(second, first);
  EXPECT_TRUE(first->stopping());
  remember(second);
  ASSERT_TRUE(wait_phase(*second, "listening"));
  // The new engine took the settings as they are now.
  EXPECT_EQ(run_peer({send(msg::Auth{sha256_digest("new-token")}), expect(msg::AuthOk{}), close_connection()}), "");
  EXPECT_EQ(log_count("engine stop requested"), 1u);
}

TEST_F(Lifecycle, StopThenDroppingTheHandleStopsOnce) {
  auto shared = start();
  ASSERT_TRUE(wait_phase(*shared, "listening"));
  {
    std::lock_guard lock(host.engine_mutex);
    svc_stop_engine(*host.engine);
    EXPECT_FALSE(host.engine->supervisor.has_value());
    host.engine.reset();
  }
  EXPECT_EQ(log_count("engine stop requested"), 1u);
  EXPECT_EQ(phase(*shared), "stopped");
}

TEST_F(Lifecycle, StartReplacesAndStopsTheEngineInTheSlot) {
  auto first = start();
  ASSERT_TRUE(wait_phase(*first, "listening"));
  auto second = start();
  EXPECT_TRUE(first->stopping());
  EXPECT_FALSE(second->stopping());
  ASSERT_TRUE(wait_phase(*second, "listening"));
}

// A restart racing a stop never brings back the engine the stop ended: the
// slot ends empty whichever runs first.
TEST_F(Lifecycle, RestartNeverUndoesAConcurrentStop) {
  // Every engine of the test, the restarted ones included, is remembered (and
  // so waited for at the end) by its own controller thread.
  std::atomic<std::size_t> hooked{0};
  host.workers.controller_session_loop = [this, &hooked](Settings, std::shared_ptr<EngineShared> shared) {
    remember(std::move(shared));
    ++hooked;
  };
  for (int round = 0; round < 20; ++round) {
    auto shared = start();
    std::atomic<bool> go{false};
    std::thread restarter([&] {
      while (!go.load()) std::this_thread::yield();
      svc_restart_engine(host);
    });
    std::thread stopper([&] {
      while (!go.load()) std::this_thread::yield();
      stop_engine_in_slot(host);
    });
    go.store(true);
    restarter.join();
    stopper.join();
    std::lock_guard lock(host.engine_mutex);
    if (host.engine) {
      // The restart came last: it must have found the slot filled, i.e. the
      // stop ran after it and emptied it. An engine left here is a bug.
      ADD_FAILURE() << "round " << round << ": an engine survived the stop";
      break;
    }
  }
  EXPECT_TRUE(wait_until([&] { return hooked.load() == log_count("engine start requested"); }));
}

TEST_F(Lifecycle, DetachedWorkersStartAsTheirConditionsSay) {
  struct Seen {
    std::atomic<int> controller{0};
    std::atomic<int> relay{0};
    std::atomic<int> relay_port{-1};
    std::atomic<bool> settings_copied{false};
  };
  auto seen = std::make_shared<Seen>();
  host.workers.controller_session_loop = [seen](Settings settings, std::shared_ptr<EngineShared>) {
    seen->settings_copied = settings.machines.size() == 4;
    ++seen->controller;
  };
  host.workers.relay_responder_loop = [seen](std::shared_ptr<EngineShared>, std::uint16_t port) {
    seen->relay_port = port;
    ++seen->relay;
  };

  // No preauth.json: the controller loop runs, the relay responder does not.
  auto first = start();
  ASSERT_TRUE(wait_phase(*first, "listening"));
  ASSERT_TRUE(wait_until([&] { return seen->controller.load() == 1; }));
  EXPECT_TRUE(seen->settings_copied);
  EXPECT_EQ(seen->relay.load(), 0);
  EXPECT_TRUE(first->preauth.empty());

  // With one pre-authorisation both run.
  ASSERT_TRUE(save_preauth(config_dir(), {"dev1", std::string(64, 'a'), "Phone"}).has_value());
  auto second = start();
  ASSERT_TRUE(wait_until([&] { return seen->controller.load() == 2 && seen->relay.load() == 1; }));
  EXPECT_EQ(seen->relay_port.load(), host.port) << "the responder is handed the configured port";
  EXPECT_EQ(second->preauth.size(), 1u);
}

TEST_F(Lifecycle, AWorkerThatThrowsIsLoggedAndTheEngineRunsOn) {
  host.workers.controller_session_loop = [](Settings, std::shared_ptr<EngineShared>) {
    throw std::runtime_error("boom");
  };
  auto shared = start();
  ASSERT_TRUE(wait_log("engine thread controller failed: boom"));
  EXPECT_TRUE(wait_phase(*shared, "listening"));
}

TEST(EngineFailureHint, ChosenFromTheErrorText) {
  struct Case {
    const char* text;
    const char* starts;
  };
  const Case cases[] = {
      {"Address already in use (os error 98)", "端口 24801 已被占用"},
      {"AddrInUse", "端口 24801 已被占用"},
      {"bind failed: os error 10048", "端口 24801 已被占用"},
      {"no paired device", "还没有配对的设备"},
      {"No Paired Device", "引擎启动失败：No Paired Device。"},  // this test is not lower-cased
      {"Permission denied (os error 13)", "权限不足"},
      {"AccessDenied", "权限不足"},
      {"os error 51", "权限不足"},  // plain substring: "os error 5" matches
      {"Connection timed out (os error 110)", "连接超时"},
      {"accept Timeout", "连接超时"},
      {"address in use", "引擎启动失败"},  // not one of the listed texts
      {"engine listener thread died unexpectedly", "引擎启动失败：engine listener thread died unexpectedly。处理："},
  };
  for (const Case& c : cases) {
    const std::string hint = engine_failure_hint(c.text, 24801);
    EXPECT_EQ(hint.rfind(c.starts, 0), 0u) << c.text << " -> " << hint;
  }
  EXPECT_EQ(engine_failure_hint("x", 24801), "引擎启动失败：x。处理：点「重试」再试一次；仍失败请把诊断日志发给我们排查。");
}

}  // namespace
}  // namespace bw::test
