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

// Unicode White_Space, for text already known to be valid UTF-8.
bool is_blank(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto b0 = static_cast<unsigned char>(text[i]);
    char32_t cp;
    std::size_t len;
    if (b0 < 0x80) {
      cp = b0, len = 1;
    } else if ((b0 & 0xE0) == 0xC0) {
      cp = b0 & 0x1F, len = 2;
    } else if ((b0 & 0xF0) == 0xE0) {
      cp = b0 & 0x0F, len = 3;
    } else {
      return false;  // four-byte characters are never whitespace
    }
    for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    const bool space = (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
                       (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
                       cp == 0x205F || cp == 0x3000;
    if (!space) return false;
    i += len;
  }
  return true;
}

}  // namespace

void set_display_size_provider(DisplaySizeProvider provider) {
  std::lock_guard lock(provider_mutex());
  provider_slot() = std::move(provider);
}

std::string_view local_os_text() { return "macos"; }

std::string local_name_from_host(std::string_view host_buffer) {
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
    if (size.width != 0 && size.height != 0) {
      info.width = size.width;
      info.height = size.height;
    }
  }
  return info;
}

}  // namespace bw
