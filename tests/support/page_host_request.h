// The HTTP/1.1 requests the test page host accepts from the browser: a
// request line, header lines and a body of a declared length. Pure functions
// over the bytes received so far; any thread.
//
// What is accepted, and nothing more: a method of capital letters, an
// origin-form target (beginning with '/', printable ASCII, at most
// `max_target` bytes), HTTP/1.0 or HTTP/1.1, CRLF line ends, header names of
// token characters, a body only by Content-Length (decimal digits, repeated
// only with the same value, at most `max_body`). Transfer-Encoding is
// refused (the page API never sends a chunked body). The head is cut off at
// `max_head` bytes however the bytes arrive, so a peer that never ends its
// head cannot make us keep more.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace bw::test {

struct HttpLimits {
  std::size_t max_head = 16 * 1024;  // request line and headers with their line ends
  std::size_t max_target = 2048;
  std::size_t max_headers = 64;
  std::size_t max_body = 1024 * 1024;
};

struct HttpRequest {
  std::string method;
  std::string target;  // as sent
  std::string path;    // target up to '?', still percent-encoded
  std::string query;   // after '?', raw
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
  std::string body;

  // The first header of that (lower-case) name.
  std::optional<std::string> header(std::string_view name) const;
};

// Why a request is refused: the status to answer and a short English text.
struct HttpRefusal {
  int status = 400;  // 400, 413 (body), 431 (head), 501 (transfer coding), 505 (version)
  std::string text;
};

// The request once `bytes` hold all of it (extra bytes after it are left
// alone), none while more are needed, or the refusal.
std::expected<std::optional<HttpRequest>, HttpRefusal> parse_http_request(std::string_view bytes,
                                                                          const HttpLimits& limits = {});

// A percent-decoded path: none for a bad escape or an escaped NUL, '/', or
// '\'; so the decoded text has the same segments as the encoded one.
std::optional<std::string> decode_path(std::string_view path);

// The value of `key` in a query text ("a=1&b=2"), raw; none when absent.
std::optional<std::string> query_value(std::string_view query, std::string_view key);

// A whole number of decimal digits below 2^63; none otherwise.
std::optional<std::uint64_t> parse_count(std::string_view text);

}  // namespace bw::test
