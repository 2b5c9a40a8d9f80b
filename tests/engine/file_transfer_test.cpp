// File and image transfer: the receive side's names, limits and batches, its
// writing and hashing workers, the senders against the receive side over a
// socket pair, and a key frame that overtakes a large transfer.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "engine/transfer/bulk_worker.h"
#include "engine/transfer/clipboard_echo.h"
#include "engine/transfer/clipboard_sync.h"
#include "engine/transfer/file_receive.h"
#include "engine/transfer/file_send.h"
#include "engine/transfer/transfer_worker.h"
#include "far_end.h"
#include "foundation/file_io.h"
#include "foundation/paths.h"
#include "foundation/text.h"
#include "support/simdesk_driver.h"
#include "support/temp_dir.h"
#include "transport/connection.h"
#include "transport/socket.h"

namespace bw {
namespace {

namespace fs = std::filesystem;
using test::FarEnd;
using test::has;

// Copies the text's bytes into the vector form that the chunk and blob calls take.
std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

// An unreadable or missing file yields "<missing>", so it never compares equal to the empty
// content that a received empty file has.
std::string contents(const fs::path& path) { return read_text_file(path).value_or("<missing>"); }

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  // The error code swallows a missing folder, so the listing comes back empty instead of throwing.
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) names.push_back(entry.path().filename().string());
  // Sorted so comparisons do not depend on the order in which the filesystem lists its entries.
  std::sort(names.begin(), names.end());
  return names;
}

// An ASSERT inside a void helper only returns from the helper; the failure is recorded, but the
// calling test keeps running.
void write_file(const fs::path& path, std::string_view text) { ASSERT_TRUE(write_text_file(path, text)); }

// One whole file through the receive side; what recv_file_end handed over.
std::optional<std::vector<std::string>> receive_one(FileReceiveState& state, std::uint32_t id, std::string_view name,
                                                    std::string_view data) {
  // The start announces exactly the data's size and the end carries the digest of the same bytes,
  // so the file fails only if naming or writing fails. The result is whatever recv_file_end hands
  // over, which is nullopt while a batch is still incomplete.
  recv_file_start(state, id, name, data.size());
  recv_file_chunk(state, id, bytes_of(data));
  return recv_file_end(state, id, sha256_digest(data));
}

class Receive : public ::testing::Test {
 protected:
  test::TempDir tmp;
  // The override holds for the fixture's lifetime and points the configuration, and with it log(),
  // into the temporary folder.
  test::ScopedEnv config{"BRINDLEWAVE_CONFIG_DIR", (tmp.path() / "config").string()};
  fs::path dir = tmp.path() / "Downloads" / "Brindlewave";
  // Returns an empty string when the log is unreadable, so a search in it simply finds nothing.
  std::string log() { return read_text_file(engine_log_path()).value_or(""); }
};

TEST(ReceivedNames, SanitisingAndNumbering) {
  // Only the last component survives, whether '/' or '\' separates it. Names that end up as ".",
  // ".." or empty are refused, and so is a name with a trailing separator. NUL and control bytes
  // become '_', as in "line\nbreak\x7f" -> "line_break_". Multi-byte UTF-8 passes unchanged.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cleaned = {
      {"../../x", "x"},       {"a\\b", "b"},          {"..", std::nullopt}, {".", std::nullopt},
      {"", std::nullopt},     {"dir/", std::nullopt}, {"dir\\..", std::nullopt},
      {std::string("..\0x", 4), ".._x"},               {"line\nbreak\x7f", "line_break_"},
      {"\xE6\x96\x87\xE4\xBB\xB6.txt", "\xE6\x96\x87\xE4\xBB\xB6.txt"},
  };
  for (const auto& [name, want] : cleaned) EXPECT_EQ(sanitize_received_name(name), want) << name;

  // The number goes before the last dot, as in "a.tar.gz" -> "a.tar (2).gz". A leading dot does
  // not start an extension, so ".env" -> ".env (2)", and ".." is numbered as a whole.
  const std::vector<std::pair<std::string, std::string>> numbered = {
      {"report.pdf", "report (2).pdf"}, {"Makefile", "Makefile (2)"}, {".env", ".env (2)"},
      {"a.tar.gz", "a.tar (2).gz"},     {"ends.", "ends (2)."},       {"..", ".. (2)"},
  };
  for (const auto& [name, want] : numbered) EXPECT_EQ(numbered_name(name, 2), want) << name;
  EXPECT_EQ(numbered_name("report.pdf", 999), "report (999).pdf");
}

