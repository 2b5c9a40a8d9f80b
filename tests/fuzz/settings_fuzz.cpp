// settings.json as found on disk (hand-edited, damaged, from another version):
// the tolerant reader turns any document into settings, and what it makes
// writes out and reads back unchanged.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "foundation/json.h"
#include "foundation/settings.h"
#include "fuzz/fuzz_check.h"
#include "fuzz/fuzz_target.h"

BW_FUZZ_TARGET(settings) {
  const auto parsed = bw::json_parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!parsed) return 0;
  const bw::Settings settings = bw::settings_from_json(*parsed);
  const bw::JsonValue written = bw::settings_to_json(settings);
  const auto text = bw::json_to_text(written);
  const auto back = bw::json_parse(text);
  BW_FUZZ_CHECK(back.has_value());
  const bw::Settings again = bw::settings_from_json(*back);
  BW_FUZZ_CHECK(bw::json_to_text(bw::settings_to_json(again)) == text);
  return 0;
}
