// Names announced by a peer (FileStart) and paths read from the pasteboard:
// whatever the bytes, a cleaned name is one plain path component without
// control characters, its numbered forms stay one component, and a path's
// last component never holds a "/".
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "engine/transfer/clipboard_echo.h"
#include "engine/transfer/file_receive.h"
#include "fuzz/fuzz_target.h"

namespace {

bool plain_component(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (unsigned char c : name) {
    if (c == '/' || c == '\\' || c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

}  // namespace

BW_FUZZ_TARGET(received_name) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto clean = bw::sanitize_received_name(text)) {
    if (!plain_component(*clean)) std::abort();
    for (int i : {2, 57, 999}) {
      if (!plain_component(bw::numbered_name(*clean, i))) std::abort();
    }
  }
  if (auto last = bw::path_to_text(text)) {
    if (last->empty() || last->find('/') != std::string::npos || *last == "..") std::abort();
  }
  (void)bw::is_echo_of_applied_files({std::string(text)});
  return 0;
}