TEST_F(Receive, SameNameAgainGetsTheNextFreeNumberAndNothingIsReplaced) {
  FileReceiveState state(dir);
  const std::vector<std::string> contents_in_order = {"first", "second", "third"};
  std::vector<std::string> handed;
  for (const auto& data : contents_in_order) {
    // No batch announced: each file is handed over alone once it succeeds.
    auto done = receive_one(state, 1, "../report.pdf", data);
    ASSERT_TRUE(done.has_value());
    ASSERT_EQ(done->size(), 1u);
    handed.push_back((*done)[0]);
  }
  EXPECT_EQ(handed, (std::vector<std::string>{(dir / "report.pdf").string(), (dir / "report (2).pdf").string(),
                                               (dir / "report (3).pdf").string()}));
  EXPECT_EQ(contents(dir / "report.pdf"), "first");
  EXPECT_EQ(contents(dir / "report (3).pdf"), "third");
  // Exactly three entries: no part file is left over, and no earlier file was replaced.
  EXPECT_EQ(names_in(dir), (std::vector<std::string>{"report (2).pdf", "report (3).pdf", "report.pdf"}));
}

TEST(ReceivedNames, FittedToTheFolder) {
  const std::string wide = "\xE6\x96\x87";  // one character of three bytes
  std::string stem = "ab";
  // 2 ASCII bytes plus 82 three-byte characters make 248 bytes.
  for (int i = 0; i < 82; ++i) stem += wide;  // 248 bytes
  struct Case {
    std::string name;
    int i;
    std::string want;
  };
  // The limit minus " (2).pdf" leaves 247 bytes for the stem. 247 - 2 = 245 is not a multiple of
  // 3, so the cut backs off to 2 + 81*3 = 245 bytes. With " (999).pdf" the room is exactly 245, so
  // both cases share this cut.
  const std::string cut_stem = stem.substr(0, 245);  // the cut backs off a half character
  // The expected lengths are worked against a 255-byte limit. The last case has an extension of
  // 301 bytes, which cannot fit, so the name is treated as having none: 251 bytes, then " (2)".
  const Case cases[] = {
      {stem + ".pdf", 1, stem + ".pdf"},                          // 252 bytes: fits as it is
      {stem + ".pdf", 2, cut_stem + " (2).pdf"},                  // 256 once numbered
      {stem + ".pdf", 999, cut_stem + " (999).pdf"},              // 255 exactly
      {std::string(300, 'x') + ".txt", 1, std::string(251, 'x') + ".txt"},
      {std::string(300, 'm'), 3, std::string(251, 'm') + " (3)"},  // no extension
      {"a." + std::string(300, 'e'), 2, "a." + std::string(249, 'e') + " (2)"},  // the extension leaves no room
  };
  for (const Case& c : cases) {
    // Every result is checked for size and valid UTF-8 as well as for the exact text, so a cut
    // inside a character fails even where the expected string is wrong.
    const std::string got = fitted_name(c.name, c.i, RECEIVE_NAME_MAX);
    EXPECT_EQ(got, c.want) << c.name.size() << " bytes, attempt " << c.i;
    EXPECT_LE(got.size(), RECEIVE_NAME_MAX);
    EXPECT_TRUE(is_valid_utf8(got));
  }
}

TEST_F(Receive, ANameTooLongOnceNumberedIsShortenedNotLost) {
  std::string name = "ab";
  for (int i = 0; i < 82; ++i) name += "\xE6\x96\x87";
  // The first copy keeps its name. The second and third must shorten the stem to fit their number,
  // yet still end in ".pdf".
  name += ".pdf";  // 252 bytes: the folder takes it, but not "<stem> (2).pdf"
  FileReceiveState state(dir);
  std::vector<std::string> stored;
  for (const std::string data : {"one", "two", "three"}) {
    auto done = receive_one(state, 1, name, data);
    ASSERT_TRUE(done.has_value()) << data << "\n" << log();
    ASSERT_EQ(done->size(), 1u);
    EXPECT_EQ(contents((*done)[0]), data);
    // Only the final component is kept, for checks of length, ending and encoding.
    stored.push_back(fs::path((*done)[0]).filename().string());
  }
  EXPECT_EQ(stored[0], name);
  for (const std::string& n : stored) {
    EXPECT_LE(n.size(), RECEIVE_NAME_MAX) << n;
    EXPECT_TRUE(n.ends_with(".pdf")) << n;
    EXPECT_TRUE(is_valid_utf8(n)) << n;
  }
  EXPECT_TRUE(stored[1].ends_with(" (2).pdf"));
  EXPECT_TRUE(stored[2].ends_with(" (3).pdf"));
  // Nothing left behind: the three files and no part file.
  EXPECT_EQ(names_in(dir).size(), 3u);
}

