/*
 * Tests how one screen-input record text is turned into a record, and how the screen commands act
 * on the engine's process-wide cells: the remote input queue, the viewing flag and the latest
 * frame. A record is a kind letter followed by comma-separated numbers. Parsing clamps buttons and
 * key codes and refuses anything non-finite or malformed. The `screen_input` command queues parsed
 * records, tagged with a frame session. A move replaces the queue's last entry when that entry is
 * a move of the same session. The command fixture clears those shared cells around each test so no
 * test sees another's input or frame.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "engine/screen/latest_screen_frame.h"
#include "engine/screen/remote_input.h"
#include "shell/screen_input.h"
#include "shell_fixture.h"

namespace bw::test {
namespace {

// Fields left unset keep their defaults, so equality with a parsed record also checks that the
// parser leaves them default.
ScreenInputRecord move(double x, double y) {
  ScreenInputRecord r;
  r.kind = ScreenInputRecord::Move;
  r.first = x;
  r.second = y;
  return r;
}

ScreenInputRecord button(std::uint8_t b, bool down) {
  ScreenInputRecord r;
  r.kind = ScreenInputRecord::Button;
  r.button_or_mods = b;
  r.down = down;
  return r;
}

TEST(ScreenInputRecords, ParsesEachKindAndConvertsItsNumbers) {
  ScreenInputRecord key;
  key.kind = ScreenInputRecord::Key;
  key.key_code = 65;
  key.down = true;
  key.button_or_mods = 9;
  ScreenInputRecord wheel;
  wheel.kind = ScreenInputRecord::Wheel;
  wheel.first = -3;
  wheel.second = 2.5e0;
  ScreenInputRecord big_key = key;
  big_key.key_code = 4294967295u;
  big_key.down = false;
  big_key.button_or_mods = 0;
  // Worked cases: a button of 300 clamps to 255, -1 to 0, and 2.9 truncates to 2. A down value of
  // 0.5 counts as pressed while -0 does not. A key code of 1e12 clamps to 4294967295, and mods of
  // -5 become 0. Move coordinates such as -0.2 and 1.7 are kept unclamped, and pieces after the
  // needed ones are ignored.
  const std::pair<std::string, ScreenInputRecord> cases[] = {
      {"m,0.25,0.75", move(0.25, 0.75)},
      {"m,-0.2,1.7", move(-0.2, 1.7)},
      {"m,+1e-1,5E0,extra,pieces", move(0.1, 5)},
      {"b,300,1", button(255, true)},
      {"b,-1,1", button(0, true)},
      {"b,1,0.5", button(1, true)},
      {"b,2.9,0", button(2, false)},
      {"b,4,-0", button(4, false)},
      {"w,-3,2.5", wheel},
      {"k,65,1,9", key},
      {"k,1e12,0,-5", big_key},
  };
  for (const auto& [spec, want] : cases) {
    auto got = parse_screen_input(spec);
    ASSERT_TRUE(got.has_value()) << spec;
    EXPECT_EQ(*got, want) << spec;
  }
}

TEST(ScreenInputRecords, RefusesUnknownKindsMissingOrInvalidAndNonFiniteNumbers) {
  // Refused cases include a kind that is not exactly one known lowercase letter, too few or empty
  // pieces, and spaces or hex in a number. Values that are NaN, infinite or overflow to infinity
  // are also refused, as is a trailing newline.
  for (const char* spec : {"", "x,1,2", "mm,1,2", "M,1,2", "m,0.5", "m,0.5,", "m, 0.5,0.5", "m,0.5 ,0.5", "m,0x10,1",
                           ",1,2", "k,1,1", "b,1", "m,.,1", "m,1e,1", "m,--1,1", "m,nan,0", "m,0,inf",
                           "b,NaN,1", "w,-Infinity,0", "k,1e999,1,0", "m,1,2\n"}) {
    EXPECT_FALSE(parse_screen_input(spec).has_value()) << spec;
  }
}

// The number reader accepts inf, nan and overflow, and underflow goes to zero; refusing non-finite
// values is left to the record parser above.
TEST(ScreenInputRecords, NumberPiecesFollowTheDecimalForm) {
  EXPECT_EQ(parse_record_number("1.5e3"), 1500.0);
  EXPECT_EQ(parse_record_number("-.5"), -0.5);
  EXPECT_EQ(parse_record_number("5."), 5.0);
  EXPECT_TRUE(std::isinf(*parse_record_number("INF")));
  EXPECT_TRUE(std::isnan(*parse_record_number("nAn")));
  EXPECT_TRUE(std::isinf(*parse_record_number("1e999")));
  EXPECT_EQ(parse_record_number("1e-999"), 0.0);
  for (const char* bad : {"", "+", "-", "1 ", " 1", "1,", "0x1", "infinit", "e5", "1e+", "1.2.3"}) {
    EXPECT_FALSE(parse_record_number(bad).has_value()) << bad;
  }
}

// The commands on the engine's own cells.
class ScreenCommandsTest : public ShellFixture {
 protected:
  void SetUp() override {
    clear_remote_input_queue();
    shell->manage(std::make_shared<AppState>(Settings{}, options));
  }
  void TearDown() override {
    clear_remote_input_queue();
    SCREEN_VIEWING.store(false);
    clear_latest_frame();
    ShellFixture::TearDown();
  }
  // `screen_input` replies nothing even for a bad record, so a refusal shows only as a missing
  // queue entry.
  void input(const std::string& spec) {
    EXPECT_EQ(shell->reply("screen_input", args_of({{"spec", spec}})), CommandReply::nothing()) << spec;
  }
  void input(const std::string& spec, JsonValue session) {
    EXPECT_EQ(shell->reply("screen_input", args_of({{"spec", spec}, {"session", std::move(session)}})),
              CommandReply::nothing())
        << spec;
  }
};

// Records sent without a session are expected with session 0.
RemoteInputEntry entry_of(const ScreenInputRecord& r, std::uint64_t session = 0) {
  return RemoteInputEntry{static_cast<RemoteInputKind>(r.kind), r.button_or_mods, r.down, r.key_code, r.first,
                          r.second, session};
}

TEST_F(ScreenCommandsTest, InputReachesTheQueueMovesCoalesceAndBadRecordsAreSilent) {
  // Trace: move (0.1,0.2) is replaced by (0.25,0.75), the button then blocks replacement, so
  // (0.5,0.5) is appended; the last three records are refused and queue nothing.
  for (const char* spec : {"m,0.1,0.2", "m,0.25,0.75", "b,0,1", "m,0.5,0.5", "x,1,2", "m,nan,1", ""}) input(spec);
  const std::vector<RemoteInputEntry> want = {entry_of(move(0.25, 0.75)), entry_of(button(0, true)),
                                              entry_of(move(0.5, 0.5))};
  EXPECT_EQ(drain_remote_input_queue(), want);
}

// Each record is queued with the session of the frame the page made it on;
// a record sent without one (or with null) was made on no frame. A move
// replaces only a move of the same session: otherwise the move of one
// session would carry its position to another.
TEST_F(ScreenCommandsTest, EachRecordCarriesTheSessionOfItsFrame) {
  struct Call {
    const char* spec;
    JsonValue session;  // null: the argument is left out
    bool omit;
  };
  // A null session and a missing one both queue as session 0.
  const Call calls[] = {
      {"m,0.1,0.1", 4, false}, {"m,0.2,0.2", 4, false},  {"m,0.3,0.3", 5, false},     {"b,0,1", 5, false},
      {"b,0,0", nullptr, true}, {"m,0.4,0.4", nullptr, false}, {"m,0.5,0.5", 7, false},
  };
  for (const Call& call : calls) {
    if (call.omit) {
      input(call.spec);
    } else {
      input(call.spec, call.session);
    }
  }
  // Trace: move 4 at 0.2 replaces move 4 at 0.1. Move 5 follows, since its session differs. The
  // session-0 move follows a button, so it is appended, and the session-7 move cannot replace a
  // session-0 move.
  const std::vector<RemoteInputEntry> want = {
      entry_of(move(0.2, 0.2), 4),   entry_of(move(0.3, 0.3), 5), entry_of(button(0, true), 5),
      entry_of(button(0, false), 0), entry_of(move(0.4, 0.4), 0), entry_of(move(0.5, 0.5), 7),
  };
  EXPECT_EQ(drain_remote_input_queue(), want);
}

TEST_F(ScreenCommandsTest, AFullQueueDropsAButtonButAMoveStillReplacesAMove) {
  // Trace: the loop leaves the queue one short of full and the move fills it. "b,2,1" is then
  // dropped, while "m,0.9,0.1" replaces the last move, so the size stays at the maximum.
  for (std::size_t i = 0; i + 1 < REMOTE_INPUT_QUEUE_MAX; ++i) input("b,1,0");
  input("m,0.5,0.5");
  input("b,2,1");
  input("m,0.9,0.1");
  const std::vector<RemoteInputEntry> queued = drain_remote_input_queue();
  ASSERT_EQ(queued.size(), REMOTE_INPUT_QUEUE_MAX);
  EXPECT_EQ(queued.back(), entry_of(move(0.9, 0.1)));
  EXPECT_EQ(queued[queued.size() - 2], entry_of(button(1, false)));
}

TEST_F(ScreenCommandsTest, ViewingIsStoredAndLogged) {
  EXPECT_EQ(shell->reply("screen_set_viewing", args_of({{"on", true}})), CommandReply::nothing());
  EXPECT_TRUE(SCREEN_VIEWING.load());
  EXPECT_EQ(shell->reply("screen_set_viewing", args_of({{"on", false}})), CommandReply::nothing());
  EXPECT_FALSE(SCREEN_VIEWING.load());
  EXPECT_EQ(log_count("screen viewing toggled: true"), 1u);
  EXPECT_EQ(log_count("screen viewing toggled: false"), 1u);
}

// With no stored frame the reply is "null". The 1×1 frame's four pixel bytes come back as base64
// alongside its size, seq and session.
TEST_F(ScreenCommandsTest, FrameOfTheEnginesCell) {
  EXPECT_EQ(shell->reply("screen_frame"), CommandReply::of_text("null"));
  const std::uint64_t session = open_frame_session();
  ASSERT_TRUE(store_latest_frame(ScreenFrame{{1, 2, 3, 255}, 1, 1, 9}, session));
  // The frame's session goes to the page, which sends it back with its input.
  EXPECT_EQ(shell->reply("screen_frame"),
            CommandReply::of_text(R"({"w":1,"h":1,"seq":9,"session":)" + std::to_string(session) +
                                  R"(,"b64":"AQID/w=="})"));
}

}  // namespace
}  // namespace bw::test
