// The lines on the single-instance port, from any local program: a line that
// is accepted names a user id, fits in one read, and is exactly the line we
// would write for that id.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "shell/single_instance.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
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
