// Clipboard sync through a running engine's inbound session: files, an image
// and text received from the controller reach the pasteboard, and the
// session's watcher sends this computer's copies back without echoing what
// it received.
#include <gtest/gtest.h>

#include "engine/transfer/clipboard_echo.h"
#include "engine_fixture.h"
#include "foundation/file_io.h"
#include "support/simdesk_driver.h"

namespace bw::test {
namespace {

class ClipboardSession : public EngineFixture {
 protected:
  SimDesk& desk = SimDesk::get();
  std::filesystem::path received = dir.path() / "home" / "Downloads" / "Brindlewave";
};

std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

TEST_F(ClipboardSession, ReceivedItemsReachThePasteboardAndOnlyLocalCopiesGoBack) {
  // The controller here sends no heartbeats: a silent session must outlast the test.
  host.options.session_read_timeout = 2000ms;
  auto shared = start();
  ASSERT_TRUE(wait_phase(*shared, "listening"));
  Connection conn = dial();
  ASSERT_TRUE(send_message(conn.socket(), msg::Auth{sha256_digest(kPcToken)}));
  ASSERT_EQ(recv_within(conn, 3000ms), PeerMessage(msg::AuthOk{}));
  // The watcher runs once a copy made here arrives (it ignores what the
  // pasteboard held when it started, so copy until one does).
  std::optional<PeerMessage> first;
  for (int i = 0; i < 50 && !first; ++i) {
    desk("pasteboard set-text watcher up");
    first = recv_within(conn, 100ms);
  }
  ASSERT_EQ(first, PeerMessage(msg::ClipboardText{"watcher up"}));

  // A batch of one file under a name with a path in it.
  const std::string data = "file body\n";
  for (const PeerMessage& m : std::vector<PeerMessage>{
           msg::FileBatch{1}, msg::FileStart{1, "../../hello.txt", data.size()}, msg::FileChunk{1, bytes_of(data)},
           msg::FileEnd{1, sha256_digest(data)}}) {
    ASSERT_TRUE(send_message(conn.socket(), m));
  }
  const std::string path = (received / "hello.txt").string();
  ASSERT_TRUE(wait_until([&] { return desk.pasteboard_files() == std::vector<std::string>{path}; }));
  EXPECT_EQ(read_text_file(path).value_or(""), data);
  // The watcher sees its own pasteboard change, recognises the files and
  // sends nothing (the record is cleared by that match).
  EXPECT_TRUE(wait_until([] {
    std::lock_guard lock(APPLIED_CLIP_FILES.mutex);
    return APPLIED_CLIP_FILES.value.empty();
  }));

  // An image, then a text (injected onto the pasteboard and recorded).
  const std::string png = "\x89PNG\r\n\x1a\nbody";
  for (const PeerMessage& m : std::vector<PeerMessage>{msg::ImageStart{1, png.size()}, msg::ImageChunk{1, bytes_of(png)},
                                                        msg::ImageEnd{1, sha256_digest(png)}}) {
    ASSERT_TRUE(send_message(conn.socket(), m));
  }
  ASSERT_TRUE(wait_until([&] { return desk.pasteboard_png() == bytes_of(png); }));
  EXPECT_TRUE(wait_until([] {
    std::lock_guard lock(APPLIED_CLIP_DIGEST.mutex);
    return !APPLIED_CLIP_DIGEST.value.has_value();
  }));
  ASSERT_TRUE(send_message(conn.socket(), msg::ClipboardText{"from the controller"}));
  ASSERT_TRUE(wait_until([&] { return desk.pasteboard_text() == "from the controller"; }));
  EXPECT_TRUE(wait_until([] {
    std::lock_guard lock(APPLIED_CLIP_TEXT.mutex);
    return !APPLIED_CLIP_TEXT.value.has_value();
  }));

  // A copy made here goes to the controller, and it is the first thing that does.
  desk("pasteboard set-text copied here");
  EXPECT_EQ(recv_within(conn, 3000ms), PeerMessage(msg::ClipboardText{"copied here"}));
}

}  // namespace
}  // namespace bw::test
