// The sending side of file and image transfer: a list of files or one PNG
// image cut into peer messages and handed, one frame at a time, to a frame
// sink (which takes its connection's write lock for that frame only, so
// input and heartbeats interleave with the chunks).
//
// Stateless; any thread. Files are streamed in 32 KiB pieces and hashed as
// they are read; nothing is held whole in memory. A large file is hashed on a
// worker thread beside the reads and sends (a ring of 32 chunk buffers, 1
// MiB, between them), which the send starts and ends itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "foundation/error.h"
#include "transport/peer_message.h"

namespace bw {

// The largest file that travels (256 MiB).
inline constexpr std::uint64_t TRANSFER_FILE_MAX = 268'435'456;
// The largest image that travels (16 MiB).
inline constexpr std::uint64_t TRANSFER_IMAGE_MAX = 16'777'216;
// Bytes per FileChunk / ImageChunk.
inline constexpr std::size_t TRANSFER_CHUNK = 32'768;

// Sends one message; success or the I/O error.
using FrameSink = std::function<Status(const PeerMessage&)>;

struct FileToSend {
  std::string path;
  std::string name;    // last path component, lossy UTF-8
  std::uint64_t size;  // when it was checked
};

// A FileToSend when `path` leads (following links) to a regular file of at
// most 256 MiB that has a last path component; none otherwise.
std::optional<FileToSend> check_send_file(const std::string& path);

// FileBatch, then per qualifying file FileStart, FileChunk..., FileEnd (ids
// from 1). The number of files sent (0: none qualified, nothing sent), or the
// first send, open or read error (files not yet started are not sent).
Result<std::uint64_t> send_files(const FrameSink& sink, const std::vector<std::string>& paths);

// ImageStart, ImageChunk..., ImageEnd (id 1). False (nothing sent) for 0
// bytes or more than 16 MiB; otherwise true, or the first send error.
Result<bool> send_blob(const FrameSink& sink, std::span<const std::uint8_t> bytes);

}  // namespace bw
