// The list of peer nonce prefixes taken in relayed sessions: per pair, bounded,
// owner-only, set aside when damaged, and not losing entries to concurrent
// sessions.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <thread>
#include <vector>

#include "engine/relay/relay_seen_prefixes.h"
#include "foundation/file_io.h"
#include "support/temp_dir.h"

namespace bw {
namespace {

// Every byte of the pair key is `seed`, so key_of(1) and key_of(2) are two distinct pairs. The
// first test checks that key_of(1)'s bytes never appear in the file as the hex 0101010101010101.
Digest key_of(std::uint8_t seed) {
  Digest k{};
  k.fill(seed);
  return k;
}

class RelaySeenPrefixesTest : public ::testing::Test {
 protected:
  // Members are built in declaration order, so home_ exists before this initializer uses
  // home_.path(). The engine log that log() reads lies under home/log, apart from the store's
  // folder dir().
  RelaySeenPrefixesTest() : env_("BRINDLEWAVE_CONFIG_DIR", (home_.path() / "log").string()) {}

  std::filesystem::path dir() const { return home_.path() / "config"; }
  // A missing log reads as empty, so the find() checks fail instead of throwing.
  std::string log() const { return read_text_file(home_.path() / "log" / "logs" / "engine.log").value_or(""); }
  // The names in the configuration folder that start with `start`.
  std::vector<std::string> files_starting(std::string_view start) const {
    std::vector<std::string> out;
    // This lists only the top level of dir(). Callers use it to count set-aside copies, which sit
    // beside the file.
    for (const auto& entry : std::filesystem::directory_iterator(dir())) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with(start)) out.push_back(name);
    }
    return out;
  }

  test::TempDir home_;
  test::ScopedEnv env_;
};

// Each step checks seen() before remember(), then the flag remember() returns, then seen() after.
// Since prefixes are kept per pair, {1,2,3,4} is still new for pair 2 after pair 1 took it.
TEST_F(RelaySeenPrefixesTest, APrefixIsRefusedAgainOnlyForThePairThatTookIt) {
  const RelaySeenPrefixes seen(dir());
  struct Step {
    const char* what;
    std::uint8_t key;
    RelayNoncePrefix prefix;
    bool added;
  };
  const Step steps[] = {
      {"fresh prefix", 1, {1, 2, 3, 4}, true},
      {"the same prefix for the same pair", 1, {1, 2, 3, 4}, false},
      {"the same prefix for another pair", 2, {1, 2, 3, 4}, true},
      {"another prefix for the first pair", 1, {1, 2, 3, 5}, true},
      {"the other pair's prefix again", 2, {1, 2, 3, 4}, false},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    const Result<bool> before = seen.seen(key_of(step.key), step.prefix);
    ASSERT_TRUE(before.has_value()) << before.error().text;
    EXPECT_EQ(*before, !step.added);
    const Result<bool> added = seen.remember(key_of(step.key), step.prefix);
    ASSERT_TRUE(added.has_value()) << added.error().text;
    EXPECT_EQ(*added, step.added);
    EXPECT_EQ(seen.seen(key_of(step.key), step.prefix), true);
  }
  // A new folder and the file are its owner's only, and the file names no
  // key: only a hash of it.
  struct stat st{};
  ASSERT_EQ(::stat(seen.path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  const std::string text = read_text_file(seen.path()).value_or("");
  EXPECT_EQ(text.find("0101010101010101"), std::string::npos) << text;
  // Pair 1 ends with 01020304 and then 01020305. Finding them joined as one hex run shows a pair's
  // prefixes are written in the order they were taken.
  EXPECT_NE(text.find("0102030401020305"), std::string::npos) << text;
}

TEST_F(RelaySeenPrefixesTest, OnlyTheLatestPrefixesOfThePairsUsedLastAreKept) {
  // The checks below show these bounds keep 3 prefixes per pair and 2 pairs. Of the prefixes 0 to
  // 4 taken for pair 1, only 2, 3 and 4 survive.
  const RelaySeenPrefixes seen(dir(), RelaySeenBounds{3, 2});
  for (std::uint8_t i = 0; i < 5; ++i) ASSERT_EQ(seen.remember(key_of(1), {0, 0, 0, i}), true);
  for (std::uint8_t i = 0; i < 5; ++i) EXPECT_EQ(seen.seen(key_of(1), {0, 0, 0, i}), i >= 2) << int(i);
  // Pair 1 is used again after pair 2, so pair 3 pushes pair 2 out.
  ASSERT_EQ(seen.remember(key_of(2), {2, 0, 0, 0}), true);
  ASSERT_EQ(seen.remember(key_of(1), {0, 0, 0, 9}), true);
  // At this point pair 2 is the pair used longest ago, because pair 1 was used after it. Pair 3
  // therefore pushes out pair 2, not pair 1.
  ASSERT_EQ(seen.remember(key_of(3), {3, 0, 0, 0}), true);
  EXPECT_EQ(seen.seen(key_of(2), {2, 0, 0, 0}), false);
  EXPECT_EQ(seen.seen(key_of(1), {0, 0, 0, 9}), true);
  EXPECT_EQ(seen.seen(key_of(3), {3, 0, 0, 0}), true);
  EXPECT_LT(std::filesystem::file_size(seen.path()), 400u);

  // With the product's bounds a full file stays well below the size at which
  // the reader takes it for damaged (and would forget everything).
  const RelaySeenBounds product;
  // This builds one pair and one prefix more than the bounds allow. Reading drops full[0], so the
  // front of the list holds the oldest pair. Each kept pair is cut to per_pair prefixes.
  std::vector<RelaySeenPair> full(product.pairs + 1);
  for (std::size_t p = 0; p < full.size(); ++p) {
    full[p].pair.fill(static_cast<std::uint8_t>(p));
    full[p].prefixes.resize(product.per_pair + 1);
  }
  const std::string text = relay_seen_to_text(full);
  const auto read = relay_seen_from_text(text, product);
  ASSERT_TRUE(read.has_value());
  ASSERT_EQ(read->size(), product.pairs);
  EXPECT_EQ(read->front().pair, full[1].pair);
  EXPECT_EQ(read->back().prefixes.size(), product.per_pair);
  // The file written at full bounds must stay under half the reader's limit, leaving room before a
  // full list would be taken for damaged.
  EXPECT_LT(relay_seen_to_text(*read).size(), RELAY_SEEN_FILE_MAX_BYTES / 2);
}

TEST_F(RelaySeenPrefixesTest, ADamagedFileIsSetAsideAndTheListStartsAfresh) {
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"not JSON", "{\"pairs\": ["},
      {"not an object", "[1, 2]"},
      {"not UTF-8", "{\"pairs\": [], \"x\": \"\xff\"}"},
      {"too large", "{\"pairs\": [], \"x\": \"" + std::string(RELAY_SEEN_FILE_MAX_BYTES, 'a') + "\"}"},
  };
  for (const auto& [what, content] : cases) {
    SCOPED_TRACE(what);
    // Each case starts from an empty folder, so exactly one damaged copy can exist when it is
    // counted.
    std::filesystem::remove_all(dir());
    const RelaySeenPrefixes seen(dir());
    ASSERT_EQ(seen.remember(key_of(1), {1, 1, 1, 1}), true);
    ASSERT_TRUE(write_text_file(seen.path(), content));
    // This read finds the file unusable. It renames the file, with its content unchanged, to a
    // relayseen.json.damaged- name, logs that, and answers as if the list were empty.
    EXPECT_EQ(seen.seen(key_of(1), {1, 1, 1, 1}), false);
    const std::vector<std::string> aside = files_starting("relayseen.json.damaged-");
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(read_text_file(dir() / aside.front()), content);
    EXPECT_NE(log().find("relayseen.json could not be parsed ("), std::string::npos);
    EXPECT_NE(log().find("set aside as " + aside.front()), std::string::npos);
    // The store goes on with a new file.
    EXPECT_EQ(seen.remember(key_of(1), {2, 2, 2, 2}), true);
    EXPECT_EQ(seen.seen(key_of(1), {2, 2, 2, 2}), true);
  }
}

