// The incoming code-pairing list and the error bodies the poll maps.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "account/code_pairing.h"
#include "foundation/json.h"
#include "fuzz/fuzz_target.h"

BW_FUZZ_TARGET(code_pair_incoming) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto body = bw::json_parse(text);
  if (!body) return 0;
  (void)bw::incoming_code_pair_requests(*body);
  (void)bw::pair_code_error_message(400, *body);
  return 0;
}
