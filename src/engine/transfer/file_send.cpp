#include "engine/transfer/file_send.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <vector>

#include "engine/transfer/clipboard_echo.h"
#include "engine/transfer/transfer_worker.h"
#include "foundation/sha256.h"

namespace bw {

namespace {

// A file opened for reading, closed on every way out.
class ReadFile {
 public:
  explicit ReadFile(int fd) : fd_(fd) {}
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
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(error_from_errno(errno));
  return Result<ReadFile>(std::in_place, fd);
}

// Files up to this size are hashed on the sending thread: a worker thread
// would cost more than it saves.
constexpr std::uint64_t SEND_HASH_INLINE_MAX = 256 * 1024;
// Chunks in flight between the reads, the hashing worker and the sink (the
// memory of a large file's send: this many chunk buffers).
constexpr std::size_t SEND_HASH_SLOTS = 32;

// The buffers of one send: a ring of chunk messages, each read into, handed
// to the hashing worker and then to the sink; a slot is read into again only
// once the worker is done with it. The worker is started by the first large
// file and ends with the send.
struct SendBuffers {
  std::vector<PeerMessage> slots;
  std::vector<std::uint64_t> tickets;  // per slot: its range's ticket (0: none)
  // Last: dropped first, so its thread ends before the slots go.
  std::unique_ptr<TransferWorker> worker;
};

Status send_one_file(const FrameSink& sink, std::uint32_t id, const FileToSend& file, SendBuffers& buffers) {
  if (auto sent = sink(msg::FileStart{id, file.name, file.size}); !sent) return sent;
  auto opened = open_for_reading(file.path);
  if (!opened) return std::unexpected(opened.error());
  Sha256Context hasher;
  const bool beside = file.size > SEND_HASH_INLINE_MAX;
  if (beside && !buffers.worker) {
    buffers.worker = std::make_unique<TransferWorker>(SEND_HASH_SLOTS);
    buffers.slots.assign(SEND_HASH_SLOTS, PeerMessage{msg::FileChunk{}});
    buffers.tickets.assign(SEND_HASH_SLOTS, 0);
  }
  // Every byte queued for `hasher` is hashed before it goes out of scope,
  // whichever way this returns.
  struct Settle {
    SendBuffers& buffers;
    ~Settle() {
      if (buffers.worker) buffers.worker->wait_all();
    }
  } settle{buffers};
  // The bytes are read straight into a chunk message and handed to the sink
  // without another copy.
  PeerMessage single{msg::FileChunk{id, {}}};
  for (std::size_t n_read = 0;; ++n_read) {
    const std::size_t slot = n_read % SEND_HASH_SLOTS;
    if (beside && !buffers.worker->is_done(buffers.tickets[slot])) {
      // The oldest chunk is still being hashed: go on once half the ring is
      // free rather than wake up for every chunk.
      buffers.worker->wait(buffers.tickets[(slot + SEND_HASH_SLOTS / 2 - 1) % SEND_HASH_SLOTS]);
    }
    PeerMessage& message = beside ? buffers.slots[slot] : single;
    auto& chunk = std::get<msg::FileChunk>(message);
    chunk.id = id;
    chunk.data.resize(TRANSFER_CHUNK);
    ssize_t n;
    do {
      n = ::read(opened->fd(), chunk.data.data(), chunk.data.size());
    } while (n < 0 && errno == EINTR);
    if (n < 0) return std::unexpected(error_from_errno(errno));
    if (n == 0) break;
    chunk.data.resize(static_cast<std::size_t>(n));
    if (beside) {
      const std::span<const std::uint8_t> bytes(chunk.data);
      buffers.tickets[slot] = buffers.worker->queue([&hasher, bytes] { sha256_update(hasher, bytes); });
    } else {
      sha256_update(hasher, std::span<const std::uint8_t>(chunk.data));
    }
    if (auto sent = sink(message); !sent) return sent;
  }
  if (beside) buffers.worker->wait_all();
  return sink(msg::FileEnd{id, sha256_finalize(hasher)});
}

}  // namespace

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
    if (auto file = check_send_file(path)) files.push_back(std::move(*file));
  }
  if (files.empty()) return 0;
  if (auto sent = sink(msg::FileBatch{static_cast<std::uint32_t>(files.size())}); !sent) {
    return std::unexpected(sent.error());
  }
  SendBuffers buffers;
  std::uint32_t id = 0;
  for (const auto& file : files) {
    if (auto sent = send_one_file(sink, ++id, file, buffers); !sent) return std::unexpected(sent.error());
  }
  return files.size();
}

Result<bool> send_blob(const FrameSink& sink, std::span<const std::uint8_t> bytes) {
  if (bytes.empty() || bytes.size() > TRANSFER_IMAGE_MAX) return false;
  if (auto sent = sink(msg::ImageStart{1, bytes.size()}); !sent) return std::unexpected(sent.error());
  for (std::size_t at = 0; at < bytes.size(); at += TRANSFER_CHUNK) {
    const auto piece = bytes.subspan(at, std::min(TRANSFER_CHUNK, bytes.size() - at));
    if (auto sent = sink(msg::ImageChunk{1, std::vector<std::uint8_t>(piece.begin(), piece.end())}); !sent) {
      return std::unexpected(sent.error());
    }
  }
  if (auto sent = sink(msg::ImageEnd{1, sha256_digest(bytes)}); !sent) return std::unexpected(sent.error());
  return true;
}

}  // namespace bw
