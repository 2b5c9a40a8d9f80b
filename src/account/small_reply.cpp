/*
 * Builds a JSON object from the given pairs, keeping their order, and writes it as text.
 */
#include "account/small_reply.h"

namespace bw {

std::string small_reply_json(std::initializer_list<std::pair<std::string_view, JsonValue>> members) {
  JsonValue object = JsonValue::object();
  for (const auto& [key, value] : members) object.add(std::string(key), value);
  std::string text;
  json_write(object, 0, text);
  return text;
}

}  // namespace bw
