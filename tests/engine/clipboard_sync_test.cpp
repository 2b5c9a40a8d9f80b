// Clipboard sync: the echo records, the controlled side's watcher and the
// controlling side's poll, each over a socket pair against the simulated
// pasteboard.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "engine/transfer/bulk_worker.h"
#include "engine/transfer/clipboard_echo.h"
#include "engine/transfer/clipboard_sync.h"
#include "engine/transfer/file_send.h"
#include "far_end.h"
#include "foundation/file_io.h"
#include "foundation/paths.h"
#include "platform/pasteboard.h"
#include "support/simdesk_driver.h"
#include "support/temp_dir.h"

namespace bw {
namespace {

using namespace std::chrono_literals;
using test::FarEnd;

// Copies the characters byte for byte, so test strings can be compared with what the simulated
// pasteboard holds.
std::vector<std::uint8_t> board_bytes(std::string_view text) { return {text.begin(), text.end()}; }

std::string hex(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(2 * bytes.size());
  // Each byte becomes two lowercase digits, high nibble first: 0x89 gives "89" and 'a' (0x61)
  // gives "61", the form that the desk's set-text-hex and set-png-hex commands take.
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// Keeps only ClipboardText frames, in arrival order, so file and image frames around them don't
// disturb the comparisons.
std::vector<std::string> texts_sent(const std::vector<PeerMessage>& frames) {
  std::vector<std::string> texts;
  for (const auto& f : frames) {
    if (const auto* t = std::get_if<msg::ClipboardText>(&f)) texts.push_back(t->text);
  }
  return texts;
}

class Clipboard : public ::testing::Test {
 protected:
  void SetUp() override {
    // One end becomes the writer that the code under test sends on, and the other becomes the
    // FarEnd that records every frame it reads.
    auto pair = socket_pair();
    ASSERT_TRUE(pair.has_value());
    writer = std::make_shared<SharedWriter>(std::move(pair->first));
    far.emplace(std::move(pair->second));
  }
  void TearDown() override {
    // Only a started thread is stopped and joined; a joinable std::thread left at destruction
    // would call std::terminate.
    if (watcher.joinable()) {
      stop->store(true);
      watcher.join();
    }
  }
  void start_watcher() {
    ClipboardWatchOptions fast;
    fast.interval = 10ms;
    ended = std::make_shared<std::atomic<bool>>(false);
    // The lambda holds its own copy of ended, so restarting the watcher swaps the member for a
    // fresh flag without the old thread writing into the new one.
    watcher = std::thread([this, fast, ended = ended] {
      clipboard_to_controller_loop(stop, writer, fast);
      ended->store(true);
    });
  }
  // A copy on this computer, then one look of the watcher.
  void copy(const std::string& command) {
    desk("pasteboard " + command);
    ASSERT_TRUE(clipboard_watcher_poll(watch, *writer, options));
  }
  // Every frame sent so far: a marker text copied last comes out last.
  std::vector<PeerMessage> frames_until_marker() {
    copy("set-text end-marker");
    EXPECT_TRUE(far->wait(
        [&](const auto& f) { return !f.empty() && f.back() == PeerMessage(msg::ClipboardText{"end-marker"}); }));
    auto frames = far->frames();
    // The marker itself is dropped; the check keeps a timed-out, empty wait from popping an empty
    // vector.
    if (!frames.empty()) frames.pop_back();
    return frames;
  }
  std::string log() { return read_text_file(engine_log_path()).value_or(""); }

  test::TempDir tmp;
  // Members are built in declaration order, so tmp exists before the config directory is pointed
  // into it, which gives each test its own engine log for log().
  test::ScopedEnv config{"BRINDLEWAVE_CONFIG_DIR", (tmp.path() / "config").string()};
  test::SimDesk& desk = test::SimDesk::get();
  std::shared_ptr<SharedWriter> writer;
  std::optional<FarEnd> far;
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  std::thread watcher;
  std::shared_ptr<std::atomic<bool>> ended;
  ClipboardWatchOptions options;
  ClipboardWatcher watch;
};

TEST(PathToText, LastComponent) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"/a/b/c.txt", "c.txt"}, {"/a/b/", "b"}, {"c", "c"}, {"/a/./", "a"}, {"/", std::nullopt},
      {"", std::nullopt},      {"/a/..", std::nullopt}, {"/a/\xff.bin", "\xEF\xBF\xBD.bin"},
  };
  // The cases show that a trailing slash and "." are skipped, that the root, the empty path and
  // ".." give nullopt, and that a byte which is not valid UTF-8 is replaced rather than passed
  // through.
  for (const auto& [path, want] : cases) EXPECT_EQ(path_to_text(path), want) << path;
}

