// The page commands: their names, named arguments, how each runs (inline on
// the main thread or as a task of the task runtime) and their bodies, plus
// the decoding of a call's arguments.
//
// The table is the one place that lists the commands; every command has its
// body. A body whose work is handed in through ShellOptions (the install
// worker, the account-device connection) answers "not available" when that
// seam is empty, as in tests that leave it out. Decoding is pure; bodies run
// as the dispatcher says (command_dispatcher.h). Threads: the table is
// immutable; any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "shell/shell_app.h"

namespace bw {

enum class ArgKind {
  Text,                // a JSON string
  Boolean,             // JSON true or false
  OptionalWholeNumber, // a non-negative integer, null, or absent
  OptionalText,        // a JSON string, null, or absent
};

struct ArgSpec {
  std::string_view key;
  ArgKind kind;
};

// The decoded arguments of one call, by key.
class DecodedArgs {
 public:
  using Value = std::variant<std::monostate, std::string, bool, std::uint64_t>;
  void set(std::string_view key, Value value) { values_[std::string(key)] = std::move(value); }
  // The value of a Text argument ("" when absent, which decoding prevents).
  const std::string& text(std::string_view key) const;
  bool boolean(std::string_view key) const;
  std::optional<std::uint64_t> whole_number(std::string_view key) const;
  std::optional<std::string> optional_text(std::string_view key) const;
  bool operator==(const DecodedArgs&) const = default;

 private:
  std::map<std::string, Value, std::less<>> values_;
};

enum class CommandRuns { Inline, Task };

// What a body works with.
struct CommandEnv {
  AppHandle app;
  AppState& state;
};

using CommandBody = std::function<CommandReply(CommandEnv& env, const DecodedArgs& args)>;

struct CommandSpec {
  std::string_view name;
  std::vector<ArgSpec> args;
  CommandRuns runs;
  CommandBody body;
};

// All commands, in the order of the pages' command list.
const std::vector<CommandSpec>& command_table();

// The command of exactly this name (byte for byte), or null.
const CommandSpec* find_command(std::string_view name);

// Decodes the call's arguments for `spec`, in the table's order. The error
// is the text the call fails with; it names the command and the key.
std::expected<DecodedArgs, std::string> decode_command_args(const CommandSpec& spec, const CommandArgs& args);

// The reply of a command whose work, handed in through ShellOptions, is empty.
CommandReply not_available(std::string_view command);

}  // namespace bw
