/*
 * Parses an HTTP/1.x request from a growing receive buffer and offers helpers for the parts a
 * handler reads afterwards. parse_http_request finds the blank line that ends the head, checks the
 * request line, then each header line, and collects at most one Content-Length. It waits for the
 * body only after the whole head has passed every check. It returns a refusal carrying a status,
 * an empty optional while more bytes are needed, or the finished request. decode_path, query_value
 * and parse_count work on the path, query and header values that the parser leaves raw.
 */
#include "support/page_host_request.h"

namespace bw::test {

namespace {

// The token characters that HTTP allows in field names: ASCII letters, digits and the fifteen
// listed symbols. Anything else, including a space before the colon, makes the header name
// malformed.
bool is_token_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
    case '-': case '.': case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

// Lower-cases only ASCII capitals and leaves every other byte as it is, so "Content-Length"
// becomes "content-length".
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Strips spaces and tabs from both ends of a header value. Inner whitespace is kept, so "  a b\t"
// becomes "a b".
std::string_view trim_ows(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Wraps a status and text as the error side of the parser's result, so each check can return in
// one line.
std::unexpected<HttpRefusal> refuse(int status, std::string text) {
  return std::unexpected(HttpRefusal{status, std::move(text)});
}

// Gives the value of one hexadecimal digit in either case, or -1 for any other character so the
// caller can reject the escape.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Scans the headers in the order they arrived and compares names exactly. Because stored names are
// lower-cased, a mixed-case name never matches.
std::optional<std::string> HttpRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (key == name) return value;
  }
  return std::nullopt;
}

// Accepts only ASCII digits, leading zeros included: "007" gives 7, while "", "+7" and " 7" give
// none.
std::optional<std::uint64_t> parse_count(std::string_view text) {
  if (text.empty() || text.size() > 18) return std::nullopt;  // 18 digits stay below 2^63
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return value;
}

std::expected<std::optional<HttpRequest>, HttpRefusal> parse_http_request(std::string_view bytes,
                                                                          const HttpLimits& limits) {
  // The head must be complete before anything is checked. Without the blank line, a buffer still
  // within max_head only means more bytes are needed.
  const std::size_t head_end = bytes.find("\r\n\r\n");
  if (head_end == std::string_view::npos) {
    // With the default limit, a 16385-byte buffer that has no blank line yet is refused at once,
    // so a peer cannot grow the buffer without bound.
    if (bytes.size() > limits.max_head) return refuse(431, "request head too large");
    return std::optional<HttpRequest>();
  }
  // The limit counts the head together with its closing blank line, so a head of exactly max_head
  // bytes including "\r\n\r\n" still passes.
  if (head_end + 4 > limits.max_head) return refuse(431, "request head too large");
  // Keeping the last header's CRLF means next_line finds an end for every line. The header loop
  // can therefore dereference its result without checking.
  const std::string_view head = bytes.substr(0, head_end + 2);  // every line with its CRLF

  HttpRequest request;
  std::size_t at = 0;
  auto next_line = [&]() -> std::optional<std::string_view> {
    const std::size_t end = head.find("\r\n", at);
    if (end == std::string_view::npos) return std::nullopt;
    std::string_view line = head.substr(at, end - at);
    at = end + 2;
    return line;
  };

  // Request line: METHOD SP target SP version.
  const std::string_view line = *next_line();
  // The request line must hold exactly two spaces: "GET / HTTP/1.1" splits into three parts, while
  // a third space or a missing one gives 400.
  const std::size_t sp1 = line.find(' ');
  const std::size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp1 == std::string_view::npos || sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos) {
    return refuse(400, "malformed request line");
  }
  const std::string_view method = line.substr(0, sp1);
  const std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  const std::string_view version = line.substr(sp2 + 1);
  if (method.empty() || method.size() > 16) return refuse(400, "malformed method");
  for (char c : method) {
    if (c < 'A' || c > 'Z') return refuse(400, "malformed method");
  }
  if (target.empty() || target.front() != '/') return refuse(400, "target must be a path");
  if (target.size() > limits.max_target) return refuse(400, "target too long");
  for (char c : target) {
    if (c <= 0x20 || c >= 0x7f) return refuse(400, "target holds a character that is not printable ASCII");
  }
  // A well-formed but other version such as "HTTP/2.0" gets 505. Text that does not begin with
  // "HTTP/" gets 400.
  if (version != "HTTP/1.1" && version != "HTTP/1.0") {
    if (version.starts_with("HTTP/")) return refuse(505, "HTTP version not supported");
    return refuse(400, "malformed version");
  }
  request.method = std::string(method);
  request.target = std::string(target);
  const std::size_t question = target.find('?');
  // When there is no '?', substr up to npos keeps the whole target as the path and query stays
  // empty. "/a?b=1" gives path "/a" and query "b=1".
  request.path = std::string(target.substr(0, question));
  if (question != std::string_view::npos) request.query = std::string(target.substr(question + 1));