TEST_F(Receive, WhenEveryNumberedNameIsTakenTheFileIsDroppedNotWrittenOver) {
  ASSERT_TRUE(create_dir_all(dir));
  write_file(dir / "notes", "keep me");
  // Fills the plain name and every numbered name from (2) to (999), which leaves no free candidate
  // for "notes".
  for (int i = 2; i <= 999; ++i) write_file(dir / numbered_name("notes", i), "keep");
  FileReceiveState state(dir);
  // The control byte becomes '_', giving a different name that is still free, so this file is
  // stored.
  EXPECT_EQ(receive_one(state, 3, "notes\x1b[31m", "new"),
            std::vector<std::string>{(dir / "notes_[31m").string()})
      << "a cleaned name is a new name";
  EXPECT_EQ(contents(dir / "notes_[31m"), "new");
  // With no free name, the file is dropped: the result is nullopt, the existing files keep their
  // content, and the part file of id 4 is removed.
  EXPECT_EQ(receive_one(state, 4, "notes", "intruder"), std::nullopt);
  EXPECT_EQ(contents(dir / "notes"), "keep me");
  EXPECT_EQ(contents(dir / "notes (999)"), "keep");
  EXPECT_FALSE(fs::exists(part_path_of(state, 4)));
  EXPECT_NE(log().find("received file dropped: no free name left for notes"), std::string::npos) << log();
}

TEST_F(Receive, BatchesCountEveryEndOfAKnownFile) {
  FileReceiveState state(dir);
  // A digest mismatch: the part file goes, the batch of one completes empty.
  recv_file_batch(state, 1);
  recv_file_start(state, 1, "bad.bin", 3);
  recv_file_chunk(state, 1, bytes_of("abc"));
  EXPECT_TRUE(fs::exists(part_path_of(state, 1)));
  EXPECT_EQ(recv_file_end(state, 1, sha256_digest(std::string_view("abd"))), std::nullopt);
  EXPECT_TRUE(names_in(dir).empty());

  // A file announced larger than the limit is discarded but counts; an end
  // without a start does not count.
  recv_file_batch(state, 2);
  // The announced size is one byte over TRANSFER_FILE_MAX. The file is discarded, but its start
  // makes it known, so its end counts toward the batch of two.
  recv_file_start(state, 1, "huge.bin", TRANSFER_FILE_MAX + 1);
  recv_file_chunk(state, 1, bytes_of("data"));
  // Id 9 never started, so this end leaves the batch count unchanged.
  EXPECT_EQ(recv_file_end(state, 9, sha256_digest(std::string_view("x"))), std::nullopt);
  EXPECT_EQ(recv_file_end(state, 1, sha256_digest(std::string_view("data"))), std::nullopt);
  // Second counted end: the batch completes, holding only the file that landed.
  auto done = receive_one(state, 2, "ok.txt", "fine");
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ(*done, std::vector<std::string>{(dir / "ok.txt").string()});
  EXPECT_EQ(names_in(dir), std::vector<std::string>{"ok.txt"});

  // A start with a refused name leaves no entry, so its batch never
  // completes: the file that did arrive stays but is not handed over.
  recv_file_batch(state, 2);
  // ".." is refused at the start, so id 1 gets no entry and its end counts for nothing. The batch
  // of two can reach at most one.
  recv_file_start(state, 1, "..", 1);
  recv_file_chunk(state, 1, bytes_of("z"));
  EXPECT_EQ(recv_file_end(state, 1, sha256_digest(std::string_view("z"))), std::nullopt);
  // The file itself lands on disk; only the hand-over is withheld.
  EXPECT_EQ(receive_one(state, 2, "arrived.txt", "here"), std::nullopt);
  EXPECT_EQ(contents(dir / "arrived.txt"), "here");
}

