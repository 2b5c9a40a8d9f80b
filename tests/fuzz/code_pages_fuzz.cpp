// The code-signature page check over arbitrary bytes (a downloaded package's
// executable): every offset and count comes from the file, so any input must
// end in a page count or a reason, without reading outside the buffer (the
// sanitizers watch), and the same bytes always give the same answer.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>

#include "fuzz/fuzz_target.h"
#include "updater/code_pages.h"

BW_FUZZ_TARGET(code_pages) {
  const std::span<const uint8_t> bytes(data, size);
  const auto first = bw::verify_code_pages(bytes);
  const auto second = bw::verify_code_pages(bytes);
  if (first != second || (!first && first.error().empty())) {
    std::fprintf(stderr, "property failed: one answer per input, every refusal with a reason\n");
    std::abort();
  }
  return 0;
}
