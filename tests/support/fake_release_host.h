// A stand-in for the release server: a small HTTP/1.1 server on 127.0.0.1
// with an ephemeral port that serves the release manifest at
// /releases/brindlewave-latest.json and the published package at
// /packages/<file>. Tests run the real `curl` against it and hand its
// addresses to the updater through the options value.
//
// Switches for failures: a manifest whose size or digest does not match the
// package, a package body trickled in slow chunks, redirects (every request
// first answered with 302 to the same path under /moved), a broken manifest
// text, an HTTP error for the package, and an address where nothing listens
// (for an unreachable primary location).
//
// Threads: one accept thread and one per connection, ended and joined by the
// destructor (a slow body is cut short then). Every member may be called from
// any thread; one lock guards the configuration and the record.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace bw::test {

class FakeReleaseHost {
 public:
  FakeReleaseHost();
  ~FakeReleaseHost();
  FakeReleaseHost(const FakeReleaseHost&) = delete;
  FakeReleaseHost& operator=(const FakeReleaseHost&) = delete;

  // "http://127.0.0.1:<port>"
  std::string base_url() const;
  // base_url() + "/releases/brindlewave-latest.json"
  std::string manifest_url() const;
  // An address on 127.0.0.1 whose port is held by a socket that never
  // listens: connections to it are refused for the host's whole life.
  std::string unreachable_url() const;

  // Publishes a release: the manifest names `version` with one "macos"
  // package served at /packages/<file_name> (its size and digest are those of
  // `package`, unless a switch says otherwise).
  void publish(std::string version, std::string package, std::string file_name = "Brindlewave.zip");
  // The manifest text as published now (after the switches).
  std::string manifest_text() const;

  // --- switches ---
  // The package served is one byte longer than the manifest says.
  void set_wrong_size(bool on);
  // The package served has its last byte changed (same size).
  void set_wrong_digest(bool on);
  // The package body goes out in chunks of `chunk` bytes with `pause` between.
  void set_slow_body(std::size_t chunk, std::chrono::milliseconds pause);
  // Every request is first answered with a 302 to the same path under /moved.
  void set_redirect(bool on);
  // Serve exactly this text as the manifest (none: the generated one).
  void set_manifest_override(std::optional<std::string> text);
  // Answer package requests with this HTTP status and no package (0: serve).
  void set_package_status(int status);
  // The url written into the manifest for the package (none: our own).
  void set_package_url_override(std::optional<std::string> url);

  // --- the record ---
  // Request targets in arrival order.
  std::vector<std::string> requests() const;

 private:
  void accept_loop();
  void serve_connection(int fd);
  bool pause_or_stop(std::chrono::milliseconds wait);  // false when stopping

  int listen_fd_ = -1;
  int dead_fd_ = -1;  // bound, never listening
  int wake_pipe_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  std::uint16_t dead_port_ = 0;
  std::thread accept_thread_;
  std::vector<std::thread> connection_threads_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::string version_ = "0.0.0";
  std::string package_;
  std::string file_name_ = "Brindlewave.zip";
  bool wrong_size_ = false;
  bool wrong_digest_ = false;
  std::size_t slow_chunk_ = 0;
  std::chrono::milliseconds slow_pause_{0};
  bool redirect_ = false;
  std::optional<std::string> manifest_override_;
  int package_status_ = 0;
  std::optional<std::string> package_url_override_;
  std::vector<std::string> record_;
};

}  // namespace bw::test
