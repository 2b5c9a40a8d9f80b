// A page's message to the shell: parsing never crashes, and whatever parses
// has a known op and, for window messages, a known action.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "fuzz/fuzz_target.h"
#include "shell/page_messages.h"

BW_FUZZ_TARGET(page_message) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto message = bw::parse_page_message(text);
  if (message && message->op == bw::PageMessage::Op::Window && !bw::is_window_action(message->action)) std::abort();
  if (message && message->op == bw::PageMessage::Op::Invoke && !message->value.is_object()) std::abort();
  return 0;
}