TEST_F(Receive, TwoSessionsReceivingTheSameIdDoNotMixTheirData) {
  // Two states on the same folder stand for two sessions; each gives id 1 its own part file, so
  // the interleaved chunks below stay apart.
  FileReceiveState controlled(dir);
  FileReceiveState controlling(dir);
  recv_file_start(controlled, 1, "a.txt", 6);
  recv_file_start(controlling, 1, "b.txt", 6);
  recv_file_chunk(controlled, 1, bytes_of("aaa"));
  recv_file_chunk(controlling, 1, bytes_of("bbb"));
  recv_file_chunk(controlled, 1, bytes_of("AAA"));
  recv_file_chunk(controlling, 1, bytes_of("BBB"));
  EXPECT_NE(part_path_of(controlled, 1), part_path_of(controlling, 1));
  // "aaa" + "AAA" and "bbb" + "BBB" must each reach only their own state's part file for these
  // digests to match.
  EXPECT_TRUE(recv_file_end(controlled, 1, sha256_digest(std::string_view("aaaAAA"))).has_value());
  EXPECT_TRUE(recv_file_end(controlling, 1, sha256_digest(std::string_view("bbbBBB"))).has_value());
  EXPECT_EQ(contents(dir / "a.txt"), "aaaAAA");
  EXPECT_EQ(contents(dir / "b.txt"), "bbbBBB");
}

TEST_F(Receive, LeftoversOfEndedSessionsGoWhenTheIdStartsAgain) {
  fs::path left_behind;
  fs::path other_id;
  FileReceiveState live(dir);
  recv_file_start(live, 1, "live.txt", 10);
  recv_file_chunk(live, 1, bytes_of("live"));
  {
    // This state is destroyed mid-transfer, standing for a session that ended halfway with its
    // part files left on disk.
    FileReceiveState ended(dir);
    recv_file_start(ended, 1, "big.iso", 100);
    recv_file_chunk(ended, 1, bytes_of("partial"));
    recv_file_start(ended, 2, "other.iso", 100);
    left_behind = part_path_of(ended, 1);
    other_id = part_path_of(ended, 2);
  }
  // The session ended halfway: its part files stay, under no final name.
  EXPECT_TRUE(fs::exists(left_behind));
  EXPECT_FALSE(fs::exists(dir / "big.iso"));
  // A part file of a process that no longer runs counts as left over too.
  const fs::path dead_process = dir / ".recv-999999999-1-1.part";
  write_file(dead_process, "old");

  FileReceiveState next(dir);
  // Starting id 1 in a new state sweeps leftovers for id 1 only, and the live state's part file
  // for that id survives.
  recv_file_start(next, 1, "small.txt", 2);
  EXPECT_FALSE(fs::exists(left_behind));
  EXPECT_FALSE(fs::exists(dead_process));
  EXPECT_TRUE(fs::exists(other_id)) << "only leftovers of the id that starts again are removed";
  EXPECT_TRUE(fs::exists(part_path_of(live, 1))) << "a running session's part file is not a leftover";
  // The live session still completes: "live" + "123456" is the 10 bytes it announced.
  recv_file_chunk(live, 1, bytes_of("123456"));
  EXPECT_TRUE(recv_file_end(live, 1, sha256_digest(std::string_view("live123456"))).has_value());
  EXPECT_EQ(contents(dir / "live.txt"), "live123456");
}

// Bytes that differ from one position to the next, so a block written twice,
// skipped or out of order shows.
std::string patterned(std::size_t size, unsigned seed) {
  std::string data(size, '\0');
  // Mixes the seed so that nearby seeds give unrelated sequences; unsigned arithmetic wraps modulo
  // 2^32.
  std::uint32_t x = seed * 2654435761u + 1;
  for (char& c : data) {
    // One linear congruential step. The top byte is taken because the low bits of such a generator
    // repeat with short periods.
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 24);
  }
  return data;
}

// Feeds `data` as chunks of `chunk` bytes.
void feed(FileReceiveState& state, std::uint32_t id, std::string_view data, std::size_t chunk) {
  // substr clamps the last slice, so the final chunk may be shorter. Empty data sends no chunk at
  // all.
  for (std::size_t at = 0; at < data.size(); at += chunk) recv_file_chunk(state, id, bytes_of(data.substr(at, chunk)));
}

