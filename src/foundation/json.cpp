#include "foundation/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <system_error>

namespace bw {

JsonValue& JsonValue::push(JsonValue element) {
  // Building on a Null is the common way to start an array; any other kind is
  // a caller's mistake, and the value becomes an array rather than crashing.
  if (!is_array()) v_ = Array{};
  std::get<Array>(v_).push_back(std::move(element));
  return *this;
}

JsonValue& JsonValue::add(std::string key, JsonValue value) {
  if (!is_object()) v_ = Object{};
  std::get<Object>(v_).emplace_back(std::move(key), std::move(value));
  return *this;
}

namespace {

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

bool is_number_byte(char c) {
  return (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.' || c == 'e' || c == 'E';
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void append_utf8(std::uint32_t cp, std::string& out) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// True when the run has the shape of a decimal number: optional sign, digits
// with an optional fraction (at least one digit before or after the point),
// optional exponent with optional sign and at least one digit.
bool number_shape_ok(std::string_view run) {
  std::size_t i = 0;
  const std::size_t n = run.size();
  if (i < n && (run[i] == '+' || run[i] == '-')) ++i;
  std::size_t digits = 0;
  while (i < n && run[i] >= '0' && run[i] <= '9') ++i, ++digits;
  if (i < n && run[i] == '.') {
    ++i;
    while (i < n && run[i] >= '0' && run[i] <= '9') ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < n && (run[i] == 'e' || run[i] == 'E')) {
    ++i;
    if (i < n && (run[i] == '+' || run[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < n && run[i] >= '0' && run[i] <= '9') ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  return i == n;
}

// Correctly rounded decimal-to-double, independent of the process locale. A
// magnitude beyond the double range gives an infinity and one below it zero
// (with the run's sign), as the C library's conversion would.
double decimal_to_double(std::string_view run) {
  bool negative = false;
  if (run.front() == '+' || run.front() == '-') {
    negative = run.front() == '-';
    if (run.front() == '+') run.remove_prefix(1);  // from_chars takes no '+'
  }
  double value = 0;
  const auto res = std::from_chars(run.data(), run.data() + run.size(), value);
  if (res.ec != std::errc::result_out_of_range) return value;

  // Out of range: overflow or underflow by the decimal order of magnitude,
  // the position of the first non-zero digit plus the exponent.
  const std::string_view body = negative ? run.substr(1) : run;
  const std::size_t e_pos = body.find_first_of("eE");
  const std::string_view mantissa = body.substr(0, e_pos);
  const std::size_t point = std::min(mantissa.find('.'), mantissa.size());
  const std::size_t first = mantissa.find_first_of("123456789");
  if (first == std::string_view::npos) return negative ? -0.0 : 0.0;
  long long order = first < point ? static_cast<long long>(point - first) - 1 : -static_cast<long long>(first - point);
  long long exp = 0;
  if (e_pos != std::string_view::npos) {
    std::string_view e = body.substr(e_pos + 1);
    const bool exp_negative = !e.empty() && e.front() == '-';
    if (!e.empty() && (e.front() == '+' || e.front() == '-')) e.remove_prefix(1);
    for (const char d : e) {
      exp = std::min<long long>(exp * 10 + (d - '0'), 1'000'000'000);  // saturate
    }
    if (exp_negative) exp = -exp;
  }
  order += exp;
  const double magnitude = order > 0 ? HUGE_VAL : 0.0;
  return negative ? -magnitude : magnitude;
}

class Parser {
 public:
  explicit Parser(std::string_view text) : s_(text) {}

  std::expected<JsonValue, std::string> run();

 private:
  // One open array or object; `key` is the member key waiting for its value.
  struct Frame {
    JsonValue value;
    std::string key;
  };

  std::unexpected<std::string> fail(std::string_view text) const { return std::unexpected(json_error(text)); }
  std::unexpected<std::string> fail_at(std::string_view text) const {
    return std::unexpected(std::string(text) + " at byte " + std::to_string(pos_));
  }
  bool at_end() const { return pos_ >= s_.size(); }
  bool at(char c) const { return pos_ < s_.size() && s_[pos_] == c; }
  void skip_ws() {
    while (pos_ < s_.size() && is_ws(s_[pos_])) ++pos_;
  }

  std::expected<std::string, std::string> parse_string();
  std::expected<JsonValue, std::string> parse_literal();
  std::expected<JsonValue, std::string> parse_number();
  // Whitespace, a key, whitespace, ':' and whitespace, ready for the value.
  std::expected<std::string, std::string> parse_key();

  std::string_view s_;
  std::size_t pos_ = 0;
};

std::expected<std::string, std::string> Parser::parse_string() {
  // Cursor on the opening quote. Find the closing one; a backslash steps over
  // the byte after it.
  const std::size_t body_start = pos_ + 1;
  std::size_t i = body_start;
  bool has_escape = false;
  for (;;) {
    if (i >= s_.size()) return fail("unterminated string");
    const char c = s_[i];
    if (c == '"') break;
    if (c == '\\') {
      has_escape = true;
      i += 2;
    } else {
      ++i;
    }
  }
  const std::string_view body = s_.substr(body_start, i - body_start);
  pos_ = i + 1;
  if (!has_escape) return owned_string(body);

  std::string out;
  out.reserve(body.size());
  std::size_t k = 0;
  while (k < body.size()) {
    const std::size_t next = body.find('\\', k);
    if (next == std::string_view::npos) {
      out.append(body.substr(k));
      break;
    }
    out.append(body.substr(k, next - k));
    // The scan above guarantees a byte after every backslash of the body.
    const char e = body[next + 1];
    k = next + 2;
    switch (e) {
      case '"': out.push_back('"'); break;
      case '\\': out.push_back('\\'); break;
      case '/': out.push_back('/'); break;
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'u': {
        // Up to four characters (fewer at the end of the body) as one
        // hexadecimal number; one leading '+' is tolerated. A non-ASCII
        // character among them fails like any other non-hex character.
        const std::size_t len = std::min<std::size_t>(4, body.size() - k);
        std::string_view hex = body.substr(k, len);
        k += len;
        if (!hex.empty() && hex.front() == '+') hex.remove_prefix(1);
        if (hex.empty()) return fail("bad \\u escape");
        std::uint32_t cp = 0;
        for (const char h : hex) {
          const int d = hex_digit(h);
          if (d < 0) return fail("bad \\u escape");
          cp = cp * 16 + static_cast<std::uint32_t>(d);
        }
        // Surrogates, paired or not, are not characters of their own.
        if (cp >= 0xD800 && cp <= 0xDFFF) cp = 0xFFFD;
        append_utf8(cp, out);
        break;
      }
      default:
        return fail("invalid escape");
    }
  }
  return out;
}

std::expected<JsonValue, std::string> Parser::parse_literal() {
  const char c = s_[pos_];
  const std::string_view word = c == 't' ? "true" : c == 'f' ? "false" : "null";
  if (s_.substr(pos_, word.size()) != word) return fail_at("invalid literal");
  pos_ += word.size();
  if (c == 't') return JsonValue(true);
  if (c == 'f') return JsonValue(false);
  return JsonValue();
}

std::expected<JsonValue, std::string> Parser::parse_number() {
  std::size_t end = pos_;
  while (end < s_.size() && is_number_byte(s_[end])) ++end;
  if (end == pos_) return fail_at("invalid value");
  const std::string_view run = s_.substr(pos_, end - pos_);
  if (!number_shape_ok(run)) return fail("invalid number");
  pos_ = end;
  return JsonValue(decimal_to_double(run));
}

std::expected<std::string, std::string> Parser::parse_key() {
  skip_ws();
  if (!at('"')) return fail_at("expected string");
  auto key = parse_string();
  if (!key) return key;
  skip_ws();
  if (!at(':')) return fail_at("expected ':'");
  ++pos_;
  skip_ws();
  return key;
}

// Iterative, with an explicit stack of open containers, so the nesting limit
// is the only bound and the call stack stays flat whatever the input.
std::expected<JsonValue, std::string> Parser::run() {
  std::vector<Frame> stack;
  JsonValue value;
  skip_ws();
  for (;;) {
    // A value is expected at the cursor.
    if (at_end()) return fail("unexpected end of input");
    const char c = s_[pos_];
    if (c == '[' || c == '{') {
      if (stack.size() >= JSON_MAX_DEPTH) return fail_at("nesting too deep");
      ++pos_;
      skip_ws();
      if (c == '[') {
        if (at(']')) {
          ++pos_;
          value = JsonValue::array();
        } else {
          stack.push_back(Frame{JsonValue::array(), {}});
          skip_ws();
          continue;
        }
      } else {
        if (at('}')) {
          ++pos_;
          value = JsonValue::object();
        } else {
          auto key = parse_key();
          if (!key) return std::unexpected(std::move(key.error()));
          stack.push_back(Frame{JsonValue::object(), std::move(*key)});
          continue;
        }
      }
    } else if (c == '"') {
      auto text = parse_string();
      if (!text) return std::unexpected(std::move(text.error()));
      value = JsonValue(std::move(*text));
    } else if (c == 't' || c == 'f' || c == 'n') {
      auto lit = parse_literal();
      if (!lit) return lit;
      value = std::move(*lit);
    } else {
      auto num = parse_number();
      if (!num) return num;
      value = std::move(*num);
    }

    // Hand the finished value to its container; close every container that
    // ends here, until one wants another element or the document is done.
    for (;;) {
      if (stack.empty()) {
        skip_ws();
        if (!at_end()) return fail_at("trailing characters");
        return value;
      }
      Frame& top = stack.back();
      skip_ws();
      if (top.value.is_array()) {
        top.value.push(std::move(value));
        if (at(',')) {
          ++pos_;
          skip_ws();
          break;
        }
        if (!at(']')) return fail_at("expected ',' or ']'");
      } else {
        top.value.add(std::move(top.key), std::move(value));
        if (at(',')) {
          ++pos_;
          auto key = parse_key();
          if (!key) return std::unexpected(std::move(key.error()));
          top.key = std::move(*key);
          break;
        }
        if (!at('}')) return fail_at("expected ',' or '}'");
      }
      ++pos_;
      value = std::move(top.value);
      stack.pop_back();
    }
  }
}

// Shortest round-trip digits of a finite, non-zero double, spelled out in
// plain positional notation (no exponent).
void write_positional(double x, std::string& out) {
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  if (!sci.empty() && sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  const std::size_t e_pos = sci.find('e');
  std::string digits;
  for (const char ch : sci.substr(0, e_pos)) {
    if (ch != '.') digits.push_back(ch);
  }
  int exp = 0;
  std::string_view exp_text = sci.substr(e_pos + 1);
  if (!exp_text.empty() && exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp);

  // The point goes after `point` digits (may be <= 0 or beyond the digits).
  const long point = static_cast<long>(exp) + 1;
  const long ndigits = static_cast<long>(digits.size());
  if (point <= 0) {
    out.append("0.");
    out.append(static_cast<std::size_t>(-point), '0');
    out.append(digits);
  } else if (point >= ndigits) {
    out.append(digits);
    out.append(static_cast<std::size_t>(point - ndigits), '0');
  } else {
    out.append(digits, 0, static_cast<std::size_t>(point));
    out.push_back('.');
    out.append(digits, static_cast<std::size_t>(point));
  }
}

void write_number(double x, std::string& out) {
  // JSON has no spelling for these. Infinities are written as literals beyond
  // the double range, which read back as the same infinities; NaN as null.
  if (std::isnan(x)) {
    out.append("null");
    return;
  }
  if (std::isinf(x)) {
    out.append(x > 0 ? "1e999" : "-1e999");
    return;
  }
  if (x == std::trunc(x) && std::fabs(x) < 1e15) {
    // Exact in an int64; negative zero becomes 0.
    out.append(std::to_string(static_cast<long long>(x)));
    return;
  }
  write_positional(x, out);
}

}  // namespace

std::expected<JsonValue, std::string> json_parse(std::string_view text) { return Parser(text).run(); }

const JsonValue* json_get(const JsonValue& value, std::string_view key) {
  const auto* members = value.if_object();
  if (members == nullptr) return nullptr;
  for (const auto& [k, v] : *members) {
    if (k == key) return &v;
  }
  return nullptr;
}

std::string json_read_string_or(const JsonValue& object, std::string_view key, std::string_view fallback) {
  if (const JsonValue* v = json_get(object, key)) {
    if (const std::string* s = v->if_string()) return *s;
  }
  return std::string(fallback);
}

std::optional<std::string> json_opt_string(const JsonValue& object, std::string_view key) {
  if (const JsonValue* v = json_get(object, key)) {
    if (const std::string* s = v->if_string()) return *s;
  }
  return std::nullopt;
}

void json_write(const JsonValue& value, std::size_t depth, std::string& out) {
  switch (value.kind()) {
    case JsonValue::Kind::Null:
      out.append("null");
      return;
    case JsonValue::Kind::Bool:
      out.append(*value.if_bool() ? "true" : "false");
      return;
    case JsonValue::Kind::Number:
      write_number(*value.if_number(), out);
      return;
    case JsonValue::Kind::String:
      json_write_string(*value.if_string(), out);
      return;
    case JsonValue::Kind::Array: {
      const auto& items = *value.if_array();
      if (items.empty()) {
        out.append("[]");
        return;
      }
      out.append("[\n");
      for (std::size_t i = 0; i < items.size(); ++i) {
        out.append(json_indent(depth + 1));
        json_write(items[i], depth + 1, out);
        if (i + 1 < items.size()) out.push_back(',');
        out.push_back('\n');
      }
      out.append(json_indent(depth));
      out.push_back(']');
      return;
    }
    case JsonValue::Kind::Object: {
      const auto& members = *value.if_object();
      if (members.empty()) {
        out.append("{}");
        return;
      }
      out.append("{\n");
      for (std::size_t i = 0; i < members.size(); ++i) {
        out.append(json_indent(depth + 1));
        json_write_string(members[i].first, out);
        out.append(": ");
        json_write(members[i].second, depth + 1, out);
        if (i + 1 < members.size()) out.push_back(',');
        out.push_back('\n');
      }
      out.append(json_indent(depth));
      out.push_back('}');
      return;
    }
  }
}

std::string json_to_text(const JsonValue& value) {
  std::string out;
  json_write(value, 0, out);
  return out;
}

void json_write_compact(const JsonValue& value, std::string& out) {
  if (const auto* items = value.if_array()) {
    out.push_back('[');
    for (std::size_t i = 0; i < items->size(); ++i) {
      if (i > 0) out.push_back(',');
      json_write_compact((*items)[i], out);
    }
    out.push_back(']');
    return;
  }
  if (const auto* members = value.if_object()) {
    // Sort pointers, not members: the value itself stays untouched.
    std::vector<const JsonValue::Member*> order;
    order.reserve(members->size());
    for (const auto& m : *members) order.push_back(&m);
    std::stable_sort(order.begin(), order.end(), [](const JsonValue::Member* a, const JsonValue::Member* b) {
      return std::string_view(a->first) < std::string_view(b->first);
    });
    out.push_back('{');
    for (std::size_t i = 0; i < order.size(); ++i) {
      if (i > 0) out.push_back(',');
      json_write_string(order[i]->first, out);
      out.push_back(':');
      json_write_compact(order[i]->second, out);
    }
    out.push_back('}');
    return;
  }
  json_write(value, 0, out);  // scalars have one spelling in both layouts
}

std::string json_to_compact_text(const JsonValue& value) {
  std::string out;
  json_write_compact(value, out);
  return out;
}

void json_write_string(std::string_view text, std::string& out) {
  static constexpr char hex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t run_start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text, run_start, i - run_start);
    run_start = i + 1;
    switch (c) {
      case '\t': out.append("\\t"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      default:
        out.append("\\u00");
        out.push_back(hex[c >> 4]);
        out.push_back(hex[c & 0xF]);
    }
  }
  out.append(text, run_start);
  out.push_back('"');
}

std::string json_indent(std::size_t depth) { return std::string(depth * 2, ' '); }

std::string owned_string(std::string_view bytes) { return std::string(bytes); }

std::string json_error(std::string_view text) { return owned_string(text); }

}  // namespace bw
