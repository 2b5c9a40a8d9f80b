#include <gtest/gtest.h>

#include "shell/screen_input.h"
#include "shell_fixture.h"

namespace bw::test {
namespace {

class EngineCommandsTest : public ShellFixture {
 protected:
  void SetUp() override {
    Settings s = default_settings();
    s.install_id = "install-1";
    Machine peer;
    peer.id = "peer-192-0-2-5";
    peer.name = "Desk";
    peer.os = "windows";
    peer.role = "controlled";
    peer.addr = "192.0.2.5:24801";
    peer.token = std::string(64, 'c');
    s.machines.push_back(peer);
    write_settings_file(s);
    ASSERT_TRUE(setup());
  }

  CommandReply save(const std::string& text) {
    auto reply = shell->reply("save_settings", args_of({{"settings", text}}));
    remember_engine();
    return reply;
  }

  const Machine* machine(const Settings& s, const std::string& id) {
    for (const Machine& m : s.machines) {
      if (m.id == id) return &m;
    }
    return nullptr;
  }
};

TEST_F(EngineCommandsTest, GetSettingsIsTheRecordAsWritten) {
  auto reply = shell->reply("get_settings");
  ASSERT_EQ(reply.kind, CommandReply::Kind::Text);
  EXPECT_EQ(reply.text, json_to_text(settings_to_json(state().copy_settings())));
}

// Neither the settings nor the copy they were made from may fail to parse.
TEST_F(EngineCommandsTest, SaveWithAParseErrorChangesNothing) {
  const std::string file_before = read_text_file(settings_path()).value();
  auto before = engine();
  const std::string good = json_to_text(settings_to_json(state().copy_settings()));
  EXPECT_EQ(save("{}x"), CommandReply::error("trailing characters at byte 2"));
  EXPECT_EQ(shell->reply("save_settings", args_of({{"settings", good}, {"base", "{}x"}})),
            CommandReply::error("trailing characters at byte 2"));
  EXPECT_EQ(read_text_file(settings_path()).value(), file_before);
  EXPECT_EQ(engine(), before);
  EXPECT_EQ(log_count("engine stop requested"), 0u);
}

// A page's copy that holds nothing of its own (every key missing reads as
// its default) changes nothing that was stored: the paired machine and the
// stored install id stay, and the engine keeps running.
TEST_F(EngineCommandsTest, SavingAnEmptyObjectKeepsPairedMachinesAndTheInstallId) {
  auto before = engine();
  const Settings held = state().copy_settings();
  const CommandReply reply = save("{}");
  EXPECT_EQ(reply, stored_reply());
  const Settings saved = file_settings();
  EXPECT_EQ(saved, state().copy_settings());
  ASSERT_NE(machine(saved, "peer-192-0-2-5"), nullptr);
  ASSERT_NE(machine(saved, saved.self_id), nullptr);
  EXPECT_EQ(saved.general, GeneralSettings{});
  EXPECT_EQ(saved.install_id, held.install_id);
  EXPECT_FALSE(saved.install_id.empty());
  EXPECT_EQ(engine(), before);
  EXPECT_EQ(log_count("engine stop requested"), 0u);
}

TEST_F(EngineCommandsTest, SaveKeepsWhatTheEngineAndOtherWritersStoredMeanwhile) {
  // The page's copy, read before the engine healed the peer's address.
  const std::string page_copy = json_to_text(settings_to_json(state().copy_settings()));
  {
    // The controller writes a healed address into the file on its own.
    Settings healed = file_settings();
    for (Machine& m : healed.machines) {
      if (m.id == "peer-192-0-2-5") m.addr = "192.0.2.9:24801";
    }
    write_settings_file(healed);
  }
  // A responder pairing stored meanwhile by the engine's callback.
  state().engine.on_responder_paired(ResponderPairing{"192.0.2.20", std::string(64, 'd'), {}, {}, {}});

  const CommandReply reply = save(page_copy);
  EXPECT_EQ(reply, stored_reply());
  for (const Settings& s : {file_settings(), state().copy_settings()}) {
    const Machine* healed = machine(s, "peer-192-0-2-5");
    ASSERT_NE(healed, nullptr);
    EXPECT_EQ(healed->addr, "192.0.2.9:24801");
    EXPECT_NE(machine(s, "peer-192-0-2-20"), nullptr);
  }
}

TEST_F(EngineCommandsTest, AStalePageCopyCannotUndoAPairing) {
  const std::string page_copy = json_to_text(settings_to_json(state().copy_settings()));
  // The peer pairs again meanwhile (new token, new address), and the page
  // moves the machine on the canvas.
  state().engine.on_responder_paired(ResponderPairing{"192.0.2.5", std::string(64, 'e'), {}, {}, {}});
  auto page = json_parse(page_copy);
  Settings moved = settings_from_json(*page);
  for (Machine& m : moved.machines) {
    if (m.id == "peer-192-0-2-5") m.x = 1234;
  }
  const CommandReply reply = save(json_to_text(settings_to_json(moved)));
  EXPECT_EQ(reply, stored_reply());
  const Settings after = file_settings();
  const Machine* peer = machine(after, "peer-192-0-2-5");
  ASSERT_NE(peer, nullptr);
  EXPECT_EQ(peer->token, std::string(64, 'e'));
  EXPECT_EQ(peer->x, 1234);
}

TEST_F(EngineCommandsTest, FailedSaveRepliesTheSystemErrorAndKeepsEverything) {
  const Settings before = state().copy_settings();
  auto engine_before = engine();
  std::filesystem::remove(settings_path());
  std::filesystem::create_directory(settings_path());
  std::filesystem::create_directory(settings_path() / "keep");
  auto reply = save("{}");
  EXPECT_EQ(reply.kind, CommandReply::Kind::Error);
  EXPECT_NE(reply.text.find("os error"), std::string::npos) << reply.text;
  EXPECT_EQ(state().copy_settings(), before);
  EXPECT_EQ(engine(), engine_before);
}

TEST_F(EngineCommandsTest, StatusOfAnEmptySlotAndStartStop) {
  EXPECT_EQ(shell->reply("stop_engine"), CommandReply::nothing());
  const std::size_t stops = log_count("engine stop requested");
  EXPECT_EQ(shell->reply("stop_engine"), CommandReply::nothing());
  EXPECT_EQ(log_count("engine stop requested"), stops);

  auto status = json_parse(shell->reply("get_status").text);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(json_read_string_or(*status, "phase", ""), "stopped");
  EXPECT_EQ(json_read_string_or(*status, "detail", "-"), "");
  for (const char* key : {"peer_id", "peer_name", "path", "controlled_by", "perm_hint", "rtt_ms", "pong_age_ms"}) {
    ASSERT_NE(json_get(*status, key), nullptr) << key;
    EXPECT_TRUE(json_get(*status, key)->is_null()) << key;
  }
  EXPECT_EQ(*json_get(*status, "events"), JsonValue(0));
  EXPECT_EQ(*json_get(*status, "repair"), JsonValue(false));

  const std::size_t starts = log_count("engine start requested");
  EXPECT_EQ(shell->reply("start_engine"), CommandReply::nothing());
  remember_engine();
  EXPECT_EQ(shell->reply("start_engine"), CommandReply::nothing());
  EXPECT_EQ(log_count("engine start requested"), starts + 1);
  auto shared = engine();
  // The engine publishes its phases (the peer on the canvas makes it go on
  // past "listening"); get_status shows the engine's own record.
  ASSERT_TRUE(wait_until([&] { return engine_status_snapshot(shared->status).phase != "starting"; }));
  EXPECT_NE(json_read_string_or(*json_parse(shell->reply("get_status").text), "phase", "stopped"), "stopped");

  // A stop in progress: the next start replaces the engine.
  shared->stop.store(true);
  EXPECT_EQ(shell->reply("start_engine"), CommandReply::nothing());
  remember_engine();
  EXPECT_NE(engine(), shared);
  EXPECT_EQ(log_count("engine start requested"), starts + 2);
}

TEST_F(EngineCommandsTest, LocalIpWithoutALanAddressIsEmpty) {
  EXPECT_EQ(shell->reply("get_local_ip"), CommandReply::of_text("{\n  \"ip\": \"\"\n}"));
}

class FrameCells final : public ScreenCells {
 public:
  void set_viewing(bool) override {}
  bool viewing() const override { return false; }
  bool queue_remote_input(const ScreenInputRecord&, std::uint64_t) override { return true; }
  std::shared_ptr<const std::string> latest_frame_reply() const override { return reply; }
  std::shared_ptr<const std::string> reply;
};

TEST(ScreenFrame, NullWithoutAFrameAndThePreparedReplyWithOne) {
  ShellOptions options = test_shell_options();
  auto cells = std::make_shared<FrameCells>();
  options.screen = cells;
  auto shell = FakeShell::make();
  shell->manage(std::make_shared<AppState>(Settings{}, options));
  EXPECT_EQ(shell->reply("screen_frame"), CommandReply::of_text("null"));
  // The command hands out the reply the cells prepared, unchanged: it does
  // no encoding of its own on the main thread.
  cells->reply = std::make_shared<const std::string>(R"({"w":1,"h":1,"seq":7,"b64":"AQID/w=="})");
  EXPECT_EQ(shell->reply("screen_frame"), CommandReply::of_text(R"({"w":1,"h":1,"seq":7,"b64":"AQID/w=="})"));
  // ... and not a copy of it: the megabytes of a real frame go on by reference.
  EXPECT_EQ(shell->reply("screen_frame").shared_text, cells->reply);
  // The frame stays: asked again, the same answer.
  EXPECT_EQ(shell->reply("screen_frame"), CommandReply::of_text(R"({"w":1,"h":1,"seq":7,"b64":"AQID/w=="})"));
}

}  // namespace
}  // namespace bw::test
