// The beacon's hello line from any host on the LAN: a line it accepts holds
// fields within their limits, and writing those fields out again gives a line
// that parses to the same thing.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "foundation/text.h"
#include "fuzz/fuzz_check.h"
#include "fuzz/fuzz_target.h"
#include "transport/hello_line.h"
#include "transport/os_kind.h"

BW_FUZZ_TARGET(hello_line) {
  const auto line = bw::parse_hello_line(std::span<const uint8_t>(data, size));
  if (!line) return 0;
  BW_FUZZ_CHECK(!line->id.empty() && line->id.size() <= bw::HELLO_ID_MAX_BYTES);
  BW_FUZZ_CHECK(!line->name.empty() && line->name.size() <= bw::HELLO_NAME_MAX_BYTES);
  BW_FUZZ_CHECK(line->port != 0);
  BW_FUZZ_CHECK(bw::is_valid_utf8(line->name));
  const std::string again = bw::format_hello_line(line->id, bw::os_kind_text(line->os), line->port, line->res_w,
                                                  line->res_h, line->name);
  const auto reparsed = bw::parse_hello_line(again);
  BW_FUZZ_CHECK(reparsed.has_value());
  BW_FUZZ_CHECK(*reparsed == *line);
  return 0;
}
