// hex_decode over any text (secrets and digests from files and the service):
// what it accepts re-encodes to the same text up to letter case.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "foundation/text.h"
#include "fuzz/fuzz_check.h"
#include "fuzz/fuzz_target.h"

BW_FUZZ_TARGET(hex_decode) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto bytes = bw::hex_decode(text);
  if (!bytes) return 0;
  BW_FUZZ_CHECK(bytes->size() * 2 == size);
  std::string lower(text);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  BW_FUZZ_CHECK(bw::hex_encode(bytes->data(), bytes->size()) == lower);
  return 0;
}