// Files larger than the receive blocks go through the writing and hashing
// workers: around the ring of blocks several times, in chunks that do not
// divide a block, with the chunks of two files interleaved.
TEST_F(Receive, LargeFilesPassTheWorkersIntactAndLandOnlyWhenVerified) {
  // Twice round the ring of blocks plus a remainder, so block reuse and a partial last block are
  // both exercised.
  const std::string big = patterned(RECEIVE_BLOCK * RECEIVE_BLOCKS * 2 + 12345, 1);
  const std::string mid = patterned(RECEIVE_BLOCK * 3 + 7, 2);
  const std::string bad = patterned(RECEIVE_BLOCK * 2, 3);
  // A chunk size that does not divide a block, so chunks straddle block boundaries.
  constexpr std::size_t chunk = 32'771;
  FileReceiveState state(dir);
  recv_file_batch(state, 3);
  recv_file_start(state, 1, "big.bin", big.size());
  recv_file_start(state, 2, "mid.bin", mid.size());
  for (std::size_t at = 0; at < big.size(); at += chunk) {
    recv_file_chunk(state, 1, bytes_of(std::string_view(big).substr(at, chunk)));
    // The chunks of the smaller file go in alongside the big one's until its data runs out, so the
    // two files interleave.
    if (at < mid.size()) recv_file_chunk(state, 2, bytes_of(std::string_view(mid).substr(at, chunk)));
  }
  EXPECT_FALSE(fs::exists(dir / "big.bin")) << "a final name before the end";
  // The batch of three is still open, so nothing is handed over, yet the verified file already
  // sits under its final name.
  EXPECT_EQ(recv_file_end(state, 1, sha256_digest(big)), std::nullopt) << "the batch is not complete yet";
  EXPECT_EQ(contents(dir / "big.bin"), big);
  EXPECT_EQ(recv_file_end(state, 2, sha256_digest(mid)), std::nullopt);

  // A large file whose digest does not match is removed.
  recv_file_start(state, 3, "bad.bin", bad.size());
  feed(state, 3, bad, chunk);
  // The digest of the data minus its first byte cannot match. This file is removed, but its end
  // completes the batch, which hands over the two verified files in the order they ended.
  const auto done = recv_file_end(state, 3, sha256_digest(bad.substr(1)));
  EXPECT_EQ(done, (std::vector<std::string>{(dir / "big.bin").string(), (dir / "mid.bin").string()}));
  EXPECT_EQ(contents(dir / "mid.bin"), mid);
  EXPECT_EQ(names_in(dir), (std::vector<std::string>{"big.bin", "mid.bin"}));
}

// A write that fails on the writer's thread fails the file: its part file
// goes while the rest still arrives (twelve blocks: the ring of eight has
// come round, so the session has waited for the failed write), nothing is
// written after it, and its end counts for its batch.
TEST_F(Receive, AWriteErrorOnTheWriterDropsTheFile) {
  const std::string data = patterned(RECEIVE_BLOCK * 12, 4);
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
  // With SIGXFSZ ignored, a write past the size limit fails with EFBIG instead of killing the test
  // process.
  const auto old_handler = ::signal(SIGXFSZ, SIG_IGN);  // writes past the limit then fail with EFBIG
  rlimit limited = before;
  // The limit applies to the whole process: two blocks fit, and the third write fails on the
  // writer's thread.
  limited.rlim_cur = RECEIVE_BLOCK * 2;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
  FileReceiveState state(dir);
  recv_file_batch(state, 1);
  recv_file_start(state, 1, "toolarge.bin", data.size());
  // All twelve blocks are fed. Past the eight-block ring, the session has had to wait for the
  // failed write, so the failure is known before the end arrives.
  feed(state, 1, data, TRANSFER_CHUNK);
  // Checked before the end frame, to show that the part file went while chunks were still
  // arriving.
  const bool part_left = !names_in(dir).empty();
  const auto done = recv_file_end(state, 1, sha256_digest(data));
  // Restored before the later checks, because the limit would also cap the log and the file
  // written at the end of this test.
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &before), 0);
  ::signal(SIGXFSZ, old_handler);
  EXPECT_FALSE(part_left) << "the part file outlived the failed write";
  EXPECT_EQ(done, std::nullopt);
  EXPECT_TRUE(names_in(dir).empty()) << "neither a final name nor a part file";
  // The failed file's end completed its batch of one, so this unbatched file is handed over alone.
  EXPECT_EQ(receive_one(state, 2, "after.txt", "fine"), std::vector<std::string>{(dir / "after.txt").string()})
      << "the batch of one was complete";
}

