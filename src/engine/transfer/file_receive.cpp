#include "engine/transfer/file_receive.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <mutex>
#include <set>
#include <system_error>
#include <utility>

#include "engine/transfer/file_send.h"
#include "foundation/engine_log.h"
#include "foundation/file_io.h"
#include "foundation/text.h"

namespace bw {

namespace {

// Tags of the receive states alive in this process.
std::mutex live_tags_mutex;
std::set<std::uint64_t> live_tags;
std::atomic<std::uint64_t> next_tag{1};

bool tag_alive(std::uint64_t seq) {
  std::lock_guard lock(live_tags_mutex);
  return live_tags.contains(seq);
}

std::optional<std::uint64_t> parse_number(std::string_view text) {
  std::uint64_t value = 0;
  if (text.empty()) return std::nullopt;
  const auto res = std::from_chars(text.data(), text.data() + text.size(), value);
  if (res.ec != std::errc() || res.ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

// Whether a part file named ".recv-<pid>-<n>-<id>.part" belongs to a receive
// state that has ended.
bool is_leftover(std::string_view file_name, std::uint32_t id) {
  constexpr std::string_view prefix = ".recv-";
  const std::string suffix = "-" + std::to_string(id) + ".part";
  if (!file_name.starts_with(prefix) || !file_name.ends_with(suffix)) return false;
  if (file_name.size() < prefix.size() + suffix.size()) return false;
  const std::string_view tag = file_name.substr(prefix.size(), file_name.size() - prefix.size() - suffix.size());
  const auto dash = tag.find('-');
  if (dash == std::string_view::npos) return false;
  const auto pid = parse_number(tag.substr(0, dash));
  const auto seq = parse_number(tag.substr(dash + 1));
  if (!pid || !seq) return false;
  if (*pid == static_cast<std::uint64_t>(::getpid())) return !tag_alive(*seq);
  // Another process: its parts are left alone while it runs.
  if (*pid == 0 || *pid > static_cast<std::uint64_t>(INT32_MAX)) return true;
  return ::kill(static_cast<pid_t>(*pid), 0) != 0 && errno == ESRCH;
}

void remove_leftovers(const FileReceiveState& state, std::uint32_t id) {
  std::error_code ec;
  std::filesystem::directory_iterator it(state.dir, ec);
  if (ec) return;
  std::vector<std::filesystem::path> doomed;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (is_leftover(it->path().filename().string(), id)) doomed.push_back(it->path());
  }
  for (const auto& path : doomed) ::unlink(path.c_str());
}

bool name_taken(const std::filesystem::path& path) {
  struct stat info{};
  return ::lstat(path.c_str(), &info) == 0;
}

// The longest file name the folder takes, in bytes.
std::size_t folder_name_max(const std::filesystem::path& dir) {
  const long max = ::pathconf(dir.c_str(), _PC_NAME_MAX);
  if (max <= 0) return RECEIVE_NAME_MAX;
  return std::min(static_cast<std::size_t>(max), RECEIVE_NAME_MAX);
}

// Moves the part file to the first free final name; none when it could not.
// A name is claimed with link(), which fails when the name exists, so an
// existing file is never replaced, even one created a moment ago.
std::optional<std::filesystem::path> claim_final_name(const IncomingFile& entry, const std::filesystem::path& dir) {
  // A name that fits when plain may not fit once numbered: every candidate is
  // cut to what the folder takes.
  const std::size_t name_max = folder_name_max(dir);
  for (int i = 1; i <= 999; ++i) {
    const std::filesystem::path target = dir / fitted_name(entry.name, i, name_max);
    if (::link(entry.part_path.c_str(), target.c_str()) == 0) {
      ::unlink(entry.part_path.c_str());
      return target;
    }
    const int err = errno;
    if (err == EEXIST) continue;
    if (err == ENAMETOOLONG) {
      // The folder's own path leaves no room for the name.
      elog_append("received file dropped: name too long for its folder: " + log_text_cut(entry.name));
      ::unlink(entry.part_path.c_str());
      return std::nullopt;
    }
    if (err == EPERM || err == ENOTSUP || err == EOPNOTSUPP || err == EMLINK) {
      // A folder without hard links: the plain check, then the rename.
      if (name_taken(target)) continue;
      if (::rename(entry.part_path.c_str(), target.c_str()) == 0) return target;
    }
    return std::nullopt;  // the part file stays
  }
  elog_append("received file dropped: no free name left for " + log_text_cut(entry.name));
  ::unlink(entry.part_path.c_str());
  return std::nullopt;
}

// Writes all of `data` to `fd`; false on an error.
bool write_all_fd(int fd, std::span<const std::uint8_t> data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data = data.subspan(static_cast<std::size_t>(n));
  }
  return true;
}

// Writes one block's bytes to its file (on whichever thread runs it).
void write_block(IncomingFile& entry, std::span<const std::uint8_t> bytes, std::atomic<bool>& error) {
  if (entry.write_failed || !entry.file) return;
  if (!write_all_fd(entry.file.get(), bytes)) {
    entry.write_failed = true;
    error.store(true);
  }
}

// Hands the current block to the workers (started now if need be) and moves
// on to the next block, once both workers are done with it.
void queue_block(ReceiveBlocks& p) {
  if (p.used == 0) return;
  if (!p.writer) p.writer = std::make_unique<TransferWorker>(RECEIVE_BLOCKS);
  if (!p.hasher) p.hasher = std::make_unique<TransferWorker>(RECEIVE_BLOCKS);
  IncomingFile* entry = p.owner;
  std::atomic<bool>* error = &p.write_error;
  const std::span<const std::uint8_t> bytes(p.blocks[p.current].get(), p.used);
  p.written[p.current] = p.writer->queue([entry, bytes, error] { write_block(*entry, bytes, *error); });
  p.hashed[p.current] = p.hasher->queue([entry, bytes] { sha256_update(entry->hasher, bytes); });
  p.current = (p.current + 1) % RECEIVE_BLOCKS;
  p.used = 0;
  if (p.current < p.blocks.size()) {
    // The next block is the oldest. While a worker still has it, go on once
    // half the blocks are free rather than wake up for every block.
    const std::size_t half = (p.current + RECEIVE_BLOCKS / 2 - 1) % RECEIVE_BLOCKS;
    if (!p.writer->is_done(p.written[p.current])) p.writer->wait(p.written[half]);
    if (!p.hasher->is_done(p.hashed[p.current])) p.hasher->wait(p.hashed[half]);
  }
}

// Takes the bytes of a chunk for `entry`.
void gather(ReceiveBlocks& p, IncomingFile& entry, std::span<const std::uint8_t> data) {
  if (p.owner != &entry) {
    queue_block(p);
    p.owner = &entry;
  }
  while (!data.empty()) {
    if (p.current == p.blocks.size()) {
      p.blocks.push_back(std::make_unique_for_overwrite<std::uint8_t[]>(RECEIVE_BLOCK));
      p.written.push_back(0);
      p.hashed.push_back(0);
    }
    const std::size_t n = std::min(data.size(), RECEIVE_BLOCK - p.used);
    std::memcpy(p.blocks[p.current].get() + p.used, data.data(), n);
    p.used += n;
    data = data.subspan(n);
    if (p.used == RECEIVE_BLOCK) queue_block(p);
  }
}

// Every byte gathered so far is written and hashed: before a file's digest
// is read, its descriptor closed or its entry replaced or dropped. Without
// workers (small files so far) the gathered bytes are done here.
void settle(ReceiveBlocks& p) {
  if (p.used > 0 && !p.writer) {
    const std::span<const std::uint8_t> bytes(p.blocks[p.current].get(), p.used);
    write_block(*p.owner, bytes, p.write_error);
    sha256_update(p.owner->hasher, bytes);
    p.used = 0;
  }
  queue_block(p);
  if (p.writer) p.writer->wait_all();
  if (p.hasher) p.hasher->wait_all();
  p.owner = nullptr;
}

void fail_entry(IncomingFile& entry) {
  entry.file.reset();
  ::unlink(entry.part_path.c_str());
  entry.failed = true;
}

}  // namespace

OwnedFd& OwnedFd::operator=(OwnedFd&& other) noexcept {
  if (this != &other) {
    reset();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

void OwnedFd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

PartTag::PartTag() : seq_(next_tag.fetch_add(1)) {
  text_ = std::to_string(::getpid()) + "-" + std::to_string(seq_);
  std::lock_guard lock(live_tags_mutex);
  live_tags.insert(seq_);
}

PartTag::~PartTag() {
  if (seq_ == 0) return;
  std::lock_guard lock(live_tags_mutex);
  live_tags.erase(seq_);
}

std::optional<std::string> sanitize_received_name(std::string_view name) {
  const auto cut = name.find_last_of("/\\");
  if (cut != std::string_view::npos) name.remove_prefix(cut + 1);
  std::string clean(name);
  // A NUL would cut the path short and other control characters have no
  // business in a file name.
  for (char& c : clean) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7f) c = '_';
  }
  if (clean.empty() || clean == "." || clean == "..") return std::nullopt;
  return clean;
}

namespace {

// The name's stem and its extension with the dot ("" when it has none).
std::pair<std::string_view, std::string_view> split_extension(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || name == "..") return {name, {}};
  return {name.substr(0, dot), name.substr(dot)};
}

// At most `max` bytes of the text, never ending inside a UTF-8 sequence.
std::string_view utf8_prefix(std::string_view text, std::size_t max) {
  if (text.size() <= max) return text;
  std::size_t end = max;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

}  // namespace

std::string numbered_name(std::string_view name, int i) {
  const auto [stem, ext] = split_extension(name);
  return std::string(stem) + " (" + std::to_string(i) + ")" + std::string(ext);
}

std::string fitted_name(std::string_view name, int i, std::size_t max_bytes) {
  std::string full = i == 1 ? std::string(name) : numbered_name(name, i);
  if (full.size() <= max_bytes) return full;
  const std::string number = i == 1 ? std::string() : " (" + std::to_string(i) + ")";
  const auto [stem, ext] = split_extension(name);
  const std::size_t kept = number.size() + ext.size();
  if (kept < max_bytes) {
    const std::string_view cut = utf8_prefix(stem, max_bytes - kept);
    if (!cut.empty()) return std::string(cut) + number + std::string(ext);
  }
  // An extension that leaves no room for the stem is cut with the rest.
  return std::string(utf8_prefix(name, max_bytes - std::min(number.size(), max_bytes))) + number;
}

std::filesystem::path part_path_of(const FileReceiveState& state, std::uint32_t id) {
  return state.dir / (".recv-" + state.tag.text() + "-" + std::to_string(id) + ".part");
}

void recv_file_batch(FileReceiveState& state, std::uint32_t count) {
  state.batch_expected = count;
  state.batch_received = 0;
  state.completed.clear();
}

void recv_file_start(FileReceiveState& state, std::uint32_t id, std::string_view name, std::uint64_t size) {
  auto clean = sanitize_received_name(name);
  if (!clean) return;
  if (!state.incoming.contains(id) && state.incoming.size() >= RECEIVE_INCOMING_MAX) return;
  if (!create_dir_all(state.dir)) return;
  IncomingFile entry;
  entry.id = id;
  entry.part_path = part_path_of(state, id);
  entry.name = std::move(*clean);
  remove_leftovers(state, id);
  // An entry replaced below must be left alone by the workers first.
  if (state.incoming.contains(id)) settle(state.pending);
  ::unlink(entry.part_path.c_str());
  if (size <= TRANSFER_FILE_MAX) {
    const int fd = ::open(entry.part_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return;
    entry.file = OwnedFd(fd);
  } else {
    entry.failed = true;
  }
  state.incoming.insert_or_assign(id, std::move(entry));
}

void recv_file_chunk(FileReceiveState& state, std::uint32_t id, std::span<const std::uint8_t> data) {
  if (state.pending.write_error.load()) {
    // A write failed on the writer: its file is closed and its part file
    // removed now, not after the rest of it arrived.
    settle(state.pending);
    state.pending.write_error.store(false);
    for (auto& [_, e] : state.incoming) {
      if (e.write_failed && !e.failed) fail_entry(e);
    }
  }
  auto it = state.incoming.find(id);
  if (it == state.incoming.end() || it->second.failed) return;
  IncomingFile& entry = it->second;
  if (data.size() > TRANSFER_FILE_MAX - entry.received || !entry.file) {
    settle(state.pending);  // the writer is done with the descriptor
    fail_entry(entry);
    return;
  }
  gather(state.pending, entry, data);
  entry.received += data.size();
}

std::optional<std::vector<std::string>> recv_file_end(FileReceiveState& state, std::uint32_t id,
                                                      const Digest& digest) {
  auto node = state.incoming.extract(id);
  if (node.empty()) return std::nullopt;
  IncomingFile& entry = node.mapped();
  bool succeeded = false;
  settle(state.pending);
  entry.file.reset();  // closed before the part file is moved
  if (!entry.failed && !entry.write_failed && sha256_finalize(entry.hasher) == digest) {
    if (auto final_path = claim_final_name(entry, state.dir)) {
      state.completed.push_back(final_path->string());
      succeeded = true;
    }
  } else {
    ::unlink(entry.part_path.c_str());
  }
  ++state.batch_received;
  if (state.batch_expected > 0) {
    if (state.batch_received < state.batch_expected) return std::nullopt;
    state.batch_expected = 0;
    state.batch_received = 0;
    if (state.completed.empty()) return std::nullopt;
    return std::exchange(state.completed, {});
  }
  if (!succeeded) return std::nullopt;
  return std::exchange(state.completed, {});
}

void recv_blob_start(BlobReceive& blob, std::uint64_t size) {
  blob.reset();
  if (size == 0 || size > TRANSFER_IMAGE_MAX) return;
  blob.emplace();
  blob->reserve(static_cast<std::size_t>(size));
}

void recv_blob_chunk(BlobReceive& blob, std::span<const std::uint8_t> data) {
  if (!blob) return;
  if (data.size() > TRANSFER_IMAGE_MAX - blob->size()) {
    blob.reset();
    return;
  }
  blob->insert(blob->end(), data.begin(), data.end());
}

std::optional<std::vector<std::uint8_t>> recv_blob_end(BlobReceive& blob, const Digest& digest) {
  if (!blob) return std::nullopt;
  std::vector<std::uint8_t> bytes = std::move(*blob);
  blob.reset();
  if (sha256_digest(bytes) != digest) return std::nullopt;
  return bytes;
}

}  // namespace bw
