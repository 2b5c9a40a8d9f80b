// The page commands' argument decoding: the first byte picks the command,
// the rest is the call's argument text (a raw payload when it is not JSON).
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "foundation/json.h"
#include "fuzz/fuzz_target.h"
#include "shell/command_table.h"

// Checks decode_command_args against the JSON it was given: a refusal must name the command, and
// an acceptance must return each Text and Boolean argument exactly as the object holds it. Any
// whole number it returns must equal the object's number.
BW_FUZZ_TARGET(command_args) {
  if (size == 0) return 0;
  const auto& table = bw::command_table();
  // The modulo keeps any first byte in range; with four commands, byte 6 picks entry 2.
  const bw::CommandSpec& spec = table[data[0] % table.size()];
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  bw::CommandArgs args;
  if (auto parsed = bw::json_parse(text)) {
    args = std::move(*parsed);
  } else {
    args = bw::RawPayload(data + 1, data + size);
  }
  auto decoded = bw::decode_command_args(spec, args);
  if (!decoded) {
    // Every refusal names the command.
    if (decoded.error().find(std::string(spec.name)) == std::string::npos) std::abort();
    return 0;
  }
  // Null for a raw payload, so an accepted payload passes only for a spec with no Text or Boolean
  // arguments.
  const auto* object = std::get_if<bw::JsonValue>(&args);
  for (const bw::ArgSpec& arg : spec.args) {
    const bw::JsonValue* value = object != nullptr ? bw::json_get(*object, arg.key) : nullptr;
    switch (arg.kind) {
      case bw::ArgKind::Text:
        if (value == nullptr || !value->is_string() || decoded->text(arg.key) != *value->if_string()) std::abort();
        break;
      case bw::ArgKind::Boolean:
        if (value == nullptr || !value->is_bool() || decoded->boolean(arg.key) != *value->if_bool()) std::abort();
        break;
      case bw::ArgKind::OptionalWholeNumber:
        if (auto n = decoded->whole_number(arg.key)) {
          if (value == nullptr || !value->is_number() || static_cast<double>(*n) != *value->if_number()) std::abort();
        }
        break;
      // Optional text is not checked.
      case bw::ArgKind::OptionalText:
        break;
    }
  }
  return 0;
}
