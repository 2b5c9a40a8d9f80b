// Test-side access to the simulated desktop that the platform tables loaded:
// its command function (see docs/architecture.md for the commands) and a few
// of its C functions that only tests need (reading UUID bytes).
//
// SimDesk::get() loads the platform's event table first (which opens the
// simulated desktop library) and then binds to that same loaded library, so
// commands act on the very desktop the code under test uses. Any thread.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bw::test {

class SimDesk {
 public:
  // The desktop of this process; aborts when the library is not loaded (a
  // test that uses it must run with the default platform libraries).
  static SimDesk& get();

  // Runs command text; the reply, or the "error: ..." reply as the error.
  std::expected<std::string, std::string> run(std::string_view command);

  // Runs command text; the reply, or the error reply itself (tests compare it).
  std::string operator()(std::string_view command);

  // The journal since the last take, one entry per element; clears it.
  std::vector<std::string> journal_take();

  // One field ("live", "bad_releases", ...) of the `objects` reply.
  long object_stat(std::string_view key);

  // Every error counter of `objects` is zero (bad releases, uses, messages,
  // autoreleases without a pool).
  bool clean();

  // Pasteboard contents: text and PNG bytes (none when absent), file entries
  // ("nil" and "noutf8" entries are left out).
  std::optional<std::string> pasteboard_text();
  std::optional<std::vector<std::uint8_t>> pasteboard_png();
  std::vector<std::string> pasteboard_files();
  long pasteboard_change();

  // The bytes of a UUID object of the simulated desktop.
  std::array<std::uint8_t, 16> uuid_bytes(const void* uuid);

  // A function the library exports (null when it has none).
  void* symbol(const char* name);

 private:
  explicit SimDesk(void* handle);
  using CommandFn = int (*)(const char*, char*, std::size_t, std::size_t*);
  void* handle_;
  CommandFn command_;
};

}  // namespace bw::test