TEST_F(Clipboard, EchoRecordsMatchOnceAndSurviveAMismatch) {
  apply_clipboard_text("from peer");
  EXPECT_FALSE(is_echo_of_applied_text("something else"));
  // A mismatch leaves the record in place; only the matching look clears it.
  EXPECT_TRUE(is_echo_of_applied_text("from peer"));
  EXPECT_FALSE(is_echo_of_applied_text("from peer")) << "cleared by the match";

  apply_clipboard_files({"/recv/b.png", "/recv/a.txt"});
  EXPECT_EQ(desk.pasteboard_files(), (std::vector<std::string>{"/recv/b.png", "/recv/a.txt"}));
  {
    std::lock_guard lock(APPLIED_CLIP_FILES.mutex);
    // The record holds bare names, sorted: the applied order b.png, a.txt is stored as a.txt,
    // b.png.
    EXPECT_EQ(APPLIED_CLIP_FILES.value, (std::vector<std::string>{"a.txt", "b.png"}));
  }
  EXPECT_FALSE(is_echo_of_applied_files({"/home/a.txt"}));
  // Names are compared without directories or order, so /x/b.png and /y/a.txt match; a second
  // identical look fails because the match used up the record.
  EXPECT_TRUE(is_echo_of_applied_files({"/x/b.png", "/y/a.txt"}));
  EXPECT_FALSE(is_echo_of_applied_files({"/x/b.png", "/y/a.txt"}));

  const std::string png = "\x89PNG-one";
  apply_clipboard_image(board_bytes(png));
  EXPECT_EQ(desk.pasteboard_png(), board_bytes(png));
  // Images are matched by the SHA-256 of their bytes, so any other content gives a different
  // digest.
  EXPECT_FALSE(is_echo_of_applied_image(sha256_digest(std::string_view("\x89PNG-two"))));
  EXPECT_TRUE(is_echo_of_applied_image(sha256_digest(png)));

  // A write that fails records nothing, but the arrival is still logged.
  desk("pasteboard fail-writes on");
  apply_clipboard_files({"/recv/c.txt"});
  apply_clipboard_image(board_bytes(png));
  desk("pasteboard fail-writes off");
  EXPECT_FALSE(is_echo_of_applied_files({"/recv/c.txt"}));
  EXPECT_FALSE(is_echo_of_applied_image(sha256_digest(png)));
  // The arrival is logged even though the pasteboard write failed; the count of 8 is png's length.
  EXPECT_NE(log().find("files received: 1 file(s) saved to Downloads/Brindlewave"), std::string::npos);
  EXPECT_NE(log().find("clipboard image received: 8 bytes applied to the local clipboard"), std::string::npos);
}

TEST_F(Clipboard, WatcherSendsNewTextOnceAndNeverTheEcho) {
  desk("pasteboard set-text already there");
  watch = clipboard_watcher_start();
  // The start recorded what was already on the board, so this first look sends nothing.
  ASSERT_TRUE(clipboard_watcher_poll(watch, *writer, options));  // nothing changed yet
  copy("set-text hello");
  // The board changes but the text is the same, and the expected list has "hello" only once, so an
  // unchanged text is not sent again.
  copy("set-text hello");  // copied again: a change, same text
  // Text the controller sent, applied here, is not sent back; copied again
  // by the user afterwards, it is.
  ASSERT_TRUE(pasteboard_write_text("from controller"));
  apply_clipboard_text("from controller");
  // This look sees the change, finds that it matches the applied record and consumes it, so the
  // later copy of the same text is sent.
  ASSERT_TRUE(clipboard_watcher_poll(watch, *writer, options));
  copy("set-text from controller");
  EXPECT_EQ(texts_sent(frames_until_marker()), (std::vector<std::string>{"hello", "from controller"}));
}