TEST(TransferWorker, RunsTasksInOrderThroughASmallQueue) {
  std::atomic<std::uint64_t> ran{0};
  std::atomic<bool> out_of_order{false};
  // Tasks check that they run in queue order: each expects `ran` to equal its own index before it
  // sets `ran` to index + 1.
  TransferWorker worker(4);
  std::vector<std::uint64_t> tickets;
  for (std::uint64_t i = 0; i < 1000; ++i) {
    tickets.push_back(worker.queue([&ran, &out_of_order, i] {
      if (ran.load() != i) out_of_order = true;
      ran.store(i + 1);
    }));
    // Every 97th task is waited on. Once its ticket is done, all tasks before it have run too, so
    // `ran` is at least i + 1.
    if (i % 97 == 0) {
      worker.wait(tickets.back());
      EXPECT_GE(ran.load(), i + 1);
      EXPECT_TRUE(worker.is_done(tickets.back()));
    }
  }
  worker.wait_all();
  EXPECT_EQ(ran.load(), 1000u);
  EXPECT_FALSE(out_of_order.load());
  // Tickets count from 1, so the thousandth task holds ticket 1000.
  EXPECT_EQ(tickets.back(), 1000u);
}

TEST(BlobReceive, LimitsDigestAndRestarts) {
  BlobReceive blob;
  const std::string png = "\x89PNG\r\n\x1a\n-image";
  recv_blob_start(blob, png.size());
  recv_blob_chunk(blob, bytes_of(png.substr(0, 5)));
  recv_blob_chunk(blob, bytes_of(png.substr(5)));
  EXPECT_EQ(recv_blob_end(blob, sha256_digest(png)), bytes_of(png));
  // The finished image is taken by the first end; a repeated end finds nothing.
  EXPECT_EQ(recv_blob_end(blob, sha256_digest(png)), std::nullopt) << "taken once";

  // A second ImageStart drops the first partial image.
  recv_blob_start(blob, 10);
  recv_blob_chunk(blob, bytes_of("first"));
  // The restart drops the five partial bytes, so only "second" must match its digest.
  recv_blob_start(blob, 6);
  recv_blob_chunk(blob, bytes_of("second"));
  EXPECT_EQ(recv_blob_end(blob, sha256_digest(std::string_view("second"))), bytes_of("second"));

  recv_blob_start(blob, 4);
  recv_blob_chunk(blob, bytes_of("data"));
  // The digest is of "date" while the bytes are "data", so the image is rejected.
  EXPECT_EQ(recv_blob_end(blob, sha256_digest(std::string_view("date"))), std::nullopt);

  // Oversized or empty announcements: chunks and end are ignored.
  for (std::uint64_t size : {TRANSFER_IMAGE_MAX + 1, std::uint64_t{0}}) {
    // A size of zero or over TRANSFER_IMAGE_MAX leaves nothing in progress, so the chunk and the
    // end that follow are ignored.
    recv_blob_start(blob, size);
    recv_blob_chunk(blob, bytes_of("x"));
    EXPECT_EQ(recv_blob_end(blob, sha256_digest(std::string_view("x"))), std::nullopt) << size;
  }
}

