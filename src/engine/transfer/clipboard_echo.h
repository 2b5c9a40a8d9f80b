// What this computer last applied to its pasteboard from the peer, so the
// clipboard watchers of both roles can tell a peer's item coming back from a
// real local copy.
//
// Applying an item (a text, a list of files, an image) writes it to the
// pasteboard and records it in one of three process-wide cells; a watcher
// that then finds exactly that item on the pasteboard treats it as the echo
// of the apply, clears the record and sends nothing. A test that does not
// match leaves the record, so the echo of a later change is still caught.
//
// Threads: any. Each cell has its own lock, taken alone and briefly; the
// pasteboard is written outside every lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/sha256.h"

namespace bw {

// Clipboard text travels when its UTF-8 length is 1 to this many bytes.
inline constexpr std::size_t CLIPBOARD_TEXT_MAX = 262'144;
// A PNG image travels when it is 1 to this many bytes (16 MiB).
inline constexpr std::size_t CLIPBOARD_IMAGE_MAX = 16'777'216;

template <class T>
struct EchoCell {
  std::mutex mutex;
  T value{};
};

// The text last applied from the peer.
extern EchoCell<std::optional<std::string>> APPLIED_CLIP_TEXT;
// The names (last path component) of the files last applied, sorted by byte;
// empty when nothing is recorded.
extern EchoCell<std::vector<std::string>> APPLIED_CLIP_FILES;
// The SHA-256 of the image last applied.
extern EchoCell<std::optional<Digest>> APPLIED_CLIP_DIGEST;

// Records a text the caller has already put on the pasteboard.
void apply_clipboard_text(std::string_view text);

// Puts the received files on the pasteboard as file URLs and, when that
// worked, records their names; logs the count in every case.
void apply_clipboard_files(const std::vector<std::string>& paths);

// Puts the PNG bytes on the pasteboard and, when that worked, records their
// digest; logs the byte count in every case.
void apply_clipboard_image(std::span<const std::uint8_t> png);

// True (and the record cleared) when the item equals the record.
bool is_echo_of_applied_text(std::string_view text);
bool is_echo_of_applied_files(const std::vector<std::string>& paths);
bool is_echo_of_applied_image(const Digest& digest);

// The last component of a path as UTF-8 text (invalid bytes replaced); none
// when the path has none ("", "/", "..", "a/..").
std::optional<std::string> path_to_text(std::string_view path);

}  // namespace bw