TEST_F(Clipboard, WatcherTextLimits) {
  watch = clipboard_watcher_start();
  const std::string at_limit(CLIPBOARD_TEXT_MAX, 'a');
  const std::string over(CLIPBOARD_TEXT_MAX + 1, 'b');
  // Only at_limit comes out: the two copies over CLIPBOARD_TEXT_MAX and the empty text produce no
  // frame.
  copy("set-text-hex " + hex(at_limit));
  copy("set-text-hex " + hex(over));
  copy("set-text-hex " + hex(over));
  copy("set-text-hex ");  // empty text
  const auto texts = texts_sent(frames_until_marker());
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_TRUE(texts[0] == at_limit);
}

TEST_F(Clipboard, WatcherSendsFilesAndImagesAndSkipsRepeats) {
  test::TempDir src;
  ASSERT_TRUE(write_text_file(src / "doc.txt", "document"));
  watch = clipboard_watcher_start();
  copy("set-files " + (src / "doc.txt").string());
  // Only a folder: nothing qualifies, so nothing is sent for it.
  copy("set-files " + src.path().string());
  copy("set-png-hex " + hex("\x89PNG-a"));
  // Copying identical image bytes again adds no second image to the expected list.
  copy("set-png-hex " + hex("\x89PNG-a"));  // the same image again
  copy("set-png-hex " + hex("\x89PNG-b"));
  // The echo of an image applied from the controller is not sent back.
  apply_clipboard_image(board_bytes("\x89PNG-c"));
  // The applied image is recognised as an echo here, which is why it is absent from kinds.
  ASSERT_TRUE(clipboard_watcher_poll(watch, *writer, options));
  // With files off, a file list is passed over for the text.
  options.sync_files = false;
  // The expected list ends after the second image, so this file copy with sync_files off adds no
  // frames.
  copy("set-files " + (src / "doc.txt").string());

  std::vector<std::string> kinds;
  for (const auto& f : frames_until_marker()) {
    if (is<msg::FileBatch>(f)) kinds.push_back("batch");
    if (const auto* s = std::get_if<msg::FileStart>(&f)) kinds.push_back("file " + s->name);
    // Chunk payloads become strings, so file contents and image bytes appear inline between their
    // start and end entries.
    if (const auto* c = std::get_if<msg::FileChunk>(&f)) kinds.push_back(std::string(c->data.begin(), c->data.end()));
    if (is<msg::FileEnd>(f)) kinds.push_back("end");
    if (is<msg::ImageStart>(f)) kinds.push_back("image");
    if (const auto* c = std::get_if<msg::ImageChunk>(&f)) kinds.push_back(std::string(c->data.begin(), c->data.end()));
    if (is<msg::ImageEnd>(f)) kinds.push_back("end");
    if (const auto* t = std::get_if<msg::ClipboardText>(&f)) kinds.push_back(t->text);
  }
  EXPECT_EQ(kinds, (std::vector<std::string>{"batch", "file doc.txt", "document", "end", "image", "\x89PNG-a", "end",
                                             "image", "\x89PNG-b", "end"}));
  EXPECT_NE(log().find("clipboard files sent to controller: 1"), std::string::npos);
  EXPECT_NE(log().find("clipboard image sent to controller"), std::string::npos);
}

TEST_F(Clipboard, AStoppedWatcherGivesUpATransferAtTheNextFrame) {
  test::TempDir src;
  ASSERT_TRUE(write_text_file(src / "doc.txt", "document"));
  watch = clipboard_watcher_start();
  desk("pasteboard set-files " + (src / "doc.txt").string());
  // The flag is already set before the poll, so the transfer is given up at its first frame.
  std::atomic<bool> stopped{true};
  auto r = clipboard_watcher_poll(watch, *writer, options, &stopped);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text, "clipboard watcher stopped");
  // Empty means no batch or file frame reached the far end before the marker.
  EXPECT_TRUE(frames_until_marker().empty());
}

