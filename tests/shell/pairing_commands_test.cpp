#include <gtest/gtest.h>

#include <future>
#include <optional>

#include "account/paired_peer.h"
#include "shell_fixture.h"
#include "transport/beacon.h"

namespace bw::test {
namespace {

// The asking side is the fixture's shell (set up as the program does); the
// answering side is a second application state in this process with its own
// engine (on a port the system picks) and a beacon that announces that port
// to the first one's listener.
class PairingCommandsTest : public ShellFixture {
 protected:
  void SetUp() override {
    Settings a = default_settings();
    a.install_id = "asker-install";
    write_settings_file(a);
    ASSERT_TRUE(setup());
  }

  void TearDown() override {
    answerer_beacon.reset();
    if (answerer) {
      std::shared_ptr<EngineShared> last;
      {
        std::lock_guard lock(answerer->engine.engine_mutex);
        if (answerer->engine.engine) last = answerer->engine.engine->shared;
      }
      stop_engine_in_slot(answerer->engine);
      if (last) {
        EXPECT_TRUE(last->threads.wait_idle(kEventWait));
      }
    }
    ShellFixture::TearDown();
  }

  // Starts the answering side; its pairings are only recorded (both sides
  // share this process's configuration folder).
  void start_answerer() {
    ShellOptions b = test_shell_options();
    b.beacon.broadcast_target = state().beacon.listen_address()->to_string();
    Settings s = default_settings();
    s.install_id = "answer-install";
    s.general.discoverable = true;
    for (Machine& m : s.machines) m.name = "Answerer";
    answerer_shell->manage(std::make_shared<AppState>(s, b));
    answerer = answerer_shell->state();
    answerer->engine.on_responder_paired = [this](ResponderPairing p) {
      std::lock_guard lock(stored_mutex);
      stored.push_back(std::move(p));
    };
    svc_start_engine(answerer->engine);
    // Announced only once its engine takes connections, with the port it got.
    auto port = wait_engine_listening(answerer->engine, kEventWait);
    ASSERT_TRUE(port.has_value()) << port.error();
    answerer_port = *port;
    ASSERT_TRUE(wait_until([&] { return answerer_shell->reply("get_status").text.find("\"listening\"") != std::string::npos; }))
        << answerer_shell->reply("get_status").text;
    b.beacon.engine_port = answerer_port;
    answerer_beacon.emplace(b.beacon);
    svc_restart_beacon(*answerer_beacon, [this] { return answerer->copy_settings(); });
  }

  std::string pending_on_answerer() { return answerer_shell->reply("get_pair_request").text; }

