// The hotkey text the pages save into settings.json: a text the parser takes
// names only known modifier bits and a key code it also takes back.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "foundation/hotkeys.h"
#include "fuzz/fuzz_check.h"
#include "fuzz/fuzz_target.h"

BW_FUZZ_TARGET(hotkey_keys) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto keys = bw::parse_hotkey_keys(text);
  if (!keys) return 0;
  BW_FUZZ_CHECK((keys->modifiers & ~0x0F) == 0);
  BW_FUZZ_CHECK(keys->modifiers != 0);
  BW_FUZZ_CHECK(keys->key != 0 && keys->key < 256);
  // Parsing is pure: the same text gives the same keys.
  BW_FUZZ_CHECK(bw::parse_hotkey_keys(text) == keys);
  return 0;
}
