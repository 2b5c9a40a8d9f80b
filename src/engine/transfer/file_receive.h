// The receiving side of file and image transfer: incoming files are written
// to part files in the received-files folder, hashed as they arrive, checked
// against the sender's digest and moved to a free final name; a completed
// batch is handed back for the pasteboard. One image at a time is assembled
// in memory (at most 16 MiB) and handed back once its digest matches.
//
// Part files: every receive state has a tag of its own, unique among the
// states alive in this process (".recv-<pid>-<n>-<id>.part"), so two sessions
// receiving into the same folder at once (this computer controlling one peer
// while another controls it) never move each other's data. Leftovers of
// states that have ended (in this process or an earlier one) are removed when
// a file with the same id starts.
//
// Final names never replace an existing file: the name is claimed with a hard
// link, which fails when the name exists. A name longer than the folder takes
// (a long name, or one that its number made too long) is shortened to fit.
// Names from the peer are cut to their last component, control characters
// become "_", and ".", ".." and "" are refused.
//
// Writing and hashing run beside the session's reads: the bytes of chunks
// are gathered in blocks of 128 KiB, and each full block goes to two worker
// threads of the state, one writing it to the part file and one hashing it,
// while the session reads the next chunks (ReceiveBlocks). Before a file's
// digest is read, its descriptor closed or its entry dropped, every block
// queued is done, so nothing reaches its final name before every byte was
// written and the whole digest matched. A write error seen by the writer
// fails the file at the next chunk (closed, part file removed). A
// small file never starts the workers: what is gathered when its end comes
// is written and hashed on the spot.
//
// Threads: a state belongs to its receiving session's thread; its two
// workers (started with the first full block) end with the state.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/transfer/transfer_worker.h"
#include "foundation/sha256.h"

namespace bw {

// Files being received at the same time in one session: the sender sends one
// after the other, so more than this is a peer trying to exhaust descriptors.
inline constexpr std::size_t RECEIVE_INCOMING_MAX = 16;

// An open descriptor, closed when dropped.
class OwnedFd {
 public:
  OwnedFd() = default;
  explicit OwnedFd(int fd) : fd_(fd) {}
  OwnedFd(OwnedFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  OwnedFd& operator=(OwnedFd&& other) noexcept;
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  ~OwnedFd() { reset(); }
  void reset();
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// Marks a receive state alive for the leftover clean-up; released when dropped.
class PartTag {
 public:
  PartTag();
  PartTag(PartTag&& other) noexcept : text_(std::move(other.text_)), seq_(std::exchange(other.seq_, 0)) {}
  PartTag& operator=(PartTag&&) = delete;
  PartTag(const PartTag&) = delete;
  ~PartTag();
  const std::string& text() const { return text_; }  // "<pid>-<n>"

 private:
  std::string text_;
  std::uint64_t seq_;
};

struct IncomingFile {
  std::uint32_t id = 0;
  std::filesystem::path part_path;
  std::string name;  // sanitised
  Sha256Context hasher;
  std::uint64_t received = 0;
  OwnedFd file;
  bool failed = false;
  // Set by the writer when a write failed; read once the writes are settled.
  bool write_failed = false;
};

// Bytes gathered before they go to the workers, and how many such blocks a
// state holds at most: the memory of a large transfer's writing and hashing
// (1 MiB, held from first use to the end of the state).
inline constexpr std::size_t RECEIVE_BLOCK = 128 * 1024;
inline constexpr std::size_t RECEIVE_BLOCKS = 8;

// The bytes of chunks received but maybe not yet written and hashed. Blocks
// are filled in turn; a full block is queued to the writer and the hasher,
// and filled again only once both are done with it. One block holds the bytes
// of one file only.
struct ReceiveBlocks {
  std::vector<std::unique_ptr<std::uint8_t[]>> blocks;  // RECEIVE_BLOCK bytes each, allocated as first needed
  std::vector<std::uint64_t> written;             // per block: its write task's ticket (0: none)
  std::vector<std::uint64_t> hashed;              // per block: its hash task's ticket (0: none)
  std::size_t current = 0;                        // the block being filled
  std::size_t used = 0;                           // bytes in it
  IncomingFile* owner = nullptr;                  // the file they belong to
  // Set by the writer when a write failed, so the session drops the file at
  // its next chunk instead of hashing the rest of it.
  std::atomic<bool> write_error{false};
  // Last: dropped first, so their threads end before the blocks go.
  std::unique_ptr<TransferWorker> writer;
  std::unique_ptr<TransferWorker> hasher;
};

struct FileReceiveState {
  explicit FileReceiveState(std::filesystem::path dir) : dir(std::move(dir)) {}
  std::filesystem::path dir;
  std::vector<std::string> completed;
  std::map<std::uint32_t, IncomingFile> incoming;
  std::uint64_t batch_expected = 0;  // 0: no batch announced
  std::uint64_t batch_received = 0;
  PartTag tag;
  // After `incoming`: dropped first, while the files its workers use exist.
  ReceiveBlocks pending;
};

// The image being received; none when there is none or it failed.
using BlobReceive = std::optional<std::vector<std::uint8_t>>;

// The received name made safe: the part after the last "/" or "\", control
// characters replaced by "_"; none for "", "." and "..".
std::optional<std::string> sanitize_received_name(std::string_view name);

// "<stem> (<i>).<ext>" or "<stem> (<i>)" by the extension rules of received
// files (no extension for names without ".", with only a leading ".", and "..").
std::string numbered_name(std::string_view name, int i);

// The longest final name tried, in bytes (what Linux and macOS folders take).
inline constexpr std::size_t RECEIVE_NAME_MAX = 255;

// The final name of attempt `i` (1: the plain name, else numbered_name) in
// at most `max_bytes` bytes: a longer one loses the end of its stem, cut
// between UTF-8 characters, and keeps its number and extension; when the
// extension leaves no room, the end of the whole name goes instead.
std::string fitted_name(std::string_view name, int i, std::size_t max_bytes);

// The part-file path of an id in this state.
std::filesystem::path part_path_of(const FileReceiveState& state, std::uint32_t id);

// FileBatch: a batch of `count` files follows.
void recv_file_batch(FileReceiveState& state, std::uint32_t count);
void recv_file_start(FileReceiveState& state, std::uint32_t id, std::string_view name, std::uint64_t size);
void recv_file_chunk(FileReceiveState& state, std::uint32_t id, std::span<const std::uint8_t> data);
// The final paths of a completed batch (or of an unannounced file), or none.
std::optional<std::vector<std::string>> recv_file_end(FileReceiveState& state, std::uint32_t id,
                                                      const Digest& digest);

void recv_blob_start(BlobReceive& blob, std::uint64_t size);
void recv_blob_chunk(BlobReceive& blob, std::span<const std::uint8_t> data);
// The verified bytes, or none.
std::optional<std::vector<std::uint8_t>> recv_blob_end(BlobReceive& blob, const Digest& digest);

}  // namespace bw
