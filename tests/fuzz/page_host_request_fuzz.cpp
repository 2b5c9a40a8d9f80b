// The test page host's HTTP request parser on any bytes a browser (or
// anything else on the host) sends: an accepted request stays within the
// limits, every shorter prefix of it is "need more bytes", and a path decodes
// to no more segments than it had.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "fuzz/fuzz_target.h"
#include "support/page_host_request.h"

BW_FUZZ_TARGET(page_host_request) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  bw::test::HttpLimits limits;
  limits.max_head = 512;
  limits.max_body = 256;
  const auto parsed = bw::test::parse_http_request(bytes, limits);
  if (parsed && *parsed) {
    const bw::test::HttpRequest& r = **parsed;
    BW_FUZZ_CHECK(!r.method.empty());
    BW_FUZZ_CHECK(!r.path.empty() && r.path.front() == '/');
    BW_FUZZ_CHECK(r.target.starts_with(r.path));
    BW_FUZZ_CHECK(r.target.size() <= limits.max_target);
    BW_FUZZ_CHECK(r.body.size() <= limits.max_body);
    for (const auto& [name, value] : r.headers) {
      BW_FUZZ_CHECK(std::none_of(name.begin(), name.end(), [](char c) { return c >= 'A' && c <= 'Z'; }));
    }
    const std::size_t whole = bytes.find("\r\n\r\n") + 4 + r.body.size();
    BW_FUZZ_CHECK(whole <= size);
    const auto shorter = bw::test::parse_http_request(bytes.substr(0, whole - 1), limits);
    BW_FUZZ_CHECK(shorter && !*shorter);
  } else if (!parsed) {
    const int s = parsed.error().status;
    BW_FUZZ_CHECK(s == 400 || s == 413 || s == 431 || s == 501 || s == 505);
  } else if (bytes.find("\r\n\r\n") == std::string_view::npos) {
    BW_FUZZ_CHECK(size <= limits.max_head);
  }
  if (const auto decoded = bw::test::decode_path(bytes)) {
    // Escapes never make a NUL (the parser lets no raw one through either).
    BW_FUZZ_CHECK(decoded->find('\0') == std::string::npos || bytes.find('\0') != std::string_view::npos);
    BW_FUZZ_CHECK(std::count(decoded->begin(), decoded->end(), '/') == std::count(bytes.begin(), bytes.end(), '/'));
    BW_FUZZ_CHECK(decoded->size() <= size);
  }
  (void)bw::test::query_value(bytes, "after");
  return 0;
}
