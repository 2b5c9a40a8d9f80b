#include "foundation/text.h"

#include <glib.h>

namespace bw {
namespace {

int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The UTF-8 sequence starting at bytes[i] (i < size): `len` is its length
// when it is well-formed, else 0; `taken` is how many bytes it spans (its
// maximal ill-formed subpart when it is not, at least 1).
struct Utf8Scan {
  std::size_t len;
  std::size_t taken;
};

Utf8Scan scan_utf8(std::string_view bytes, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(bytes[i]);
  if (b0 < 0x80) return {1, 1};
  // Length of the sequence and the allowed range of its second byte.
  std::size_t len = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  }
  if (len == 0) return {0, 1};
  std::size_t k = 1;
  for (; k < len && i + k < bytes.size(); ++k) {
    const auto b = static_cast<unsigned char>(bytes[i + k]);
    const unsigned char min = k == 1 ? lo : 0x80;
    const unsigned char max = k == 1 ? hi : 0xBF;
    if (b < min || b > max) break;
  }
  return {k == len ? len : 0, k};
}

// Decodes one UTF-8 sequence at text[i]; returns its length (0 when invalid).
std::size_t decode_utf8(std::string_view text, std::size_t i, char32_t& cp) {
  const std::size_t len = scan_utf8(text, i).len;
  if (len == 0) return 0;
  const auto b0 = static_cast<unsigned char>(text[i]);
  cp = len == 1 ? b0 : b0 & (0xFFu >> (len + 1));
  for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
  return len;
}

}  // namespace

std::optional<std::vector<std::uint8_t>> hex_decode(std::string_view text) {
  if (text.empty() || text.size() % 2 != 0) return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int hi = hex_value(static_cast<unsigned char>(text[i]));
    const int lo = hex_value(static_cast<unsigned char>(text[i + 1]));
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
  }
  return out;
}

std::string hex_encode(const std::uint8_t* bytes, std::size_t len) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (std::size_t i = 0; i < len; ++i) {
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 0x0F];
  }
  return out;
}

std::string trim_trailing_slashes(std::string_view text) {
  std::size_t end = text.size();
  while (end > 0 && text[end - 1] == '/') --end;
  return std::string(text.substr(0, end));
}

std::string unicode_lower(std::string_view text) {
  // GLib's full mapping over each run of valid UTF-8; bytes that are not
  // UTF-8 (and NUL, where GLib would stop) are copied as they are.
  std::string out;
  out.reserve(text.size());
  std::size_t run = 0;
  auto flush = [&](std::size_t end) {
    if (end <= run) return;
    gchar* lower = g_utf8_strdown(text.data() + run, static_cast<gssize>(end - run));
    if (lower != nullptr) {
      out += lower;
      g_free(lower);
    } else {
      out.append(text.substr(run, end - run));
    }
  };
  std::size_t i = 0;
  while (i < text.size()) {
    char32_t cp;
    const std::size_t len = decode_utf8(text, i, cp);
    if (len == 0 || cp == 0) {
      flush(i);
      out += text[i++];
      run = i;
      continue;
    }
    i += len;
  }
  flush(i);
  return out;
}

std::string log_text_cut(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return std::string(text);
  std::size_t cut = max_bytes;
  // Back to the first byte of a character (continuation bytes are 10xxxxxx).
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return std::string(text.substr(0, cut)) + "…(" + std::to_string(text.size()) + " bytes)";
}

std::string escape_control(std::string_view text) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += "\\x";
          out += digits[c >> 4];
          out += digits[c & 0x0F];
        } else {
          out += ch;
        }
    }
  }
  return out;
}

bool is_valid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    char32_t cp;
    const std::size_t len = decode_utf8(text, i, cp);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  static constexpr char kReplacement[] = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const Utf8Scan scan = scan_utf8(bytes, i);
    if (scan.len != 0) {
      out.append(bytes.substr(i, scan.len));
    } else {
      out += kReplacement;  // a valid prefix counts as one ill-formed subpart
    }
    i += scan.taken;
  }
  return out;
}

bool is_unicode_whitespace(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

std::string_view trim_unicode_whitespace_end(std::string_view text) {
  while (!text.empty()) {
    // Step back to the lead byte of the last character (at most 3 continuation bytes).
    std::size_t start = text.size() - 1;
    while (start > 0 && text.size() - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    char32_t cp;
    if (decode_utf8(text, start, cp) != text.size() - start || !is_unicode_whitespace(cp)) break;
    text.remove_suffix(text.size() - start);
  }
  return text;
}

std::string shown_machine_name(std::string_view name) {
  return name.empty() ? std::string("未命名电脑") : std::string(name);
}

}  // namespace bw
