/*
 * Serves a fake release manifest and package over HTTP on the loopback interface for tests. The
 * constructor opens a listening socket and a bound socket that never listens, then starts
 * accept_loop, which starts one thread per connection running serve_connection. That thread reads
 * only the request head, records its target, and answers with a redirect, the manifest, the
 * package or a 404. Every switch and the request record sit behind mu_, and each connection reads
 * them while it answers, so a setter affects later requests. The destructor sets stopping_, wakes
 * accept_loop through the pipe and pause_or_stop through cv_, then joins every thread before
 * closing the descriptors.
 */
#include "support/fake_release_host.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "foundation/json.h"
#include "foundation/sha256.h"
#include "foundation/text.h"

namespace bw::test {
namespace {

constexpr std::string_view kManifestPath = "/releases/brindlewave-latest.json";
constexpr std::string_view kMovedPrefix = "/moved";

// send may write only part of the buffer, so this loops on the remaining data. It returns false
// once the peer is gone or an error occurs, and callers stop writing then. MSG_NOSIGNAL keeps a
// closed peer from raising SIGPIPE in the test process.
bool send_whole(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    // EINTR only interrupts the call, so it is retried with the same remaining data.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

int loopback_socket(std::uint16_t& port, bool listening) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) std::abort();
  const int one = 1;
  if (listening) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) std::abort();
  if (listening && ::listen(fd, 64) != 0) std::abort();
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  return fd;
}

// `extra` must be whole header lines, each ending in CRLF. For example, head(302, "Found", 0,
// "Location: /moved/x\r\n") gives the status line, "Content-Length: 0", "Connection: close", the
// Location line and then the empty line that ends the head.
std::string head(int status, std::string_view reason, std::size_t length, std::string_view extra = {}) {
  return "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) +
         "\r\nContent-Length: " + std::to_string(length) + "\r\nConnection: close\r\n" + std::string(extra) + "\r\n";
}

}  // namespace

// The pipe exists before the accept thread starts, because accept_loop polls its read end.
// FD_CLOEXEC keeps both ends out of any program the tests start.
FakeReleaseHost::FakeReleaseHost() {
  if (::pipe(wake_pipe_) != 0) std::abort();
  for (int fd : wake_pipe_) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  listen_fd_ = loopback_socket(port_, true);
  dead_fd_ = loopback_socket(dead_port_, false);
  accept_thread_ = std::thread([this] { accept_loop(); });
}

// The order matters. stopping_ is set under the lock, so accept_loop and the connection threads
// see it on their next check. notify_all wakes any pause_or_stop, and the pipe byte wakes the poll
// in accept_loop. The accept thread is joined before connection_threads_ is swapped out, so no
// thread can be added after the swap.
FakeReleaseHost::~FakeReleaseHost() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  const char byte = 'x';
  (void)!::write(wake_pipe_[1], &byte, 1);
  if (accept_thread_.joinable()) accept_thread_.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    threads.swap(connection_threads_);
  }
  for (std::thread& t : threads) t.join();
  ::close(listen_fd_);
  ::close(dead_fd_);
  ::close(wake_pipe_[0]);
  ::close(wake_pipe_[1]);
}

std::string FakeReleaseHost::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
std::string FakeReleaseHost::manifest_url() const { return base_url() + std::string(kManifestPath); }
std::string FakeReleaseHost::unreachable_url() const {
  return "http://127.0.0.1:" + std::to_string(dead_port_) + std::string(kManifestPath);
}

void FakeReleaseHost::publish(std::string version, std::string package, std::string file_name) {
  std::lock_guard lock(mu_);
  version_ = std::move(version);
  package_ = std::move(package);
  file_name_ = std::move(file_name);
}

// An override is returned verbatim, and every other field is ignored then. Otherwise the digest
// and size come from package_ as published. wrong_size_ and wrong_digest_ change only the body
// that is served, so the manifest then disagrees with the download. The package url points at this
// host unless package_url_override_ is set.
std::string FakeReleaseHost::manifest_text() const {
  std::lock_guard lock(mu_);
  if (manifest_override_) return *manifest_override_;
  const Digest digest = sha256_digest(package_);
  JsonValue macos = JsonValue::object();
  macos.add("url", package_url_override_ ? *package_url_override_ : base_url() + "/packages/" + file_name_);
  macos.add("sha256", hex_encode(digest.data(), digest.size()));
  // JSON numbers are doubles, hence the cast.
  macos.add("size", static_cast<double>(package_.size()));
  JsonValue packages = JsonValue::object();
  packages.add("macos", std::move(macos));
  JsonValue doc = JsonValue::object();
  doc.add("version", version_);
  doc.add("released_at", "2026-12-01");
  doc.add("notes", "修复了一些问题");
  doc.add("packages", std::move(packages));
  return json_to_text(doc);
}

void FakeReleaseHost::set_wrong_size(bool on) {
  std::lock_guard lock(mu_);
  wrong_size_ = on;
}
void FakeReleaseHost::set_wrong_digest(bool on) {
  std::lock_guard lock(mu_);
  wrong_digest_ = on;
}
void FakeReleaseHost::set_slow_body(std::size_t chunk, std::chrono::milliseconds pause) {
  std::lock_guard lock(mu_);
  slow_chunk_ = chunk;
  slow_pause_ = pause;
}
void FakeReleaseHost::set_redirect(bool on) {
  std::lock_guard lock(mu_);
  redirect_ = on;
}
void FakeReleaseHost::set_manifest_override(std::optional<std::string> text) {
  std::lock_guard lock(mu_);
  manifest_override_ = std::move(text);
}
void FakeReleaseHost::set_package_status(int status) {
  std::lock_guard lock(mu_);
  package_status_ = status;
}
void FakeReleaseHost::set_package_url_override(std::optional<std::string> url) {
  std::lock_guard lock(mu_);
  package_url_override_ = std::move(url);
}

