/*
 * Decodes page-call arguments against a fixed table and looks commands up by name. Each
 * CommandSpec lists its argument keys and kinds, whether it runs inline or as a task, and its
 * body. decode_command_args checks the JSON object against that list and fills DecodedArgs, and
 * the typed getters then read values back by key. Each name appears once among the 33 entries.
 */
#include "shell/command_table.h"

#include <cmath>

#include "shell/account_commands.h"
#include "shell/engine_commands.h"
#include "shell/log_commands.h"
#include "shell/pairing_commands.h"
#include "shell/permission_commands.h"
#include "shell/screen_commands.h"
#include "shell/update_commands.h"

namespace bw {

// For a key that is absent or holds a value that is not text, a reference to one static empty
// string is returned, so the result never dangles.
const std::string& DecodedArgs::text(std::string_view key) const {
  static const std::string empty;
  auto it = values_.find(key);
  if (it == values_.end()) return empty;
  const auto* s = std::get_if<std::string>(&it->second);
  return s != nullptr ? *s : empty;
}

// An absent key or a value of another type reads as false, the same as an explicit false.
bool DecodedArgs::boolean(std::string_view key) const {
  auto it = values_.find(key);
  if (it == values_.end()) return false;
  const auto* b = std::get_if<bool>(&it->second);
  return b != nullptr && *b;
}

// Gives none both for an absent key and for a value of another type, so the caller cannot tell
// these apart.
std::optional<std::uint64_t> DecodedArgs::whole_number(std::string_view key) const {
  auto it = values_.find(key);
  if (it == values_.end()) return std::nullopt;
  const auto* n = std::get_if<std::uint64_t>(&it->second);
  if (n == nullptr) return std::nullopt;
  return *n;
}

std::optional<std::string> DecodedArgs::optional_text(std::string_view key) const {
  auto it = values_.find(key);
  if (it == values_.end()) return std::nullopt;
  const auto* s = std::get_if<std::string>(&it->second);
  if (s == nullptr) return std::nullopt;
  return *s;
}

// Builds the error text for a command whose feature is not present in this build, naming the
// command.
CommandReply not_available(std::string_view command) {
  return CommandReply::error("command " + std::string(command) + " is not available in this build");
}

namespace {

// Produces the wording used in type-mismatch messages, for example "expected text, found a
// number".
std::string_view json_kind_name(const JsonValue& value) {
  switch (value.kind()) {
    case JsonValue::Kind::Null: return "null";
    case JsonValue::Kind::Bool: return "a boolean";
    case JsonValue::Kind::Number: return "a number";
    case JsonValue::Kind::String: return "text";
    case JsonValue::Kind::Array: return "an array";
    case JsonValue::Kind::Object: return "an object";
  }
  return "a value";
}

std::string arg_error(std::string_view command, std::string_view key, std::string_view what) {
  return "command " + std::string(command) + ": argument \"" + std::string(key) + "\" " + std::string(what);
}

// 2^64: the first double above every u64.
constexpr double kTwoTo64 = 18446744073709551616.0;

}  // namespace

// Walks the spec's arguments in order and stops at the first bad one. The raw-payload check sits
// inside the loop, so a command with no arguments decodes successfully whatever payload it
// carries.
std::expected<DecodedArgs, std::string> decode_command_args(const CommandSpec& spec, const CommandArgs& args) {
  DecodedArgs decoded;
  for (const ArgSpec& arg : spec.args) {
    const auto* object = std::get_if<JsonValue>(&args);
    if (object == nullptr) {
      return std::unexpected(arg_error(spec.name, arg.key, "cannot be read: the call carried a raw payload"));
    }
    const JsonValue* value = json_get(*object, arg.key);
    // absent covers both a missing key and JSON null. Text and Boolean treat only a missing key as
    // missing, so a null there falls through to the type check and reports "found null".
    const bool absent = value == nullptr || value->is_null();
    switch (arg.kind) {
      case ArgKind::Text:
      case ArgKind::Boolean: {
        if (value == nullptr) return std::unexpected(arg_error(spec.name, arg.key, "is missing"));
        const bool want_text = arg.kind == ArgKind::Text;
        if (want_text && value->is_string()) {
          decoded.set(arg.key, *value->if_string());
        } else if (!want_text && value->is_bool()) {
          decoded.set(arg.key, *value->if_bool());
        } else {
          return std::unexpected(arg_error(spec.name, arg.key,
                                           std::string("has the wrong type: expected ") +
                                               (want_text ? "text" : "a boolean") + ", found " +
                                               std::string(json_kind_name(*value))));
        }
        break;
      }
      case ArgKind::OptionalText:
        // An absent optional argument is never set, so optional_text and whole_number later give
        // none for it.
        if (absent) break;
        if (!value->is_string()) {
          return std::unexpected(arg_error(spec.name, arg.key,
                                           "has the wrong type: expected text or null, found " +
                                               std::string(json_kind_name(*value))));
        }
        decoded.set(arg.key, *value->if_string());
        break;
      case ArgKind::OptionalWholeNumber: {
        if (absent) break;
        const double* n = value->if_number();
        if (n == nullptr) {
          return std::unexpected(arg_error(spec.name, arg.key,
                                           "has the wrong type: expected a whole number or null, found " +
                                               std::string(json_kind_name(*value))));
        }
        // 3.0 passes and becomes 3. 2.5 fails the floor check, and -1, NaN and infinity fail the
        // other checks. Since 2^64 is the first double above every u64, ">=" rejects 2^64 itself
        // and accepts 18446744073709549568, the largest double below it.
        if (!std::isfinite(*n) || *n < 0 || std::floor(*n) != *n || *n >= kTwoTo64) {
          return std::unexpected(
              arg_error(spec.name, arg.key, "has the wrong type: expected a non-negative whole number"));
        }
        // Because of the range check above, the value lies in [0, 2^64) and the conversion to u64
        // is well defined.
        decoded.set(arg.key, static_cast<std::uint64_t>(*n));
        break;
      }
    }
  }
  return decoded;
}

const std::vector<CommandSpec>& command_table() {
  using enum ArgKind;
  constexpr auto I = CommandRuns::Inline;
  constexpr auto T = CommandRuns::Task;
  // The static local is built once, on the first call, and is initialised in a thread-safe way.
  // The Inline/Task column decides whether command_dispatcher answers on the caller's thread or in
  // a spawned task.
  static const std::vector<CommandSpec> table = {
      {"get_settings", {}, I, cmd_get_settings},
      {"save_settings", {{"settings", Text}, {"base", OptionalText}}, I, cmd_save_settings},
      {"get_status", {}, I, cmd_get_status},
      {"start_engine", {}, I, cmd_start_engine},
      {"stop_engine", {}, I, cmd_stop_engine},
      {"get_local_ip", {}, I, cmd_get_local_ip},
      {"screen_frame", {}, I, cmd_screen_frame},
      {"screen_input", {{"spec", Text}, {"session", OptionalWholeNumber}}, I, cmd_screen_input},
      {"screen_set_viewing", {{"on", Boolean}}, I, cmd_screen_set_viewing},
      {"read_logs", {{"limit", OptionalWholeNumber}}, I, cmd_read_logs},
      {"export_logs", {}, I, cmd_export_logs},
      {"app_version", {}, I, cmd_app_version},
      {"get_permissions", {}, I, cmd_get_permissions},
      {"request_permissions", {}, I, cmd_request_permissions},
      {"open_permission_settings", {{"which", Text}}, I, cmd_open_permission_settings},
      {"get_pair_request", {}, I, cmd_get_pair_request},
      {"answer_pair_request", {{"accept", Boolean}, {"key", OptionalText}}, I, cmd_answer_pair_request},
      {"discover_peers", {}, I, cmd_discover_peers},
      {"start_pairing_request", {{"id", Text}}, T, cmd_start_pairing_request},
      {"start_pairing_request_ip", {{"ip", Text}}, T, cmd_start_pairing_request_ip},
      {"auth_status", {}, T, cmd_auth_status},
      {"auth_login", {{"email", Text}, {"password", Text}}, T, cmd_auth_login},
      {"auth_register", {{"email", Text}, {"password", Text}}, T, cmd_auth_register},
      {"auth_logout", {}, T, cmd_auth_logout},
      {"devices_list", {}, T, cmd_devices_list},
      {"devices_unbind", {{"deviceId", Text}}, T, cmd_devices_unbind},
      {"devices_connect", {{"deviceId", Text}, {"name", Text}, {"os", Text}, {"lanIp", Text}}, T,
       cmd_devices_connect},
      {"get_my_pair_code", {}, T, cmd_get_my_pair_code},
      {"start_code_pairing", {{"code", Text}}, T, cmd_start_code_pairing},
      {"get_code_pair_request", {}, T, cmd_get_code_pair_request},
      {"answer_code_pair_request", {{"accept", Boolean}}, T, cmd_answer_code_pair_request},
      {"check_update", {}, T, cmd_check_update},
      {"install_update", {}, I, cmd_install_update},
  };
  return table;
}

// A linear search with exact, case-sensitive comparison. The returned pointer points into the
// static table, so it stays valid for the rest of the process.
const CommandSpec* find_command(std::string_view name) {
  for (const CommandSpec& spec : command_table()) {
    if (spec.name == name) return &spec;
  }
  return nullptr;
}

}  // namespace bw
