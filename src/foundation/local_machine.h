// What this computer says about itself in the machine list and to peers: its
// display name, operating-system text and main display size.
//
// The display size comes from the platform layer, which the foundation may not
// reach: whoever owns the platform (the shell, an engine host, a test) hands
// in a provider once at start. Until one is set the size reads as 0 x 0, the
// same as when the platform's display functions are missing.
//
// Thread-safe: the provider sits behind a process-wide lock; it is copied out
// and called outside that lock, so it may be slow or take locks of its own.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace bw {

struct DisplaySize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const DisplaySize&) const = default;
};

// Returns the main display's size in pixels (0 where unknown).
using DisplaySizeProvider = std::function<DisplaySize()>;

// Installs (or, with an empty function, removes) the process's provider.
void set_display_size_provider(DisplaySizeProvider provider);

struct LocalMachineInfo {
  std::string name;
  std::string os;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const LocalMachineInfo&) const = default;
};

// The operating-system text of this computer. The program is built for macOS;
// on other hosts the simulated desktop stands in for a Mac, so this is
// "macos" everywhere.
std::string_view local_os_text();

// The name shown for this computer, made from the host-name buffer as the
// system filled it: the text up to the first zero byte (the whole buffer when
// there is none), empty when that is not valid UTF-8, with one trailing
// ".local" removed; "本机" when nothing but whitespace remains.
std::string local_name_from_host(std::string_view host_buffer);

// Name from the host name, os from local_os_text, size from the provider
// (both 0 when either is 0).
LocalMachineInfo local_machine_info();

}  // namespace bw
