/*
 * Streams files and one in-memory image to a peer as framed messages through a FrameSink. A file
 * goes as FileStart, then chunks of at most TRANSFER_CHUNK bytes, then FileEnd carrying the
 * SHA-256 of the bytes read. check_send_file filters paths first, send_files numbers the accepted
 * files, and send_blob sends the image under id 1. The first sink failure stops the transfer and
 * is returned.
 */
#include "engine/file_send.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "engine/clipboard_echo.h"
#include "foundation/sha256.h"

namespace bw {

namespace {

// A file opened for reading, closed on every way out.
class ReadFile {
 public:
  explicit ReadFile(int fd) : fd_(fd) {}
  // Copying is deleted so that the descriptor is closed exactly once; a negative descriptor is
  // never closed.
  ReadFile(const ReadFile&) = delete;
  ReadFile& operator=(const ReadFile&) = delete;
  ~ReadFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }

 private:
  int fd_;
};

Result<ReadFile> open_for_reading(const std::string& path) {
  // O_CLOEXEC keeps the descriptor from being inherited by child processes; a failed open returns
  // the errno error.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(error_from_errno(errno));
  return Result<ReadFile>(std::in_place, fd);
}

Status send_one_file(const FrameSink& sink, std::uint32_t id, const FileToSend& file) {
  if (auto sent = sink(msg::FileStart{id, file.name, file.size}); !sent) return sent;
  auto opened = open_for_reading(file.path);
  if (!opened) return std::unexpected(opened.error());
  Sha256Context hasher;
  // One message reused for every piece: the bytes are read straight into it
  // and handed to the sink without another copy.
  PeerMessage message{msg::FileChunk{id, {}}};
  auto& chunk = std::get<msg::FileChunk>(message);
  for (;;) {
    // The buffer goes back to full size on each pass because the previous pass shrank it to the
    // byte count read.
    chunk.data.resize(TRANSFER_CHUNK);
    const ssize_t n = ::read(opened->fd(), chunk.data.data(), chunk.data.size());
    if (n < 0) {
      // An interrupted read is retried; any other read error ends the file mid-stream.
      if (errno == EINTR) continue;
      return std::unexpected(error_from_errno(errno));
    }
    // End of file: an empty file sends FileStart, no chunks, then FileEnd with the digest of empty
    // input.
    if (n == 0) break;
    chunk.data.resize(static_cast<std::size_t>(n));
    // Only the n bytes actually read are hashed, and they are hashed before being sent.
    sha256_update(hasher, std::span<const std::uint8_t>(chunk.data));
    if (auto sent = sink(message); !sent) return sent;
  }
  return sink(msg::FileEnd{id, sha256_finalize(hasher)});
}

}  // namespace

// Returns none when stat fails, when the path is not a regular file, when the file is larger than
// TRANSFER_FILE_MAX, or when path_to_text cannot convert the path.
std::optional<FileToSend> check_send_file(const std::string& path) {
  struct stat info{};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  if (!S_ISREG(info.st_mode) || info.st_size < 0) return std::nullopt;
  const auto size = static_cast<std::uint64_t>(info.st_size);
  if (size > TRANSFER_FILE_MAX) return std::nullopt;
  auto name = path_to_text(path);
  if (!name) return std::nullopt;
  return FileToSend{path, std::move(*name), size};
}

Result<std::uint64_t> send_files(const FrameSink& sink, const std::vector<std::string>& paths) {
  std::vector<FileToSend> files;
  for (const auto& path : paths) {
    // Unusable paths are skipped silently.
    if (auto file = check_send_file(path)) files.push_back(std::move(*file));
  }
  // With nothing left to send, not even FileBatch goes out.
  if (files.empty()) return 0;
  if (auto sent = sink(msg::FileBatch{static_cast<std::uint32_t>(files.size())}); !sent) {
    return std::unexpected(sent.error());
  }
  // Ids start at 1 in path order: three accepted files get ids 1, 2 and 3.
  std::uint32_t id = 0;
  for (const auto& file : files) {
    if (auto sent = send_one_file(sink, ++id, file); !sent) return std::unexpected(sent.error());
  }
  return files.size();
}

Result<bool> send_blob(const FrameSink& sink, std::span<const std::uint8_t> bytes) {
  // Returns false without sending anything; true means every frame was sent.
  if (bytes.empty() || bytes.size() > TRANSFER_IMAGE_MAX) return false;
  if (auto sent = sink(msg::ImageStart{1, bytes.size()}); !sent) return std::unexpected(sent.error());
  for (std::size_t at = 0; at < bytes.size(); at += TRANSFER_CHUNK) {
    // The last piece is the remainder: a blob of two and a half chunks goes as two full pieces and
    // one half piece.
    const auto piece = bytes.subspan(at, std::min(TRANSFER_CHUNK, bytes.size() - at));
    if (auto sent = sink(msg::ImageChunk{1, std::vector<std::uint8_t>(piece.begin(), piece.end())}); !sent) {
      return std::unexpected(sent.error());
    }
  }
  if (auto sent = sink(msg::ImageEnd{1, sha256_digest(bytes)}); !sent) return std::unexpected(sent.error());
  return true;
}

}  // namespace bw
