// The system's own JSON: one value type, a parser, two writers (the indented
// layout of files and replies: two spaces, one item per line; and the compact
// layout of relay messages: no white space, members sorted by name), and
// member accessors.
// Every state file, account reply, manifest and command result goes through it.
//
// A JsonValue owns its whole tree; copying copies the tree. Objects keep their
// members in insertion order and may hold a key twice (lookups take the first,
// the writer writes all). Plain data: any thread, no shared state.
#pragma once

#include <concepts>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "foundation/error.h"

namespace bw {

class JsonValue {
 public:
  enum class Kind { Null, Bool, Number, String, Array, Object };
  using Array = std::vector<JsonValue>;
  using Member = std::pair<std::string, JsonValue>;
  using Object = std::vector<Member>;

  JsonValue() = default;  // Null
  JsonValue(std::nullptr_t) {}
  JsonValue(bool b) : v_(b) {}
  template <class N>
    requires(std::integral<N> && !std::same_as<N, bool>) || std::floating_point<N>
  JsonValue(N n) : v_(static_cast<double>(n)) {}
  JsonValue(std::string s) : v_(std::move(s)) {}
  JsonValue(std::string_view s) : v_(std::string(s)) {}
  JsonValue(const char* s) : v_(std::string(s)) {}
  JsonValue(Array a) : v_(std::move(a)) {}
  JsonValue(Object o) : v_(std::move(o)) {}

  static JsonValue array() { return JsonValue(Array{}); }
  static JsonValue object() { return JsonValue(Object{}); }

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_null() const { return kind() == Kind::Null; }
  bool is_bool() const { return kind() == Kind::Bool; }
  bool is_number() const { return kind() == Kind::Number; }
  bool is_string() const { return kind() == Kind::String; }
  bool is_array() const { return kind() == Kind::Array; }
  bool is_object() const { return kind() == Kind::Object; }

  // Payload pointers: null when the value is of another kind.
  const bool* if_bool() const { return std::get_if<bool>(&v_); }
  const double* if_number() const { return std::get_if<double>(&v_); }
  const std::string* if_string() const { return std::get_if<std::string>(&v_); }
  const Array* if_array() const { return std::get_if<Array>(&v_); }
  Array* if_array() { return std::get_if<Array>(&v_); }
  const Object* if_object() const { return std::get_if<Object>(&v_); }
  Object* if_object() { return std::get_if<Object>(&v_); }

  // Appends an element; the value must be an Array.
  JsonValue& push(JsonValue element);
  // Appends a member (duplicates allowed); the value must be an Object.
  JsonValue& add(std::string key, JsonValue value);

  bool operator==(const JsonValue&) const = default;

 private:
  std::variant<std::nullptr_t, bool, double, std::string, Array, Object> v_;
};

// Deepest nesting of arrays and objects the parser accepts; deeper input fails
// with "nesting too deep at byte <n>" instead of exhausting the stack.
inline constexpr std::size_t JSON_MAX_DEPTH = 512;

// Parses one whole document; on failure the English error text.
std::expected<JsonValue, std::string> json_parse(std::string_view text);

// The value of the first member with this key (byte for byte), or null when
// the value is not an Object or has no such member.
const JsonValue* json_get(const JsonValue& value, std::string_view key);

// The member's text when it is a String, else the default.
std::string json_read_string_or(const JsonValue& object, std::string_view key, std::string_view fallback);

// The member's text when it is a String, else none.
std::optional<std::string> json_opt_string(const JsonValue& object, std::string_view key);

// Appends the text of `value` to `out`; `depth` is the indentation level of the
// line on which the value starts (callers write whole documents at depth 0).
void json_write(const JsonValue& value, std::size_t depth, std::string& out);

// A whole document as text (json_write at depth 0 into a fresh string).
std::string json_to_text(const JsonValue& value);

// Appends the compact text of `value` to `out`: no white space at all, and the
// members of every object in ascending byte order of their names (members
// with the same name keep their order). Strings and numbers are written as
// json_write writes them.
void json_write_compact(const JsonValue& value, std::string& out);

// A whole document in the compact layout.
std::string json_to_compact_text(const JsonValue& value);

// Appends `text` as a quoted, escaped JSON string.
void json_write_string(std::string_view text, std::string& out);

// Two spaces repeated `depth` times.
std::string json_indent(std::size_t depth);

// An owned copy of a run of bytes, as text (no check, no change).
std::string owned_string(std::string_view bytes);

// An error text holding an owned copy of a fixed text.
std::string json_error(std::string_view text);

}  // namespace bw