TEST(SendChecks, RegularFilesUpToTheLimitQualify) {
  test::TempDir tmp;
  const auto make_sized = [&](const std::string& name, off_t size) {
    const auto path = (tmp / name).string();
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    EXPECT_GE(fd, 0);
    // ftruncate sets the size without writing data, so a file as large as the limit costs no real
    // space.
    EXPECT_EQ(::ftruncate(fd, size), 0);
    ::close(fd);
    return path;
  };
  const auto at_limit = make_sized("limit.bin", static_cast<off_t>(TRANSFER_FILE_MAX));
  const auto over = make_sized("over.bin", static_cast<off_t>(TRANSFER_FILE_MAX + 1));
  auto ok = check_send_file(at_limit);
  ASSERT_TRUE(ok.has_value());
  // Only the base name travels; the size is the one the file reports.
  EXPECT_EQ(ok->name, "limit.bin");
  EXPECT_EQ(ok->size, TRANSFER_FILE_MAX);
  EXPECT_EQ(check_send_file(over), std::nullopt);
  EXPECT_EQ(check_send_file(tmp.path().string()), std::nullopt) << "a folder";
  EXPECT_EQ(check_send_file((tmp / "missing").string()), std::nullopt);
  const auto link = (tmp / "link").string();
  ASSERT_EQ(::symlink(at_limit.c_str(), link.c_str()), 0);
  EXPECT_TRUE(check_send_file(link).has_value()) << "links are followed";
}

TEST_F(Receive, FilesSentOverASocketPairLandByteForByteAndOnThePasteboard) {
  auto pair = socket_pair();
  ASSERT_TRUE(pair.has_value());
  // The writer owns one end of the pair; FarEnd reads the other on its own thread and collects the
  // frames.
  auto writer = std::make_shared<SharedWriter>(std::move(pair->first));
  FarEnd far(std::move(pair->second));

  test::TempDir src;
  std::string big(3 * TRANSFER_CHUNK + 17, '\0');
  // The byte values shift every 251 positions, so the pattern does not repeat with the byte
  // period, and a misplaced chunk changes the content.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 251);
  write_file(src / "b.png", big);
  write_file(src / "a.txt", "");  // empty files travel too
  ASSERT_TRUE(create_dir_all(src / "folder"));
  const std::vector<std::string> paths = {(src / "b.png").string(), (src / "folder").string(),
                                          (src / "a.txt").string()};

  const FrameSink sink = [&writer](const PeerMessage& m) { return writer->send(m); };
  // The folder is skipped, so two files qualify. Ids follow the order of the qualifying paths:
  // b.png gets 1 and a.txt gets 2.
  auto sent = send_files(sink, paths);
  ASSERT_TRUE(sent.has_value()) << sent.error().text;
  EXPECT_EQ(*sent, 2u);
  // Waits until a.txt's end is the last frame, which means every frame of both files has arrived.
  ASSERT_TRUE(far.wait([](const auto& f) { return !f.empty() && is<msg::FileEnd>(f.back()) &&
                                                  std::get<msg::FileEnd>(f.back()).id == 2; }));
  const auto frames = far.frames();
  EXPECT_EQ(frames.front(), PeerMessage(msg::FileBatch{2}));
  EXPECT_EQ(frames[1], PeerMessage(msg::FileStart{1, "b.png", big.size()}));
  // b.png needs three full chunks plus one of 17 bytes; the empty file adds no chunk, so there are
  // four in all.
  EXPECT_EQ(std::count_if(frames.begin(), frames.end(), [](const auto& m) { return is<msg::FileChunk>(m); }), 4);

  ClipboardInbox inbox(dir);
  // Replays the captured frames into the receiving side, which writes the files to `dir` and puts
  // them on the pasteboard in send order.
  for (const auto& frame : frames) inbox.receive(frame);
  EXPECT_EQ(contents(dir / "b.png"), big);
  EXPECT_EQ(contents(dir / "a.txt"), "");
  EXPECT_EQ(names_in(dir), (std::vector<std::string>{"a.txt", "b.png"}));
  auto& desk = test::SimDesk::get();
  EXPECT_EQ(desk.pasteboard_files(), (std::vector<std::string>{(dir / "b.png").string(), (dir / "a.txt").string()}));
  EXPECT_NE(log().find("files received: 2 file(s) saved to Downloads/Brindlewave"), std::string::npos);
  // What was applied is recognised as the echo, by names, from any folder.
  EXPECT_TRUE(is_echo_of_applied_files({"/elsewhere/a.txt", "/x/b.png"}));

  // Nothing qualifies: nothing is sent at all.
  auto none = send_files(sink, {(src / "folder").string(), (src / "missing").string()});
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(*none, 0u);

  // An image, and the sizes that do not travel.
  const std::string png = "\x89PNG\r\n\x1a\nsmall";
  // True means the image was sent; the empty and oversized images below return false without
  // sending.
  auto blob = send_blob(sink, bytes_of(png));
  ASSERT_TRUE(blob.has_value());
  EXPECT_TRUE(*blob);
  ASSERT_TRUE(far.wait([](const auto& f) { return is<msg::ImageEnd>(f.back()); }));
  EXPECT_EQ(send_blob(sink, {}), false);
  std::vector<std::uint8_t> too_big(TRANSFER_IMAGE_MAX + 1);
  EXPECT_EQ(send_blob(sink, too_big), false);
  const auto all = far.frames();
  // Only the frames after the file frames are replayed, so the files are not received a second
  // time.
  for (std::size_t i = frames.size(); i < all.size(); ++i) inbox.receive(all[i]);
  EXPECT_EQ(desk.pasteboard_png(), bytes_of(png));
  EXPECT_TRUE(is_echo_of_applied_image(sha256_digest(png)));

  // A broken connection stops the sender with the error.
  writer->shutdown();
  EXPECT_FALSE(send_files(sink, {(src / "b.png").string()}).has_value());
}

