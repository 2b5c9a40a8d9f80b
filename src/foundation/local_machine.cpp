/*
 * Builds this computer's entry for the machine list: the name from the host-name buffer, a fixed
 * OS text, and the display size from a provider the platform owner installs. The provider lives in
 * a function-local static guarded by a function-local mutex. local_machine_info copies it under
 * that lock and calls the copy outside it, so a slow provider never holds the lock.
 */
#include "foundation/local_machine.h"

#include <unistd.h>

#include <mutex>

#include "foundation/text.h"

namespace bw {
namespace {

std::mutex& provider_mutex() {
  static std::mutex m;
  return m;
}

DisplaySizeProvider& provider_slot() {
  static DisplaySizeProvider p;
  return p;
}

// Only Unicode white space (or nothing at all).
bool is_blank(std::string_view text) { return trim_unicode_whitespace_end(text).empty(); }

}  // namespace

void set_display_size_provider(DisplaySizeProvider provider) {
  std::lock_guard lock(provider_mutex());
  provider_slot() = std::move(provider);
}

std::string_view local_os_text() { return "macos"; }

std::string local_name_from_host(std::string_view host_buffer) {
  // When gethostname fills all 256 bytes with no zero byte, find returns npos and the whole buffer
  // is kept.
  std::string_view name = host_buffer.substr(0, host_buffer.find('\0'));
  if (!is_valid_utf8(name)) name = {};
  constexpr std::string_view suffix = ".local";
  if (name.ends_with(suffix)) name.remove_suffix(suffix.size());
  if (is_blank(name)) return "本机";
  return std::string(name);
}

LocalMachineInfo local_machine_info() {
  LocalMachineInfo info;
  info.os = std::string(local_os_text());

  char buf[256] = {};
  if (::gethostname(buf, sizeof buf) == 0) {
    info.name = local_name_from_host(std::string_view(buf, sizeof buf));
  } else {
    // An empty view gives the fallback name "本机".
    info.name = local_name_from_host({});
  }

  DisplaySizeProvider provider;
  {
    std::lock_guard lock(provider_mutex());
    provider = provider_slot();
  }
  if (provider) {
    DisplaySize size;
    try {
      size = provider();
    } catch (...) {
      size = {};  // a failing provider reads as an unknown display
    }
    // The size is taken only when both sides are known; a reply of 1920 x 0 leaves the info at 0 x
    // 0.
    if (size.width != 0 && size.height != 0) {
      info.width = size.width;
      info.height = size.height;
    }
  }
  return info;
}

}  // namespace bw
