/*
 * Checks the engine log writer and the path helpers. elog_append_at prefixes each line with a
 * bracketed timestamp, escapes control characters, creates missing folders and rotates the file
 * into numbered generations once it reaches ENGINE_LOG_ROTATE_BYTES. elog_append takes its file
 * from the configuration directory. log_category and log_level classify text by keywords.
 * config_dir and receive_dir are derived from environment variables, with fallbacks when those are
 * empty or unset.
 */
#include "foundation/engine_log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "foundation/file_io.h"
#include "foundation/paths.h"
#include "support/temp_dir.h"

namespace bw {
namespace {

// An unreadable or absent file yields "<missing>", so a missing log shows up in the comparison
// instead of ending the test early.
std::string log_file_text(const std::filesystem::path& p) { return read_text_file(p).value_or("<missing>"); }

void fill(const std::filesystem::path& p, std::uint64_t size) {
  std::ofstream(p) << std::string(size, 'x');
}

TEST(EngineLog, AppendsLinesWithTimestampAndCreatesFolders) {
  test::TempDir dir;
  const auto log = dir / "logs/engine.log";
  elog_append_at(log, 1700000000, "engine started");
  // A negative timestamp is written as 0.
  elog_append_at(log, -5, "clock before epoch");
  EXPECT_EQ(log_file_text(log), "[1700000000] engine started\n[0] clock before epoch\n");
}

TEST(EngineLog, EscapesControlCharactersSoOutsideTextCannotForgeLines) {
  test::TempDir dir;
  const auto log = dir / "engine.log";
  // A raw newline or carriage return here would start a line that looks like a real "[9]" entry.
  // They must come out as \n and \r, ESC as \x1b and tab as \t, while a backslash and non-ASCII
  // text pass through unchanged.
  elog_append_at(log, 7, "peer name: evil\n[9] forged\r\x1b[2J\ttab and \\ kept, 中文 kept");
  EXPECT_EQ(log_file_text(log), "[7] peer name: evil\\n[9] forged\\r\\x1b[2J\\ttab and \\ kept, 中文 kept\n");
}

TEST(EngineLog, RotatesAtThresholdOnly) {
  test::TempDir dir;
  const auto log = dir / "engine.log";
  fill(log, ENGINE_LOG_ROTATE_BYTES - 1);
  elog_append_at(log, 1, "below");
  EXPECT_FALSE(std::filesystem::exists(dir / "engine.log.1"));
  // "[1] below\n" is 10 bytes, so the file grows past the threshold without rotating: the size is
  // checked before the append, not after it.
  EXPECT_EQ(std::filesystem::file_size(log), ENGINE_LOG_ROTATE_BYTES - 1 + 10);

  // Now at or above the threshold: the whole log becomes generation 1.
  elog_append_at(log, 2, "new");
  EXPECT_EQ(log_file_text(log), "[2] new\n");
  // Generation 1 holds the whole previous log, including the "below" line that pushed it over the
  // threshold.
  EXPECT_EQ(std::filesystem::file_size(dir / "engine.log.1"), ENGINE_LOG_ROTATE_BYTES - 1 + 10);
}

TEST(EngineLog, RotationShiftsGenerationsAndDropsTheOldest) {
  test::TempDir dir;
  const auto log = dir / "engine.log";
  fill(log, ENGINE_LOG_ROTATE_BYTES);
  std::ofstream(dir / "engine.log.1") << "g1";
  std::ofstream(dir / "engine.log.2") << "g2";
  std::ofstream(dir / "engine.log.3") << "g3";
  elog_append_at(log, 3, "fresh");
  EXPECT_EQ(log_file_text(log), "[3] fresh\n");
  EXPECT_EQ(std::filesystem::file_size(dir / "engine.log.1"), ENGINE_LOG_ROTATE_BYTES);
  EXPECT_EQ(log_file_text(dir / "engine.log.2"), "g1");
  // Each generation moves up one number, and the former text of engine.log.3 is overwritten by
  // what was generation 2.
  EXPECT_EQ(log_file_text(dir / "engine.log.3"), "g2");
}

TEST(EngineLog, ElogAppendWritesUnderConfigDirAndMakesItOwnerOnly) {
  test::TempDir dir;
  const auto cfg = dir / "cfg";
  // The cfg folder does not exist yet, so elog_append must create both cfg and cfg/logs.
  test::ScopedEnv env("BRINDLEWAVE_CONFIG_DIR", cfg.string());
  elog_append("hello");
  const std::string text = log_file_text(cfg / "logs/engine.log");
  EXPECT_TRUE(text.starts_with("[")) << text;
  EXPECT_TRUE(text.ends_with("] hello\n")) << text;
  struct stat st;
  ASSERT_EQ(::stat(cfg.c_str(), &st), 0);
  // Only the permission bits are compared: the configuration folder itself, not just logs, must be
  // owner-only.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(EngineLog, CategoryAndLevelByKeyword) {
  struct Case {
    const char* text;
    const char* category;
    const char* level;
  };
  const Case cases[] = {
      {"Connection refused", "session", "error"},
      {"relay ping failed", "relay", "error"},
      {"will reconnect in 3s", "session", "warn"},
      {"nothing to see", "system", "info"},
      {"Accessibility NOT GRANTED", "permission", "warn"},
      {"update check done", "update", "info"},
      {"pair request from x", "pairing", "info"},
      {"pairrequest", "system", "info"},  // "pair" counts only with its trailing space
      {"apply_grants: 2 new", "account", "info"},
      {"engine listening on 24801", "engine", "info"},
      {"worker panicked", "engine", "error"},
      {"ACCESS DENIED by preauth", "account", "error"},
      {"RELAY timeout", "relay", "warn"},
  };
  // Category and level are chosen independently. The upper-case inputs show that keyword matching
  // ignores ASCII case.
  for (const auto& c : cases) {
    EXPECT_EQ(log_category(c.text), c.category) << c.text;
    EXPECT_EQ(log_level(c.text), c.level) << c.text;
  }
}

TEST(Paths, ConfigDirAndReceiveDirFromEnvironment) {
  {
    test::ScopedEnv cfg("BRINDLEWAVE_CONFIG_DIR", "relative/dir");
    EXPECT_EQ(config_dir(), std::filesystem::path("relative/dir"));
    EXPECT_EQ(engine_log_path(), std::filesystem::path("relative/dir/logs/engine.log"));
  }
  // An empty BRINDLEWAVE_CONFIG_DIR counts as unset, so config_dir falls back to a path built from
  // HOME.
  test::ScopedEnv empty_cfg("BRINDLEWAVE_CONFIG_DIR", "");
  {
    test::ScopedEnv home("HOME", "/home/u");
    EXPECT_EQ(config_dir(), std::filesystem::path("/home/u/Library/Application Support/Brindlewave"));
    EXPECT_EQ(receive_dir(), std::filesystem::path("/home/u/Downloads/Brindlewave"));
  }
  test::ScopedEnv no_home("HOME", std::nullopt);
  // Without HOME the same tail is returned as a relative path.
  EXPECT_EQ(config_dir(), std::filesystem::path("Library/Application Support/Brindlewave"));
  {
    test::ScopedEnv profile("USERPROFILE", "C:/Users/u");
    EXPECT_EQ(receive_dir(), std::filesystem::path("C:/Users/u/Downloads/Brindlewave"));
  }
  test::ScopedEnv no_profile("USERPROFILE", std::nullopt);
  // With HOME unset, USERPROFILE supplies the base for receive_dir; with neither set, the result
  // is relative.
  EXPECT_EQ(receive_dir(), std::filesystem::path("Downloads/Brindlewave"));
}

}  // namespace
}  // namespace bw
