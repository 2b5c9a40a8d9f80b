/*
 * Binds the test helpers to the simulated desktop library that the platform tables have already
 * loaded, then passes command text to that library's exported command function and parses its text
 * replies. get() builds one SimDesk per process on first use. Every other method goes through
 * run() or the call operator. Replies are plain text: "hex:"-prefixed byte strings,
 * newline-separated lists, or space-separated key=value fields.
 */
#include "support/simdesk_driver.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "foundation/text.h"
#include "platform/os_tables.h"

namespace bw::test {
namespace {

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::optional<std::vector<std::uint8_t>> hex_reply(const std::string& reply) {
  // A reply must start with "hex:"; any other reply, such as an error, counts as absent.
  if (reply.rfind("hex:", 0) != 0) return std::nullopt;
  // A bare "hex:" is present but empty, which is not the same as an absent reply.
  if (reply.size() == 4) return std::vector<std::uint8_t>{};
  return hex_decode(std::string_view(reply).substr(4));
}

}  // namespace

SimDesk& SimDesk::get() {
  // The lambda runs only once, the first time get() is called. RTLD_NOLOAD returns a handle only
  // for a library that is already loaded, so no second copy is ever loaded. The first listed path
  // that is loaded wins.
  static SimDesk* desk = [] {
    (void)event_api();  // opens the library the way the code under test does
    for (const auto& path : active_platform_libraries().event) {
      if (void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD)) return new SimDesk(handle);
    }
    std::fprintf(stderr, "simulated desktop library is not loaded\n");
    std::abort();
  }();
  return *desk;
}

SimDesk::SimDesk(void* handle) : handle_(handle) {
  command_ = reinterpret_cast<CommandFn>(::dlsym(handle, "bw_simdesk_command"));
  if (command_ == nullptr) {
    std::fprintf(stderr, "bw_simdesk_command not found\n");
    std::abort();
  }
}

std::expected<std::string, std::string> SimDesk::run(std::string_view command) {
  const std::string text(command);
  char small[512];
  std::size_t length = 0;
  const int status = command_(text.c_str(), small, sizeof small, &length);
  std::string reply;
  // The first call writes into a 512-byte stack buffer and reports the full length. A longer reply
  // is fetched by a second call with a null command into a buffer one byte larger than that
  // length, then trimmed to the length that call reports.
  if (length < sizeof small) {
    reply.assign(small, length);
  } else {
    reply.resize(length + 1);
    command_(nullptr, reply.data(), reply.size(), &length);
    reply.resize(length);
  }
  if (status != 0) return std::unexpected(reply);
  return reply;
}

std::string SimDesk::operator()(std::string_view command) {
  auto reply = run(command);
  return reply ? *reply : reply.error();
}

std::vector<std::string> SimDesk::journal_take() { return lines_of((*this)("journal take")); }

long SimDesk::object_stat(std::string_view key) {
  const std::string reply = (*this)("objects");
  const std::string needle = std::string(key) + "=";
  std::size_t at = 0;
  while ((at = reply.find(needle, at)) != std::string::npos) {
    // A match counts only at the start of the reply or after a space. For "bad_uses=", a reply
    // "x_bad_uses=2 bad_uses=0" skips the first hit and returns 0. A key that never matches gives
    // -1.
    if (at == 0 || reply[at - 1] == ' ') return std::strtol(reply.c_str() + at + needle.size(), nullptr, 10);
    at += needle.size();
  }
  return -1;
}

bool SimDesk::clean() {
  // A missing field reads as -1, so it also makes clean() false.
  return object_stat("bad_releases") == 0 && object_stat("bad_uses") == 0 && object_stat("bad_messages") == 0 &&
         object_stat("no_pool") == 0;
}

std::optional<std::string> SimDesk::pasteboard_text() {
  auto bytes = hex_reply((*this)("pasteboard text"));
  if (!bytes) return std::nullopt;
  return std::string(bytes->begin(), bytes->end());
}

std::optional<std::vector<std::uint8_t>> SimDesk::pasteboard_png() { return hex_reply((*this)("pasteboard png")); }

std::vector<std::string> SimDesk::pasteboard_files() {
  std::vector<std::string> files;
  for (const auto& line : lines_of((*this)("pasteboard files"))) {
    if (auto bytes = hex_reply(line)) files.emplace_back(bytes->begin(), bytes->end());
  }
  return files;
}

long SimDesk::pasteboard_change() {
  const std::string reply = (*this)("pasteboard");
  return std::strtol(reply.c_str() + reply.find("change=") + 7, nullptr, 10);
}

std::array<std::uint8_t, 16> SimDesk::uuid_bytes(const void* uuid) {
  struct Bytes {
    std::uint8_t b[16];
  };
  // The function returns a 16-byte struct by value, so the cast uses a struct of the same size. If
  // the symbol is absent, the result stays all zero.
  auto fn = reinterpret_cast<Bytes (*)(const void*)>(symbol("CFUUIDGetUUIDBytes"));
  std::array<std::uint8_t, 16> out{};
  if (fn == nullptr) return out;
  const Bytes bytes = fn(uuid);
  for (int i = 0; i < 16; ++i) out[i] = bytes.b[i];
  return out;
}

void* SimDesk::symbol(const char* name) { return ::dlsym(handle_, name); }

}  // namespace bw::test
