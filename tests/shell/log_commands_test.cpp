/*
 * Checks how engine log text becomes the JSON reply of the read_logs command, and how the log
 * commands behave through the shell. read_logs_json is fed log text directly, and each reply is
 * parsed back so the tests can inspect entries, timestamps, limits and escaping. The fixture tests
 * then go through shell->reply for read_logs, export_logs and app_version. export_log_copy is also
 * called directly with a fixed second, so the export file name is known in advance.
 */
#include <gtest/gtest.h>

#include "shell/log_commands.h"
#include "shell_fixture.h"

namespace bw::test {
namespace {

// Parses the reply so a test can look at values. Text that does not parse fails the test and
// yields an empty JsonValue.
JsonValue logs_of(std::string_view log, std::optional<std::uint64_t> limit = std::nullopt) {
  const std::string text = read_logs_json("/l/engine.log", log, limit);
  auto parsed = json_parse(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  return parsed.value_or(JsonValue());
}

const JsonValue::Array& entries(const JsonValue& reply) { return *json_get(reply, "entries")->if_array(); }

TEST(ReadLogs, SplitsTimestampsAndClassifiesTheText) {
  struct Case {
    std::string line;
    double ts;
    std::string text;
  };
  // A line gets a timestamp only when it starts with "[", an optional "+", decimal digits that fit
  // in 64 bits, and "]". The text is then whatever follows after the spaces. Any other line keeps
  // ts 0 and the whole line as text. For example, 2^64-1 parses, but 2^64 (ending in 616)
  // overflows and stays as text.
  const Case cases[] = {
      {"[42] relay connected", 42, "relay connected"},
      {"[+7]   engine start requested", 7, "engine start requested"},
      {"[18446744073709551615] x", 18446744073709551615.0, "x"},
      {"[18446744073709551616] x", 0, "[18446744073709551616] x"},
      {"[abc] x", 0, "[abc] x"},
      {"[-1] x", 0, "[-1] x"},
      {"[+] x", 0, "[+] x"},
      {"[] x", 0, "[] x"},
      {"[12 x", 0, "[12 x"},
      {" [12] x", 0, " [12] x"},
      {"plain line  ", 0, "plain line  "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const JsonValue reply = logs_of(c.line + "\n");
    ASSERT_EQ(entries(reply).size(), 1u);
    const JsonValue& e = entries(reply)[0];
    EXPECT_EQ(*json_get(e, "ts"), JsonValue(c.ts));
    EXPECT_EQ(json_read_string_or(e, "text", "?"), c.text);
    // Category and level are compared with what log_category and log_level give for the same text,
    // so only the split is tested here. The last check pins one known category.
    EXPECT_EQ(json_read_string_or(e, "category", "?"), log_category(c.text));
    EXPECT_EQ(json_read_string_or(e, "level", "?"), log_level(c.text));
  }
  EXPECT_EQ(json_read_string_or(entries(logs_of("[42] relay up\n"))[0], "category", ""), "relay");
}

TEST(ReadLogs, LimitsCountNonBlankLinesAndKeepTheLast) {
  std::string log;
  // Each numbered line is followed by a line of only whitespace, giving 2500 real lines and 2500
  // blank ones. Blank lines must not count, so with the final unterminated line the total is 2501.
  for (int i = 1; i <= 2500; ++i) log += "[" + std::to_string(i) + "] line " + std::to_string(i) + "\n \t\r\n";
  log += "[9999] last without newline\r";
  struct Case {
    std::optional<std::uint64_t> limit;
    std::size_t kept;
  };
  // With no limit, 500 entries are kept. A limit of 0 still keeps 1, 3 keeps 3, and 5000 is capped
  // at 2000. In each case the last entries are kept, ending with the line that has no newline,
  // whose trailing "\r" is stripped.
  for (const Case& c : {Case{std::nullopt, 500}, Case{0, 1}, Case{3, 3}, Case{5000, 2000}}) {
    const JsonValue reply = logs_of(log, c.limit);
    EXPECT_EQ(*json_get(reply, "total"), JsonValue(2501));
    ASSERT_EQ(entries(reply).size(), c.kept);
    EXPECT_EQ(json_read_string_or(entries(reply).back(), "text", ""), "last without newline");
    if (c.kept > 1) {
      EXPECT_EQ(json_read_string_or(entries(reply)[c.kept - 2], "text", ""), "line 2500");
    }
  }
}

TEST(ReadLogs, EscapesEverythingSoTheReplyStaysJson) {
  // The quotes, backslash, tab and control bytes 0x01 and 0x1f must come out as JSON escapes,
  // while the non-ASCII letter passes through unchanged.
  const std::string line = std::string("[1] say \"hi\" \\ tab\there \x01\x1f ü\n");
  const std::string text = read_logs_json("/p\"ath/engine.log", line, std::nullopt);
  EXPECT_EQ(text, R"({"path":"/p\"ath/engine.log","total":1,"entries":[{"ts":1,"category":"system","level":"info","text":"say \"hi\" \\ tab\there \u0001\u001f ü"}]})");
  EXPECT_EQ(read_logs_json("/x", "", std::nullopt), R"({"path":"/x","total":0,"entries":[]})");
  // CR and LF become escapes, but 0x7f passes through as a raw byte.
  EXPECT_EQ(escape_json_text("a\r\nb\x7f"), "a\\r\\nb\x7f");
}

class LogCommandsTest : public ShellFixture {
 protected:
  // The shell gets an AppState built from default Settings and the fixture's options, without the
  // setup() step that writes a settings file.
  void SetUp() override { shell->manage(std::make_shared<AppState>(Settings{}, options)); }
};

TEST_F(LogCommandsTest, ReadLogsBeforeAnyLogAndWithInvalidUtf8) {
  auto reply = json_parse(shell->reply("read_logs").text);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(json_read_string_or(*reply, "path", ""), engine_log_path().string());
  EXPECT_EQ(*json_get(*reply, "total"), JsonValue(0));
  ASSERT_TRUE(create_dir_all(engine_log_path().parent_path()));
  // The second line holds the byte 0xff, which is invalid UTF-8. The read with a null limit then
  // reports a total of 0.
  ASSERT_TRUE(write_text_file(engine_log_path(), "[1] fine\n[2] bad \xff\n"));
  EXPECT_EQ(*json_get(*json_parse(shell->reply("read_logs", args_of({{"limit", JsonValue()}})).text), "total"),
            JsonValue(0));
}

TEST_F(LogCommandsTest, ExportCopiesBesideTheLogAndReplacesTheSameSecond) {
  // Before any log line exists, export answers an error instead of a path.
  EXPECT_EQ(shell->reply("export_logs"), CommandReply::error("引擎日志尚不存在（引擎还没有写过日志）"));
  elog_append("first line");
  // A fixed second gives a predictable name, engine-export-<seconds>.log, in the log's own folder.
  auto first = export_log_copy(engine_log_path(), 1700000000);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first, (engine_log_path().parent_path() / "engine-export-1700000000.log").string());
  elog_append("second line");
  // Exporting again in the same second overwrites the earlier copy, which afterwards matches the
  // log with both lines.
  auto second = export_log_copy(engine_log_path(), 1700000000);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(read_text_file(*second).value(), read_text_file(engine_log_path()).value());

  auto reply = shell->reply("export_logs");
  ASSERT_EQ(reply.kind, CommandReply::Kind::Text);
  EXPECT_EQ(std::filesystem::path(reply.text).parent_path(), engine_log_path().parent_path());
  EXPECT_TRUE(std::filesystem::path(reply.text).filename().string().starts_with("engine-export-"));

  // A copy that cannot be written: its target is a folder.
  std::filesystem::create_directories(engine_log_path().parent_path() / "engine-export-5.log" / "x");
  auto failed = export_log_copy(engine_log_path(), 5);
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().starts_with("导出失败：")) << failed.error();
}

TEST_F(LogCommandsTest, AppVersionIsPlainText) {
  // The version is answered as plain text, not as a JSON object.
  EXPECT_EQ(shell->reply("app_version"), CommandReply::of_text("0.2.14"));
}

}  // namespace
}  // namespace bw::test