TEST_F(Clipboard, WatcherThreadSendsAndEndsOnStopOrABrokenConnection) {
  start_watcher();
  // Copied until the thread, which ignores what was there when it started, sends it.
  bool sent = false;
  // The thread ignores what the board held when it started, so the text is copied again after each
  // 100 ms wait, up to 200 times, until one copy lands after the start.
  for (int i = 0; i < 200 && !sent; ++i) {
    desk("pasteboard set-text from the thread");
    sent = far->wait([](const auto& f) { return !texts_sent(f).empty(); }, 100ms);
  }
  ASSERT_TRUE(sent);
  // Repeated copies of the same text are sent once.
  EXPECT_EQ(texts_sent(far->frames()), std::vector<std::string>{"from the thread"}) << "sent once";
  stop->store(true);
  watcher.join();
  // Clearing the flag before restarting means the second thread can end only through a failed
  // send.
  stop->store(false);
  start_watcher();
  // Shutting the writer down makes the thread's next send fail.
  writer->shutdown();
  // A failed send ends it without the stop flag (copied until it has seen a change).
  for (int i = 0; i < 2000 && !ended->load(); ++i) {
    // Each text differs, so every copy is a change the thread tries to send; the loop gives up
    // after 2000 rounds of 10 ms.
    desk("pasteboard set-text lost " + std::to_string(i));
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(ended->load());
  watcher.join();
  // The flag is still false, which shows the thread ended because of the broken connection.
  EXPECT_FALSE(stop->load());
}

TEST_F(Clipboard, ControllerPollSendsTextOnceQueuesFilesAndImagesAndSkipsEchoes) {
  desk("pasteboard set-text before the session");
  ControllerClipboard state = controller_clipboard_start();
  BulkWorker worker = start_bulk_worker(writer, nullptr);
  InputConfig input;
  // Each pass looks at the board and then sends what the look found: text on the writer, files and
  // images through the worker.
  const auto pass = [&] {
    controller_clipboard_look(state);
    return controller_clipboard_send(state, input, *writer, worker);
  };
  // Text present before the start is taken as the baseline and never sent.
  ASSERT_TRUE(pass());
  desk("pasteboard set-text one");
  ASSERT_TRUE(pass());
  desk("pasteboard set-text one");
  ASSERT_TRUE(pass());
  receive_clipboard_text("from peer");  // the reader applies a peer's text
  // The peer's text, applied here, is recognised as an echo and not sent back.
  ASSERT_TRUE(pass());
  desk("pasteboard set-png-hex " + hex("\x89PNG"));
  ASSERT_TRUE(pass());
  // Images go through the worker thread, so the test waits for its ImageEnd before making the next
  // change.
  ASSERT_TRUE(far->wait([](const auto& f) { return !f.empty() && is<msg::ImageEnd>(f.back()); }));
  desk("pasteboard set-text two");
  ASSERT_TRUE(pass());
  // Text waits while its switch is off, whichever side has control.
  input.sync_text = false;
  desk("pasteboard set-text three");
  ASSERT_TRUE(pass());
  // While the switch is off, the text is kept in state rather than dropped.
  EXPECT_EQ(state.pending_text, "three");
  ASSERT_TRUE(far->wait([](const auto& f) { return texts_sent(f).size() == 2; }));
  EXPECT_EQ(texts_sent(far->frames()), (std::vector<std::string>{"one", "two"}));

  // A worker that is gone ends the session.
  stop_bulk_worker(worker);
  desk("pasteboard set-png-hex " + hex("\x89PNG-other"));
  // With the worker stopped, the new image cannot be handed over, and the pass fails with
  // BrokenPipe.
  auto r = pass();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), (Error{ErrorKind::BrokenPipe, "bulk transfer thread unavailable"}));
}

TEST_F(Clipboard, ControllerPollImageRules) {
  ControllerClipboard state = controller_clipboard_start();
  // One byte over the limit is not taken, and the look ends there.
  std::string big(CLIPBOARD_IMAGE_MAX + 1, 'x');
  desk("pasteboard set-png-hex " + hex(big));
  controller_clipboard_look(state);
  EXPECT_FALSE(state.pending_image.has_value());
  big.pop_back();
  desk("pasteboard set-png-hex " + hex(big));
  controller_clipboard_look(state);
  ASSERT_TRUE(state.pending_image.has_value());
  EXPECT_EQ(state.pending_image->size(), CLIPBOARD_IMAGE_MAX);

  // The echo of an applied image is passed over.
  state.pending_image.reset();
  apply_clipboard_image(board_bytes("\x89PNG-peer"));
  controller_clipboard_look(state);
  EXPECT_FALSE(state.pending_image.has_value());
}

}  // namespace
}  // namespace bw
