// The pasteboard operations against the simulated runtime and pasteboard. The
// desktop counts live objects and misuse (messages it does not know, nil where
// an object is needed, autoreleases without a pool), so each test also proves
// that every operation drained its pool and released what it made.
#include "platform/pasteboard.h"

#include <gtest/gtest.h>

#include <thread>

#include "support/simdesk_driver.h"

namespace bw {
namespace {

// Builds the error every refused pasteboard operation in these tests is compared against: kind
// Unavailable with the given message, so a test checks both the kind and the exact text.
PlatformError unavailable(const char* what) { return {PlatformError::Kind::Unavailable, what}; }

class Pasteboard : public ::testing::Test {
 protected:
  // Runs after every test: the desk must hold no live objects and have recorded no misuse, which
  // proves each operation drained its pool and released what it made; the desk's object dump is
  // printed when either check fails.
  void TearDown() override {
    EXPECT_EQ(desk.object_stat("live"), 0) << desk("objects");
    EXPECT_TRUE(desk.clean()) << desk("objects");
  }
  test::SimDesk& desk = test::SimDesk::get();
};

TEST_F(Pasteboard, TextRoundTrip) {
  const std::string text = "h\xC3\xA9llo \xE4\xB8\x96\xE7\x95\x8C\nline two";
  // Taken first so the check is relative: one successful write must raise the change count by
  // exactly one, whatever earlier writes left it at.
  const auto before = pasteboard_change_count();
  ASSERT_TRUE(pasteboard_write_text(text));
  EXPECT_EQ(pasteboard_change_count(), before + 1);
  EXPECT_EQ(desk.pasteboard_text(), text);
  EXPECT_EQ(pasteboard_read_text(), text);
  // Reading changes nothing.
  EXPECT_EQ(pasteboard_change_count(), before + 1);
  // Writing empty text succeeds and reads back as an empty string, not as nullopt, so no text and
  // empty text stay distinct.
  ASSERT_TRUE(pasteboard_write_text(""));
  EXPECT_EQ(pasteboard_read_text(), "");
}

TEST_F(Pasteboard, TextWrittenByAnotherProgram) {
  EXPECT_EQ(pasteboard_read_text(), std::nullopt);
  desk("pasteboard set-text copied elsewhere");
  // One outside write gives a count of 1, so this test expects the desk's pasteboard to start at
  // count 0 with no text.
  EXPECT_EQ(pasteboard_change_count(), 1);
  EXPECT_EQ(pasteboard_read_text(), "copied elsewhere");
  // Invalid UTF-8 comes back with replacement characters.
  desk("pasteboard set-text-hex 61ff62e282");
  // The literal is split so that "b" is not read as part of the preceding hex escape; each bad
  // sequence comes back as one replacement character.
  EXPECT_EQ(pasteboard_read_text(), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD");
  desk("pasteboard set-png-hex 89504e47");
  // Once only PNG data is on the pasteboard, reading text finds no text type and gives nullopt.
  EXPECT_EQ(pasteboard_read_text(), std::nullopt);
}

TEST_F(Pasteboard, TextThatCannotBeWrittenLeavesThePasteboardAlone) {
  desk("pasteboard set-text keep me");
  const auto before = pasteboard_change_count();
  // Both inputs are refused before the pasteboard is touched, so the change count and the old text
  // are unchanged.
  EXPECT_EQ(pasteboard_write_text(std::string("a\0b", 3)).error(), unavailable("text contains a NUL character"));
  EXPECT_EQ(pasteboard_write_text("a\xFF").error(), unavailable("text is not valid UTF-8"));
  EXPECT_EQ(pasteboard_change_count(), before);
  EXPECT_EQ(pasteboard_read_text(), "keep me");
}

TEST_F(Pasteboard, FailedWritesAndMissingPasteboard) {
  desk("pasteboard set-text old");
  desk("pasteboard fail-writes on");
  // The write clears the pasteboard before it is refused, so the old text is gone: set-text made
  // the count 1, the clear made it 2, and no types remain.
  EXPECT_EQ(pasteboard_write_text("new").error(), unavailable("NSPasteboard setString failed"));
  // Cleared before the refused write: now empty.
  EXPECT_EQ(pasteboard_read_text(), std::nullopt);
  EXPECT_EQ(desk("pasteboard"), "change=2 types= files=0");
  // Each write kind reports the call that failed for it, so its message names its own operation.
  EXPECT_EQ(pasteboard_write_png({1, 2, 3}).error(), unavailable("NSPasteboard setData failed"));
  EXPECT_EQ(pasteboard_write_file_urls({"/tmp/a"}).error(), unavailable("NSPasteboard writeObjects failed"));
  desk("pasteboard fail-writes off");

  // With no pasteboard at all, every write reports it, every read gives its empty value and the
  // change count reads 0.
  desk("pasteboard unavailable on");
  EXPECT_EQ(pasteboard_write_text("x").error(), unavailable("NSPasteboard unavailable"));
  EXPECT_EQ(pasteboard_write_png({1}).error(), unavailable("NSPasteboard unavailable"));
  EXPECT_EQ(pasteboard_write_file_urls({"/a"}).error(), unavailable("NSPasteboard unavailable"));
  EXPECT_EQ(pasteboard_change_count(), 0);
  EXPECT_EQ(pasteboard_read_text(), std::nullopt);
  EXPECT_TRUE(pasteboard_read_file_paths().empty());
  EXPECT_EQ(pasteboard_read_png(), std::nullopt);
}

TEST_F(Pasteboard, FilePaths) {
  EXPECT_TRUE(pasteboard_read_file_paths().empty());
  // The entries marked @nil and @noutf8 are skipped; the remaining paths come back in their
  // original order.
  desk("pasteboard set-files /Users/a/one.txt @nil /Users/a/three.png @noutf8 /five");
  EXPECT_EQ(pasteboard_read_file_paths(), (std::vector<std::string>{"/Users/a/one.txt", "/Users/a/three.png", "/five"}));
  desk("pasteboard set-files-hex 2f61ff");  // "/a" and a byte that is not UTF-8
  EXPECT_EQ(pasteboard_read_file_paths(), std::vector<std::string>{"/a\xEF\xBF\xBD"});
}

TEST_F(Pasteboard, FileUrlsRoundTrip) {
  const std::vector<std::string> paths = {"/home/u/Downloads/Brindlewave/b.png", "/home/u/Downloads/Brindlewave/a.txt"};
  const auto before = pasteboard_change_count();
  ASSERT_TRUE(pasteboard_write_file_urls(paths));
  EXPECT_EQ(pasteboard_change_count(), before + 1);
  EXPECT_EQ(desk.pasteboard_files(), paths);
  EXPECT_EQ(pasteboard_read_file_paths(), paths);
  // A path that has no string form is left out.
  ASSERT_TRUE(pasteboard_write_file_urls({"/x", std::string("/y\0z", 4), "/w"}));
  // The path holding a NUL is dropped; the paths on either side keep their order.
  EXPECT_EQ(pasteboard_read_file_paths(), (std::vector<std::string>{"/x", "/w"}));
}

TEST_F(Pasteboard, PngRoundTrip) {
  EXPECT_EQ(pasteboard_read_png(), std::nullopt);
  desk("pasteboard set-png-hex");  // present but empty
  // Data that is present but zero bytes long reads as no PNG.
  EXPECT_EQ(pasteboard_read_png(), std::nullopt);
  // Holds a zero byte, 0xFF and a CR LF pair, and grows to 5008 bytes (i * 7 wraps modulo 256), so
  // it must travel as raw bytes at full length.
  std::vector<std::uint8_t> png = {0x89, 'P', 'N', 'G', 0, 0xFF, 0x0D, 0x0A};
  for (int i = 0; i < 5000; ++i) png.push_back(static_cast<std::uint8_t>(i * 7));
  ASSERT_TRUE(pasteboard_write_png(png));
  EXPECT_EQ(desk.pasteboard_png(), png);
  EXPECT_EQ(pasteboard_read_png(), png);
  desk("pasteboard set-png-hex 0001");
  EXPECT_EQ(pasteboard_read_png(), (std::vector<std::uint8_t>{0, 1}));
}

// Four threads each write 50 times, so the final change count must be 4 × 50 = 200; TearDown then
// checks that no thread leaked an object.
TEST_F(Pasteboard, ManyThreadsEachWithTheirOwnPool) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 50; ++i) {
        (void)pasteboard_write_text("thread " + std::to_string(t));
        (void)pasteboard_read_text();
        (void)pasteboard_read_file_paths();
        (void)pasteboard_change_count();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(pasteboard_change_count(), 200);
  // Which thread wrote last is not fixed, so only the common prefix is checked.
  EXPECT_TRUE(pasteboard_read_text()->starts_with("thread "));
}

}  // namespace
}  // namespace bw