  std::shared_ptr<FakeShell> answerer_shell = FakeShell::make();
  std::shared_ptr<AppState> answerer;
  std::uint16_t answerer_port = 0;
  // The answerer's beacon, announcing the port its engine got.
  std::optional<BeaconSlot> answerer_beacon;
  std::mutex stored_mutex;
  std::vector<ResponderPairing> stored;
};

TEST_F(PairingCommandsTest, DiscoveredPeerIsAskedAnsweredByKeyAndStored) {
  ASSERT_NO_FATAL_FAILURE(start_answerer());
  // The answerer shows up in discover_peers.
  std::string listed;
  ASSERT_TRUE(wait_until([&] {
    listed = shell->reply("discover_peers").text;
    return listed.find("answer-install") != std::string::npos;
  }));
  auto peers = json_parse(listed);
  ASSERT_TRUE(peers.has_value());
  const JsonValue& peer = (*peers->if_array())[0];
  EXPECT_EQ(json_read_string_or(peer, "ip", ""), "127.0.0.1");
  EXPECT_EQ(*json_get(peer, "port"), JsonValue(answerer_port));
  EXPECT_EQ(json_read_string_or(peer, "name", ""), "Answerer");
  EXPECT_TRUE(json_get(peer, "resolution")->is_array());

  auto asked = std::async(std::launch::async, [&] {
    return shell->reply("start_pairing_request", args_of({{"id", "answer-install"}}));
  });
  ASSERT_TRUE(wait_until([&] { return pending_on_answerer() != "null"; }, 15s))
      << answerer_shell->reply("get_status").text << "\n" << shell->reply("discover_peers").text << "\n" << log_text();
  auto request = json_parse(pending_on_answerer());
  ASSERT_TRUE(request.has_value());
  EXPECT_EQ(json_read_string_or(*request, "id", ""), "asker-install");
  const std::string addr = json_read_string_or(*request, "addr", "");
  // A key that names another request is refused; the right one is taken.
  EXPECT_EQ(answerer_shell->reply("answer_pair_request", args_of({{"accept", true}, {"key", "someone-else"}})),
            CommandReply::boolean(false));
  EXPECT_EQ(answerer_shell->reply("answer_pair_request",
                                  args_of({{"accept", true}, {"key", "asker-install|10.9.9.9:24801"}})),
            CommandReply::boolean(false));
  // The key as the pages' request card sends it.
  EXPECT_EQ(answerer_shell->reply("answer_pair_request", args_of({{"accept", true}, {"key", "asker-install|" + addr}})),
            CommandReply::boolean(true));

  ASSERT_EQ(asked.wait_for(20s), std::future_status::ready);
  const CommandReply reply = asked.get();
  ASSERT_EQ(reply.kind, CommandReply::Kind::Text) << reply.text;
  EXPECT_EQ(json_read_string_or(*json_parse(reply.text), "peer_name", ""), "Answerer");

  const std::string id = paired_peer_machine_id("127.0.0.1");
  bool in_state = false, in_file = false;
  for (const Machine& m : state().copy_settings().machines) in_state = in_state || (m.id == id && m.token);
  for (const Machine& m : file_settings().machines) in_file = in_file || (m.id == id && m.token);
  EXPECT_TRUE(in_state);
  EXPECT_TRUE(in_file);
  ASSERT_TRUE(wait_until([&] {
    std::lock_guard lock(stored_mutex);
    return stored.size() == 1;
  }));
  remember_engine();
}

TEST_F(PairingCommandsTest, RefusedRequestChangesNothing) {
  ASSERT_NO_FATAL_FAILURE(start_answerer());
  ASSERT_TRUE(wait_until([&] { return shell->reply("discover_peers").text.find("answer-install") != std::string::npos; }));
  const Settings before = state().copy_settings();
  auto asked = std::async(std::launch::async, [&] {
    return shell->reply("start_pairing_request", args_of({{"id", "answer-install"}}));
  });
  ASSERT_TRUE(wait_until([&] { return pending_on_answerer() != "null"; }, 15s))
      << answerer_shell->reply("get_status").text << "\n" << shell->reply("discover_peers").text << "\n" << log_text();
  // Without a key the answer works as before.
  EXPECT_EQ(answerer_shell->reply("answer_pair_request", args_of({{"accept", false}})), CommandReply::boolean(true));
  ASSERT_EQ(asked.wait_for(20s), std::future_status::ready);
  const CommandReply reply = asked.get();
  EXPECT_EQ(reply, CommandReply::error("对方拒绝了连接请求。确认对方确实想与你配对后，可以再发一次。"));
  EXPECT_EQ(state().copy_settings(), before);
}

TEST_F(PairingCommandsTest, RequestsNeedAVisiblePeerAndAValidAddress) {
  EXPECT_EQ(shell->reply("start_pairing_request", args_of({{"id", "nobody"}})),
            CommandReply::error("device no longer visible"));
  Settings off = state().copy_settings();
  off.general.discovery = false;
  const CommandReply saved = shell->reply("save_settings", args_of({{"settings", json_to_text(settings_to_json(off))}}));
  EXPECT_EQ(saved, stored_reply());
  remember_engine();
  EXPECT_EQ(shell->reply("discover_peers"), CommandReply::of_text("[]"));
  EXPECT_EQ(shell->reply("start_pairing_request", args_of({{"id", "nobody"}})), CommandReply::error("discovery is off"));
  // A typed address is checked by the job (with discovery off): its own text.
  const CommandReply bad = shell->reply("start_pairing_request_ip", args_of({{"ip", "  300.1.2.3 "}}));
  ASSERT_EQ(bad.kind, CommandReply::Kind::Error);
  EXPECT_FALSE(bad.text.starts_with("配对任务异常结束："));
}

TEST_F(PairingCommandsTest, NoEngineMeansNoRequest) {
  EXPECT_EQ(shell->reply("get_pair_request"), CommandReply::of_text("null"));
  EXPECT_EQ(shell->reply("answer_pair_request", args_of({{"accept", true}})), CommandReply::boolean(false));
  EXPECT_EQ(shell->reply("stop_engine"), CommandReply::nothing());
  EXPECT_EQ(shell->reply("get_pair_request"), CommandReply::of_text("null"));
  EXPECT_EQ(shell->reply("answer_pair_request", args_of({{"accept", true}})), CommandReply::boolean(false));
}

TEST(TaskRuntime, JobsThatCannotCompleteAreDescribed) {
  ThreadTaskRuntime runtime;
  EXPECT_EQ(run_blocking<int>(runtime, [] { return 7; }), 7);
  auto failed = run_blocking<int>(runtime, []() -> int { throw std::runtime_error("boom"); });
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "job failed: boom");

  // Jobs run side by side: a second job finishes while the first waits for it.
  std::promise<void> release;
  auto released = release.get_future().share();
  std::promise<int> first_result;
  auto first = first_result.get_future();
  runtime.spawn([&] { first_result.set_value(run_blocking<int>(runtime, [released] {
                                               released.wait();
                                               return 1;
                                             }).value_or(-1)); });
  EXPECT_EQ(run_blocking<int>(runtime, [&] {
              release.set_value();
              return 2;
            }),
            2);
  EXPECT_EQ(first.get(), 1);
}

TEST(TaskRuntime, AJobTheRuntimeCannotTakeIsCancelledNotAwaitedForever) {
  struct Refusing final : TaskRuntime {
    bool spawn(std::function<void()>) override { return false; }
    bool spawn_blocking(std::function<void()>) override { return false; }
  } refusing;
  auto job = run_blocking<int>(refusing, [] { return 1; });
  ASSERT_FALSE(job.has_value());
  EXPECT_TRUE(job.error().starts_with("job cancelled")) << job.error();

  // Work still queued when a pool shuts down is dropped: its waiter hears so.
  ThreadPool pool("test", 1);
  std::promise<void> started, release;
  ASSERT_TRUE(pool.submit([&] {
    started.set_value();
    release.get_future().wait();
  }));
  started.get_future().wait();
  auto queued = std::make_shared<std::promise<int>>();
  auto queued_result = queued->get_future();
  ASSERT_TRUE(pool.submit([queued = std::move(queued)] { queued->set_value(1); }));
  std::thread closer([&] { pool.shutdown(); });
  // The one thread is busy, so the queued work can only end by being dropped.
  queued_result.wait();
  release.set_value();
  closer.join();
  EXPECT_THROW(queued_result.get(), std::future_error);
  EXPECT_FALSE(pool.submit([] {}));
}

}  // namespace
}  // namespace bw::test