TEST(BulkTransfer, AKeyFrameOvertakesALargeTransfer) {
  auto pair = socket_pair();
  ASSERT_TRUE(pair.has_value());
  auto writer = std::make_shared<SharedWriter>(std::move(pair->first));
  FarEnd far(std::move(pair->second));
  test::TempDir src;
  const auto path = (src / "large.bin").string();
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  // 64 << 20 is a 64 MiB sparse file, large enough that the transfer is still running when the key
  // is sent.
  ASSERT_EQ(::ftruncate(fd, 64 << 20), 0);
  ::close(fd);

  BulkWorker worker = start_bulk_worker(writer, nullptr);
  BulkJob job = BulkJob::files({path});
  ASSERT_EQ(worker.jobs->try_send(job), QueueResult::Queued);
  // Waits for the first chunk, so the key below is sent while the transfer is under way.
  ASSERT_TRUE(far.wait([](const auto& f) { return has<msg::FileChunk>(f); }));
  // Sent directly through the shared writer, not through the bulk worker's queue.
  ASSERT_TRUE(writer->send(msg::Key{0, true, 0}));
  ASSERT_TRUE(far.wait([](const auto& f) { return has<msg::FileEnd>(f); }));
  const auto frames = far.frames();
  const auto key = std::find_if(frames.begin(), frames.end(), [](const auto& m) { return is<msg::Key>(m); });
  const auto end = std::find_if(frames.begin(), frames.end(), [](const auto& m) { return is<msg::FileEnd>(m); });
  // The key frame must come before the file's end, showing that the writer interleaves it with the
  // bulk chunks.
  EXPECT_LT(key, end) << "the key waited for the whole transfer";
  stop_bulk_worker(worker);
  EXPECT_FALSE(worker.failed->load());
}

TEST(BulkTransfer, AFailedJobEndsTheWorkerAndIsReported) {
  test::TempDir tmp;
  test::ScopedEnv config{"BRINDLEWAVE_CONFIG_DIR", (tmp.path() / "config").string()};
  auto pair = socket_pair();
  ASSERT_TRUE(pair.has_value());
  auto writer = std::make_shared<SharedWriter>(std::move(pair->first));
  // Assigning a default Socket closes the far end, so the worker's first send fails.
  pair->second = Socket();  // the peer is gone
  BulkWorker worker = start_bulk_worker(writer, nullptr);
  BulkJob job = BulkJob::blob(bytes_of("png"));
  ASSERT_EQ(worker.jobs->try_send(job), QueueResult::Queued);
  // The failed job ends the worker's thread on its own, so this join returns without a stop.
  worker.thread.join();
  EXPECT_TRUE(worker.failed->load());
  BulkJob late = BulkJob::blob(bytes_of("png"));
  // Once the worker has failed, its queue reports Gone instead of accepting work.
  EXPECT_EQ(worker.jobs->try_send(late), QueueResult::Gone);
  EXPECT_NE(read_text_file(engine_log_path()).value_or("").find("bulk transfer failed: "), std::string::npos);

  // A stopped worker's sink refuses frames without logging a failure.
  std::atomic<bool> stop{true};
  // A set stop flag makes the sink refuse the frame with "bulk transfer stopped", which is not
  // logged as a failure.
  auto r = bulk_send_frame(stop, *writer, msg::Ping{});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text, "bulk transfer stopped");
}

}  // namespace
}  // namespace bw
