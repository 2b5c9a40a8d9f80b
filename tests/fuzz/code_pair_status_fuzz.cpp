// The status reply the requesting side follows, and the answer's reply.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "account/code_pairing.h"
#include "foundation/json.h"
#include "fuzz/fuzz_target.h"

BW_FUZZ_TARGET(code_pair_status) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto body = bw::json_parse(text);
  if (!body) return 0;
  (void)bw::judge_code_pair_status(*body);
  (void)bw::json_opt_string(*body, "token_digest");
  return 0;
}
