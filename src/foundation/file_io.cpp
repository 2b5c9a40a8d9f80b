/*
 * Small POSIX file helpers that report failures as Status or Result: whole-file write and read, an
 * atomic replace through a uniquely named temporary and rename, moving a damaged file aside under
 * a free name, and directory creation, owner-only for the last folder. Both writers go through
 * write_all, which loops over short writes and EINTR, and each helper closes its descriptor on
 * every path.
 */
#include "foundation/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>

namespace bw {
namespace {

Status write_all(int fd, std::string_view text) {
  const char* p = text.data();
  std::size_t left = text.size();
  // write may take fewer bytes than asked; the loop advances past each partial write until nothing
  // is left.
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(error_from_errno(errno));
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace

Status write_text_file(const std::filesystem::path& path, std::string_view text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(error_from_errno(errno));
  Status st = write_all(fd, text);
  // A close error is reported only when writing succeeded, so the first error is the one returned.
  if (::close(fd) != 0 && st) st = std::unexpected(error_from_errno(errno));
  return st;
}

Status replace_file_atomically(const std::filesystem::path& path, std::string_view text, std::string_view tmp_suffix) {
  static std::atomic<std::uint64_t> counter{0};
  std::filesystem::path tmp = path;
  // The temporary is the path plus "." pid "." counter and the suffix, e.g.
  // "state.json.412.0.tmp", unique between threads of one process and between processes.
  tmp += "." + std::to_string(::getpid()) + "." + std::to_string(counter.fetch_add(1)) + std::string(tmp_suffix);
  // O_EXCL and O_NOFOLLOW refuse a name that already exists or is a link; mode 0600 keeps the
  // contents owner-only.
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(error_from_errno(errno));
  Status st = write_all(fd, text);
  // fsync comes before the rename so the final name never points at data still unwritten after a
  // crash.
  if (st && ::fsync(fd) != 0) st = std::unexpected(error_from_errno(errno));
  if (::close(fd) != 0 && st) st = std::unexpected(error_from_errno(errno));
  if (st && ::rename(tmp.c_str(), path.c_str()) != 0) st = std::unexpected(error_from_errno(errno));
  // On any failure the temporary is removed; the original is untouched unless the rename
  // succeeded.
  if (!st) ::unlink(tmp.c_str());
  return st;
}

Result<std::string> read_text_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(error_from_errno(errno));
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // An interrupted read is retried; any other error closes the descriptor and is returned.
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return std::unexpected(error_from_errno(err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

Result<std::filesystem::path> set_damaged_file_aside(const std::filesystem::path& path) {
  const auto secs =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  const std::string base = path.filename().string() + ".damaged-" + std::to_string(secs);
  for (int n = 0; n < 1000; ++n) {
    const std::filesystem::path aside = path.parent_path() / (n == 0 ? base : base + "." + std::to_string(n));
    std::error_code ec;
    // symlink_status makes a dangling link count as taken; an error from it counts as the name
    // being free.
    if (std::filesystem::exists(std::filesystem::symlink_status(aside, ec))) continue;
    if (::rename(path.c_str(), aside.c_str()) != 0) return std::unexpected(error_from_errno(errno));
    return aside;
  }
  return std::unexpected(Error{ErrorKind::Other, "no free name to set the damaged file aside"});
}

Status create_dir_all(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  // The error code's value is taken as an errno for the kind and the text.
  if (ec) return std::unexpected(error_from_errno(ec.value()));
  return {};
}

Status create_private_dir_all(const std::filesystem::path& given) {
  // "…/config/" names the folder "…/config": without its trailing separators,
  // the parent below would be the folder itself, made with the wide mode.
  std::filesystem::path path = given;
  while (!path.has_filename() && path.has_relative_path()) path = path.parent_path();
  // An empty path has nothing to create and counts as success.
  if (path.empty()) return {};
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    // An existing directory is accepted as it is; its mode is not changed.
    if (S_ISDIR(st.st_mode)) return {};
    return std::unexpected(Error{ErrorKind::Other, "not a directory: " + path.string()});
  }
  // Parent folders are made with default permissions; only the last folder gets 0700.
  if (path.has_parent_path() && path.parent_path() != path) {
    if (auto r = create_dir_all(path.parent_path()); !r) return r;
  }
  // EEXIST is tolerated for a folder created by someone else between the stat and this mkdir.
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(error_from_errno(errno));
  return {};
}

}  // namespace bw
