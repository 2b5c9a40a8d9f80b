/*
 * Checks how engine status is published. An EngineStatus is stored in a StatusCell and written to
 * engine-status.json as an eleven-key JSON object, in a directory created owner-only. Round-trip
 * statistics are kept in a process-wide record: netstat_record_pong sets it and netstat_reset
 * clears it. They are added to the JSON only for the "connected" phase and only within age limits.
 * Failures to create the folder or write the file leave the cell updated anyway.
 */
#include "foundation/engine_status.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "foundation/file_io.h"
#include "foundation/json.h"
#include "support/temp_dir.h"

namespace bw {
namespace {

using namespace std::chrono_literals;

// NETSTAT is process-wide: every case starts from a cleared cell.
class EngineStatusTest : public ::testing::Test {
 protected:
  // Clearing in both SetUp and TearDown keeps a pong recorded by one case from leaking into
  // another case, or into other suites in the same process.
  void SetUp() override { netstat_reset(); }
  void TearDown() override { netstat_reset(); }

  // The value of one key of a status JSON text.
  static JsonValue field(const std::string& json, std::string_view key) {
    const auto doc = json_parse(json);
    // A parse failure becomes a marker string value, so the comparison prints what went wrong
    // instead of dereferencing an empty result.
    if (!doc) return JsonValue("<unparsable: " + doc.error() + ">");
    const JsonValue* v = json_get(*doc, key);
    return v ? *v : JsonValue("<missing>");
  }
};

TEST_F(EngineStatusTest, NewListeningStatusIsPublishedWithAllElevenKeys) {
  test::TempDir tmp;
  const auto dir = tmp / "Application Support/Brindlewave";
  StatusCell cell;
  // A cell that has never been published reports phase "starting".
  EXPECT_EQ(engine_status_snapshot(cell).phase, "starting");

  // Neither "Application Support" nor the folder inside it exists yet; publishing creates both.
  publish_engine_status(cell, dir, engine_status_new("listening"));

  EXPECT_EQ(read_text_file(dir / "engine-status.json").value_or("<missing>"),
            "{\n"
            "  \"phase\": \"listening\",\n"
            "  \"peer_id\": null,\n"
            "  \"peer_name\": null,\n"
            "  \"detail\": \"\",\n"
            "  \"events\": 0,\n"
            "  \"repair\": false,\n"
            "  \"path\": null,\n"
            "  \"controlled_by\": null,\n"
            "  \"perm_hint\": null,\n"
            "  \"rtt_ms\": null,\n"
            "  \"pong_age_ms\": null\n"
            "}");
  EXPECT_EQ(engine_status_snapshot(cell), engine_status_new("listening"));
  // The configuration directory holds secrets: created for its owner only.
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(EngineStatusTest, EveryFieldAppearsInTheJson) {
  EngineStatus s = engine_status_new("connected");
  s.detail = "ok";
  s.peer_id = "m-1";
  s.peer_name = "desk";
  s.path = "relay";
  s.controlled_by = "laptop";
  s.perm_hint = "accessibility";
  s.events = 12345;
  s.repair = true;
  // No pong has been recorded since SetUp, so rtt_ms and pong_age_ms stay null even though the
  // phase is connected.
  const auto doc = json_parse(engine_status_json(s, SteadyClock::now()));
  ASSERT_TRUE(doc.has_value());
  JsonValue expected = JsonValue::object();
  expected.add("phase", "connected")
      .add("peer_id", "m-1")
      .add("peer_name", "desk")
      .add("detail", "ok")
      .add("events", 12345)
      .add("repair", true)
      .add("path", "relay")
      .add("controlled_by", "laptop")
      .add("perm_hint", "accessibility")
      .add("rtt_ms", nullptr)
      .add("pong_age_ms", nullptr);
  EXPECT_EQ(*doc, expected);
}

TEST_F(EngineStatusTest, RoundTripStatisticsFollowTheAgeRules) {
  struct Case {
    const char* name;
    SteadyClock::duration rtt;
    SteadyClock::duration age;  // of the sample (and of the pong) at `now`
    JsonValue rtt_ms;
    JsonValue pong_age_ms;
  };
  // An rtt of 48900 µs is truncated to 48 ms, not rounded to 49. The rtt is dropped once the
  // sample is older than 10 s, but pong_age_ms is still reported. An rtt of 5000000 s is capped at
  // 4294967295 ms, while the pong age is not capped: 7000000 s plus 999 µs gives 7000000000 ms,
  // with the microseconds truncated.
  const Case cases[] = {
      {"fresh sample", 48900us, 3s, JsonValue(48), JsonValue(3000)},
      {"exactly 10 s old still counts", 48900us, 10s, JsonValue(48), JsonValue(10000)},
      {"older than 10 s", 48900us, 10500ms, JsonValue(), JsonValue(10500)},
      {"pong age is not capped", 1999999ns, 7000000s + 999us, JsonValue(), JsonValue(7000000000.0)},
      {"huge rtt is capped", 5000000s, 1s, JsonValue(4294967295.0), JsonValue(1000)},
      {"zero rtt", 0s, 0s, JsonValue(0), JsonValue(0)},
  };
  const EngineStatus connected = engine_status_new("connected");
  for (const auto& c : cases) {
    // The anchor is 10000000 s after the clock's epoch, so pong_at minus the 5000000 s rtt still
    // lies after the epoch.
    const SteadyClock::time_point pong_at = SteadyClock::time_point{} + 10000000s;
    // Each case records a new sample whose expected values depend only on that case.
    netstat_record_pong(pong_at - c.rtt, pong_at);
    const std::string json = engine_status_json(connected, pong_at + c.age);
    EXPECT_EQ(field(json, "rtt_ms"), c.rtt_ms) << c.name;
    EXPECT_EQ(field(json, "pong_age_ms"), c.pong_age_ms) << c.name;
  }
}

TEST_F(EngineStatusTest, ResetClearsStatisticsUntilTheNextAnsweredPing) {
  const auto t0 = SteadyClock::now();
  netstat_record_pong(t0 - 20ms, t0);
  const EngineStatus connected = engine_status_new("connected");
  EXPECT_EQ(field(engine_status_json(connected, t0 + 1s), "rtt_ms"), JsonValue(20));

  netstat_reset();
  const std::string json = engine_status_json(connected, t0 + 1s);
  EXPECT_EQ(field(json, "rtt_ms"), JsonValue());
  EXPECT_EQ(field(json, "pong_age_ms"), JsonValue());
  // After the reset, rtt, last_pong and pong_seen are cleared, but rtt_at still holds the time of
  // the last sample.
  const NetStats stats = netstat_snapshot();
  EXPECT_FALSE(stats.rtt.has_value());
  EXPECT_FALSE(stats.last_pong.has_value());
  EXPECT_FALSE(stats.pong_seen);
  EXPECT_EQ(stats.rtt_at, t0);  // left untouched

  // This is a 31 ms round trip answered at t0 + 2 s and read at t0 + 2.5 s, so pong_age_ms is 500.
  netstat_record_pong(t0 + 2s - 31ms, t0 + 2s);
  EXPECT_EQ(field(engine_status_json(connected, t0 + 2500ms), "rtt_ms"), JsonValue(31));
  EXPECT_EQ(field(engine_status_json(connected, t0 + 2500ms), "pong_age_ms"), JsonValue(500));
}

TEST_F(EngineStatusTest, OnlyTheConnectedPhaseCarriesStatistics) {
  const auto t0 = SteadyClock::now();
  netstat_record_pong(t0 - 40ms, t0);
  // The phase match is exact and case-sensitive: "Connected" gets no statistics.
  for (const char* phase : {"connecting", "listening", "Connected", "error"}) {
    const std::string json = engine_status_json(engine_status_new(phase), t0 + 1s);
    EXPECT_EQ(field(json, "rtt_ms"), JsonValue()) << phase;
    EXPECT_EQ(field(json, "pong_age_ms"), JsonValue()) << phase;
  }
}

TEST_F(EngineStatusTest, ConnectingCarriesPeerAndEscapesOutsideText) {
  test::TempDir dir;
  StatusCell cell;
  // The name mixes an apostrophe, double quotes, a newline, control byte 0x01, a tab and a
  // multi-byte UTF-8 sequence, so each escaping path of the JSON writer is used.
  const std::string name = "Bob's \"desk\"\n\x01\tend \xE4\xB8\xAD";
  publish_status_connecting(cell, dir.path(), "acct-7", name, "正在连接");

  const std::string text = read_text_file(dir / "engine-status.json").value_or("");
  EXPECT_NE(text.find(R"("peer_name": "Bob's \"desk\"\n\u0001\tend )"), std::string::npos) << text;
  EXPECT_EQ(field(text, "peer_name"), JsonValue(name));
  EXPECT_EQ(field(text, "phase"), JsonValue("connecting"));
  EXPECT_EQ(field(text, "peer_id"), JsonValue("acct-7"));
  EXPECT_EQ(field(text, "detail"), JsonValue("正在连接"));

  EngineStatus expected = engine_status_new("connecting");
  expected.peer_id = "acct-7";
  expected.peer_name = name;
  expected.detail = "正在连接";
  EXPECT_EQ(engine_status_snapshot(cell), expected);
}

TEST_F(EngineStatusTest, FolderErrorsLeaveTheFileStaleButTheCellChanges) {
  test::TempDir tmp;
  std::ofstream(tmp / "blocker") << "a file where a folder should be";
  StatusCell cell;
  EngineStatus err = engine_status_new("error");
  err.detail = "boom";
  // "blocker" is a regular file, so creating blocker/config fails. The publish call still returns
  // normally and the cell takes the new status.
  publish_engine_status(cell, tmp / "blocker" / "config", err);
  EXPECT_EQ(engine_status_snapshot(cell), err);
  EXPECT_FALSE(std::filesystem::exists(tmp / "blocker" / "config"));

  // A file that cannot be written (the name is taken by a folder) is ignored too.
  std::filesystem::create_directory(tmp / "engine-status.json");
  // A folder named engine-status.json makes the file write fail, yet the cell still changes to
  // "stopped".
  publish_engine_status(cell, tmp.path(), engine_status_new("stopped"));
  EXPECT_EQ(engine_status_snapshot(cell).phase, "stopped");
}

TEST_F(EngineStatusTest, RepublishingReplacesTheWholeFile) {
  test::TempDir dir;
  StatusCell cell;
  EngineStatus long_one = engine_status_new("error");
  long_one.detail = std::string(4000, 'x');
  publish_engine_status(cell, dir.path(), long_one);
  // The second, much shorter status must replace the whole file, so no tail of the 4000-byte
  // detail may remain.
  publish_engine_status(cell, dir.path(), engine_status_new("stopped"));
  const std::string text = read_text_file(dir / "engine-status.json").value_or("");
  EXPECT_EQ(text, engine_status_json(engine_status_new("stopped")));
}

}  // namespace
}  // namespace bw
