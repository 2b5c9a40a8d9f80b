// The controller pump's clipboard against a scripted peer: what the peer
// sends reaches this computer's pasteboard and received-files folder, and
// this computer's copies go to the peer (text by the pump, files through the
// bulk worker) without echoing what came from the peer.
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <utility>

#include "controller_fixture.h"
#include "engine/controller_pump.h"
#include "engine/transfer/clipboard_echo.h"
#include "foundation/file_io.h"

namespace bw::test {
namespace {

std::vector<std::uint8_t> peer_bytes(std::string_view text) { return {text.begin(), text.end()}; }

TEST_F(ControllerTest, ClipboardBothWaysWithoutEchoes) {
  const std::string peer_file = "from the peer\n";
  const std::string png = "\x89PNG\r\n\x1a\npeer image";
  test::TempDir src;
  const std::string mine = "my document";
  ASSERT_TRUE(write_text_file(src / "doc.txt", mine));

  // The peer sends its items once the pump's loop runs (its poll has taken
  // the pasteboard's count by then, so it sees every change they make): it
  // waits for that event, not for a time; leaving the test early releases it.
  std::promise<void> go;
  std::shared_future<void> going = go.get_future().share();
  struct Release {
    std::promise<void>& go;
    bool done = false;
    void operator()() {
      if (!std::exchange(done, true)) go.set_value();
    }
    ~Release() { (*this)(); }
  } release{go};
  ScriptedPeerOptions options;
  options.ignore_kinds = {message_kind(PeerMessage(msg::Ping{}))};
  // Its copy comes only after the test has seen the peer's items arrive.
  options.expect_timeout = kEventWait;
  auto peer = ScriptedPeer::serve(
      admitted() + Script{call([going] { going.wait(); }), send(msg::ClipboardText{"peer text"}), send(msg::FileBatch{1}),
                          send(msg::FileStart{1, "peer.txt", peer_file.size()}),
                          send(msg::FileChunk{1, peer_bytes(peer_file)}), send(msg::FileEnd{1, sha256_digest(peer_file)}),
                          send(msg::ImageStart{1, png.size()}), send(msg::ImageChunk{1, peer_bytes(png)}),
                          send(msg::ImageEnd{1, sha256_digest(png)}),
                          // The first frame after the peer's items is this computer's own copy.
                          expect(msg::ClipboardText{"copied here"}), expect(msg::FileBatch{1}),
                          expect(msg::FileStart{1, "doc.txt", mine.size()}), expect(msg::FileChunk{1, peer_bytes(mine)}),
                          expect(msg::FileEnd{1, sha256_digest(mine)}), expect_end()},
      options);
  auto pump = start_pump(peer->address());
  ASSERT_TRUE(wait_capturing());
  release();

  const auto received = dir.path() / "home" / "Downloads" / "Brindlewave" / "peer.txt";
  ASSERT_TRUE(wait_until([&] { return desk.pasteboard_png() == peer_bytes(png); }));
  EXPECT_EQ(read_text_file(received).value_or(""), peer_file);
  EXPECT_TRUE(wait_log("files received: 1 file(s) saved to Downloads/Brindlewave"));
  // The pump's poll has seen the applied image and passed over it.
  ASSERT_TRUE(wait_until([] {
    std::lock_guard lock(APPLIED_CLIP_DIGEST.mutex);
    return !APPLIED_CLIP_DIGEST.value.has_value();
  }));

  desk("pasteboard set-text copied here");
  const auto peer_got = [&peer](const PeerMessage& want) {
    return wait_until([&] {
      const auto got = peer->received();
      return std::find(got.begin(), got.end(), want) != got.end();
    });
  };
  ASSERT_TRUE(peer_got(msg::ClipboardText{"copied here"}));
  desk("pasteboard set-files " + (src / "doc.txt").string());
  ASSERT_TRUE(peer_got(msg::FileEnd{1, sha256_digest(mine)}));

  engine()->stop.store(true);
  ASSERT_EQ(pump.wait_for(kEventWait), std::future_status::ready);
  EXPECT_TRUE(pump.get().has_value());
  EXPECT_EQ(peer->finish(), "");
}

}  // namespace
}  // namespace bw::test