  std::optional<std::uint64_t> length;
  while (at < head.size()) {
    const std::string_view field = *next_line();
    if (field.empty()) return refuse(400, "empty header line");
    if (field.front() == ' ' || field.front() == '\t') return refuse(400, "folded header line");
    // Checked before the line is added, so with the default of 64 the 65th header line is refused
    // with 431.
    if (request.headers.size() >= limits.max_headers) return refuse(431, "too many headers");
    const std::size_t colon = field.find(':');
    if (colon == std::string_view::npos || colon == 0) return refuse(400, "malformed header line");
    std::string name;
    for (char c : field.substr(0, colon)) {
      if (!is_token_char(c)) return refuse(400, "malformed header name");
      name += lower(c);
    }
    const std::string_view value = trim_ows(field.substr(colon + 1));
    for (char c : value) {
      if ((c < 0x20 && c != '\t') || c == 0x7f) return refuse(400, "control character in a header value");
    }
    if (name == "transfer-encoding") return refuse(501, "transfer codings are not supported");
    if (name == "content-length") {
      const std::optional<std::uint64_t> n = parse_count(value);
      if (!n) return refuse(400, "malformed Content-Length");
      // Repeating Content-Length with the same value is accepted and kept once. "5" followed by
      // "05" also agree, because both parse to 5.
      if (length && *length != *n) return refuse(400, "conflicting Content-Length");
      length = n;
    }
    // Stored even when it is Content-Length, so handlers see every header as sent, under its
    // lower-cased name.
    request.headers.emplace_back(std::move(name), std::string(value));
  }

  const std::uint64_t body_size = length.value_or(0);
  // Checked before waiting for the body, so an oversized declared length is refused without
  // buffering any of it.
  if (body_size > limits.max_body) return refuse(413, "request body too large");
  const std::size_t body_start = head_end + 4;
  // body_start never exceeds bytes.size(), because the head's end marker lies inside bytes. Fewer
  // bytes than declared means wait for more. Any bytes after the body are left for the caller.
  if (bytes.size() - body_start < body_size) return std::optional<HttpRequest>();
  request.body = std::string(bytes.substr(body_start, static_cast<std::size_t>(body_size)));
  return std::optional<HttpRequest>(std::move(request));
}

// Copies the path byte by byte. Only '%' followed by two hex digits is decoded, and '+' stays as
// it is. "/a%41" gives "/aA", while "/a%2Fb" and a trailing "%4" give none.
std::optional<std::string> decode_path(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (std::size_t i = 0; i < path.size(); ++i) {
    const char c = path[i];
    if (c != '%') {
      out += c;
      continue;
    }
    // Needs two characters after the '%'. For "a%4" (size 3) at i=1, i+2 equals 3, so the text is
    // rejected.
    if (i + 2 >= path.size()) return std::nullopt;
    const int hi = hex_value(path[i + 1]);
    const int lo = hex_value(path[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    const char decoded = static_cast<char>(hi * 16 + lo);
    if (decoded == '\0' || decoded == '/' || decoded == '\\') return std::nullopt;
    out += decoded;
    i += 2;
  }
  return out;
}

// Splits the query at each '&' and returns the value of the first pair whose name equals key. For
// "a=1&b", key "a" gives "1" and key "b" gives an empty string.
std::optional<std::string> query_value(std::string_view query, std::string_view key) {
  std::size_t at = 0;
  // The <= lets the last pair, which has no '&' after it, be examined. at then moves past the end
  // and the loop stops.
  while (at <= query.size()) {
    std::size_t amp = query.find('&', at);
    if (amp == std::string_view::npos) amp = query.size();
    const std::string_view pair = query.substr(at, amp - at);
    const std::size_t eq = pair.find('=');
    if (pair.substr(0, eq) == key) return std::string(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    at = amp + 1;
  }
  return std::nullopt;
}

}  // namespace bw::test
