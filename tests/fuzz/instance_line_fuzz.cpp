// The lines on the single-instance port, from any local program: a line that
// is accepted names a user id, fits in one read, and is exactly the line we
// would write for that id.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "fuzz/fuzz_target.h"
#include "shell/single_instance.h"

BW_FUZZ_TARGET(instance_line) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  if (auto uid = bw::parse_instance_hello(line)) {
    const std::string again = bw::instance_hello_line(*uid);
    BW_FUZZ_CHECK(again.size() <= bw::INSTANCE_LINE_MAX);
    BW_FUZZ_CHECK(again == std::string(line) + "\n");
  }
  if (auto uid = bw::parse_instance_answer(line)) {
    const std::string again = bw::instance_answer_line(*uid);
    BW_FUZZ_CHECK(again.size() <= bw::INSTANCE_LINE_MAX);
    BW_FUZZ_CHECK(again == std::string(line) + "\n");
  }
  return 0;
}
