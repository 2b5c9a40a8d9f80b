/*
 * Parses a ws or wss URL into TLS flag, host, port and target, and builds the Host header back
 * from the result. The scheme is split off first, then every byte is checked. The authority is cut
 * at the first '/' or '?', and a bracketed IPv6 host or a plain host is separated from its port.
 */
#include "transport/relay/relay_url.h"

#include <charconv>

namespace bw {
namespace {

// Only A-Z are changed, whatever the locale.
std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

std::string RelayUrl::host_header() const {
  std::string out = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  // ws with port 8080 gives "host:8080"; wss with port 443 gives just the host.
  if (port != (tls ? 443 : 80)) out += ":" + std::to_string(port);
  return out;
}

Result<RelayUrl> parse_relay_url(std::string_view url) {
  // The URL goes into error texts: keep those short.
  const std::string shown(url.substr(0, 200));
  auto invalid = [&] { return fail(ErrorKind::InvalidInput, "invalid relay URL: " + shown); };
  const std::size_t colon = url.find("://");
  if (colon == std::string_view::npos) return invalid();
  RelayUrl out;
  const std::string scheme = lower_ascii(url.substr(0, colon));
  if (scheme == "wss") {
    out.tls = true;
  } else if (scheme != "ws") {
    return fail(ErrorKind::InvalidInput, "unsupported URL scheme: " + shown);
  }
  // The whole URL is checked, scheme included; bytes above 0x7F pass.
  for (const char c : url) {
    const auto b = static_cast<unsigned char>(c);
    if (b <= 0x20 || b == 0x7F || c == '#') return invalid();
  }
  std::string_view rest = url.substr(colon + 3);
  const std::size_t path_at = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, path_at);
  if (path_at == std::string_view::npos) {
    out.target = "/";
  } else {
    out.target = rest.substr(path_at);
    if (out.target.front() == '?') out.target.insert(0, "/");
  }
  if (authority.find('@') != std::string_view::npos) return invalid();
  std::string_view port_text;
  if (!authority.empty() && authority.front() == '[') {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return invalid();
    out.host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return invalid();
      port_text = after.substr(1);
      if (port_text.empty()) return invalid();
    }
    if (out.host.find(':') == std::string::npos) return invalid();
  } else {
    // Without brackets the first colon starts the port: "::1" leaves an empty host, refused below,
    // and "a:b:c" leaves a port text that from_chars does not consume whole.
    const std::size_t port_colon = authority.find(':');
    out.host = authority.substr(0, port_colon);
    if (port_colon != std::string_view::npos) {
      port_text = authority.substr(port_colon + 1);
      if (port_text.empty()) return invalid();
    }
  }
  if (out.host.empty()) return invalid();
  out.port = out.tls ? 443 : 80;
  if (!port_text.empty()) {
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), value);
    // Leading zeros pass ("08080" is 8080); a sign, trailing text or a value over 65535 do not.
    if (ec != std::errc() || end != port_text.data() + port_text.size() || value == 0 || value > 65535) {
      return invalid();
    }
    out.port = static_cast<std::uint16_t>(value);
  }
  return out;
}

}  // namespace bw
