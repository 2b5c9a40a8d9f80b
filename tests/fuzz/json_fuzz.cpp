// JSON from outside (state files, account replies): the parser never fails
// badly, and whatever it accepts is written and read back to the same value.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "foundation/json.h"
#include "fuzz/fuzz_check.h"
#include "fuzz/fuzz_target.h"

namespace {

bool has_nan(const bw::JsonValue& v) {
  if (const double* n = v.if_number()) return std::isnan(*n);
  if (const auto* a = v.if_array()) {
    for (const auto& e : *a) if (has_nan(e)) return true;
  }
  if (const auto* o = v.if_object()) {
    for (const auto& m : *o) if (has_nan(m.second)) return true;
  }
  return false;
}

}  // namespace

BW_FUZZ_TARGET(json) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto parsed = bw::json_parse(text);
  if (!parsed) {
    BW_FUZZ_CHECK(!parsed.error().empty());
    return 0;
  }
  BW_FUZZ_CHECK(!has_nan(*parsed));
  const std::string written = bw::json_to_text(*parsed);
  const auto again = bw::json_parse(written);
  BW_FUZZ_CHECK(again.has_value());
  BW_FUZZ_CHECK(*again == *parsed);
  BW_FUZZ_CHECK(bw::json_to_text(*again) == written);
  return 0;
}
