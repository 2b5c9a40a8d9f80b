// relayseen.json as found on disk (damaged, truncated, hand-edited): the
// reader either calls it damaged or gives pairs within the bounds, and what it
// gives writes out and reads back unchanged.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "engine/relay/relay_seen_prefixes.h"
#include "fuzz/fuzz_check.h"
#include "fuzz/fuzz_target.h"

BW_FUZZ_TARGET(relay_seen) {
  const bw::RelaySeenBounds bounds{4, 3};
  const auto pairs = bw::relay_seen_from_text(std::string_view(reinterpret_cast<const char*>(data), size), bounds);
  if (!pairs) return 0;
  BW_FUZZ_CHECK(pairs->size() <= bounds.pairs);
  for (const bw::RelaySeenPair& p : *pairs) BW_FUZZ_CHECK(p.prefixes.size() <= bounds.per_pair);
  const auto back = bw::relay_seen_from_text(bw::relay_seen_to_text(*pairs), bounds);
  BW_FUZZ_CHECK(back.has_value());
  BW_FUZZ_CHECK(*back == *pairs);
  return 0;
}