std::vector<std::string> FakeReleaseHost::requests() const {
  std::lock_guard lock(mu_);
  return record_;
}

// Blocks in poll with no timeout on both the listener and the wake pipe. The pipe is checked
// before accept, so shutdown wins over a pending connection. stopping_ is checked again under mu_
// before a thread is added, so the destructor's swap of connection_threads_ cannot miss one.
void FakeReleaseHost::accept_loop() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_pipe_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    const int fd = ::accept(listen_fd_, nullptr, nullptr);
    // A failed accept goes back to poll.
    if (fd < 0) continue;
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    std::lock_guard lock(mu_);
    if (stopping_) {
      ::close(fd);
      return;
    }
    // The thread owns fd and closes it after serving. An exception escaping a std::thread function
    // would call std::terminate, so every exception is swallowed and fd is still closed.
    connection_threads_.emplace_back([this, fd] {
      try {
        serve_connection(fd);
      } catch (...) {
      }
      ::close(fd);
    });
  }
}

// wait_for with a predicate returns the predicate's value. The result is therefore true only when
// the whole wait passed without stopping_ being set.
bool FakeReleaseHost::pause_or_stop(std::chrono::milliseconds wait) {
  std::unique_lock lock(mu_);
  return !cv_.wait_for(lock, wait, [this] { return stopping_; });
}

void FakeReleaseHost::serve_connection(int fd) {
  // A GET has no body: the head is all we read.
  std::string data;
  char buf[4096];
  // Polls in 100 ms slices, so a client that sends nothing still lets the destructor end this
  // thread. It returns without a reply when the peer closes or errors, or when the head passes 64
  // KiB.
  while (data.find("\r\n\r\n") == std::string::npos) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) == 0) {
      std::lock_guard lock(mu_);
      if (stopping_) return;
      continue;
    }
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0 || data.size() > 65536) return;
    data.append(buf, static_cast<std::size_t>(n));
  }
  // The target is the text between the first two spaces of the request line. For example, "GET
  // /packages/a.zip HTTP/1.1" gives "/packages/a.zip".
  const std::size_t sp1 = data.find(' ');
  const std::size_t sp2 = data.find(' ', sp1 + 1);
  if (sp1 == std::string::npos || sp2 == std::string::npos) return;
  std::string target = data.substr(sp1 + 1, sp2 - sp1 - 1);

  bool redirect;
  {
    std::lock_guard lock(mu_);
    // The target is recorded before any redirect, so with redirects on one fetch is recorded
    // twice: "/x" and then "/moved/x".
    record_.push_back(target);
    redirect = redirect_;
  }
  // A /moved path is served as the path without the prefix and is never redirected again, so
  // redirect mode gives exactly one hop.
  if (target.starts_with(kMovedPrefix)) {
    target.erase(0, kMovedPrefix.size());
  } else if (redirect) {
    send_whole(fd, head(302, "Found", 0, "Location: " + std::string(kMovedPrefix) + target + "\r\n"));
    return;
  }

  if (target == kManifestPath) {
    const std::string body = manifest_text();
    send_whole(fd, head(200, "OK", body.size(), "Content-Type: application/json\r\n") + body);
    return;
  }
  if (target.starts_with("/packages/")) {
    std::string body;
    int status;
    std::size_t chunk;
    std::chrono::milliseconds pause;
    {
      std::lock_guard lock(mu_);
      status = package_status_;
      // Any name other than the published file name gets 404, even when package_status_ is 0.
      if (target != "/packages/" + file_name_) status = 404;
      body = package_;
      // XOR with 0x5a always changes the byte and keeps the size. An empty package has no byte to
      // change.
      if (wrong_digest_ && !body.empty()) body.back() = static_cast<char>(body.back() ^ 0x5a);
      if (wrong_size_) body.push_back('!');
      chunk = slow_chunk_;
      pause = slow_pause_;
    }
    if (status != 0) {
      const std::string text = "no package here\n";
      send_whole(fd, head(status, "Not Found", text.size()) + text);
      return;
    }
    // Content-Length is the size of the altered body. If the head cannot be sent, nothing more is
    // written.
    if (!send_whole(fd, head(200, "OK", body.size(), "Content-Type: application/zip\r\n"))) return;
    if (chunk == 0) {
      send_whole(fd, body);
      return;
    }
    std::string_view rest = body;
    while (!rest.empty()) {
      const std::size_t n = std::min(chunk, rest.size());
      if (!send_whole(fd, rest.substr(0, n))) return;
      rest.remove_prefix(n);
      // Pauses only between chunks. When stopping cuts the pause short, the client gets fewer
      // bytes than Content-Length promised. For example, a 10-byte body with chunk 4 goes out as 4
      // bytes, a pause, 4 bytes, a pause, then 2 bytes.
      if (!rest.empty() && !pause_or_stop(pause)) return;
    }
    return;
  }
  const std::string text = "not found\n";
  send_whole(fd, head(404, "Not Found", text.size()) + text);
}

}  // namespace bw::test