TEST_F(RelaySeenPrefixesTest, UnusableEntriesAreSkippedAndTheOthersKept) {
  const RelaySeenPrefixes seen(dir());
  ASSERT_EQ(seen.remember(key_of(1), {1, 1, 1, 1}), true);
  const std::string good = read_text_file(seen.path()).value_or("");
  // This takes the 64 characters that follow the 9-character `"pair": "`, which is the hashed name
  // of key_of(1). The crafted entries then name that same pair.
  const std::string pair1 = good.substr(good.find("\"pair\": \"") + 9, 64);
  // The number 7, the pair "abc" and the 7-digit prefix list are each skipped on their own. The
  // last entry still counts, so 02020202 is known. The skipped entry takes 01010101 with it, and
  // nothing is set aside.
  const std::string text = R"({"pairs": [7, {"pair": "abc", "prefixes": ""}, {"pair": ")" + pair1 +
                           R"(", "prefixes": "0101010"}, {"pair": ")" + pair1 + R"(", "prefixes": "02020202"}]})";
  ASSERT_TRUE(write_text_file(seen.path(), text));
  EXPECT_EQ(seen.seen(key_of(1), {2, 2, 2, 2}), true);
  EXPECT_EQ(seen.seen(key_of(1), {1, 1, 1, 1}), false);
  EXPECT_TRUE(files_starting("relayseen.json.damaged-").empty());
}

TEST_F(RelaySeenPrefixesTest, AFileThatCannotBeReadFailsEveryCallAndIsLeftAsItIs) {
  const RelaySeenPrefixes seen(dir());
  // A folder at the file's path makes reading fail rather than parse badly. Every call then
  // returns an error and the path is left untouched.
  std::filesystem::create_directories(seen.path() / "inside");
  EXPECT_FALSE(seen.seen(key_of(1), {1, 1, 1, 1}).has_value());
  EXPECT_FALSE(seen.remember(key_of(1), {1, 1, 1, 1}).has_value());
  EXPECT_TRUE(std::filesystem::is_directory(seen.path() / "inside"));
  EXPECT_NE(log().find("relayseen.json cannot be read ("), std::string::npos);
}

TEST_F(RelaySeenPrefixesTest, ConcurrentSessionsKeepEachOthersPrefixes) {
  const RelaySeenPrefixes seen(dir());
  constexpr int kThreads = 6;
  constexpr int kEach = 12;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop variable changes while the threads run.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        EXPECT_EQ(seen.remember(key_of(1), {static_cast<std::uint8_t>(t), static_cast<std::uint8_t>(i), 0, 0}), true);
      }
    });
  }
  for (auto& t : threads) t.join();
  // All 6 × 12 = 72 distinct prefixes of the one pair must be there. None may be lost to the
  // threads' concurrent remember() calls.
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kEach; ++i) {
      EXPECT_EQ(seen.seen(key_of(1), {static_cast<std::uint8_t>(t), static_cast<std::uint8_t>(i), 0, 0}), true)
          << t << "/" << i;
    }
  }
}

}  // namespace
}  // namespace bw
