#include <gtest/gtest.h>

#include <thread>

#include "shell/command_table.h"
#include "shell_fixture.h"

namespace bw::test {
namespace {

// One expected table entry: the command name, its (key, kind) argument pairs in order, and how it
// runs.
struct Row {
  std::string name;
  std::vector<std::pair<std::string, ArgKind>> args;
  CommandRuns runs;
};

// The pages' command list as they call it.
const std::vector<Row>& expected_rows() {
  using enum ArgKind;
  constexpr auto I = CommandRuns::Inline;
  constexpr auto T = CommandRuns::Task;
  // Built once, on first call. Rows are compared with command_table() index by index, so a new
  // command's row must go at the same position as in the table.
  static const std::vector<Row> rows = {
      {"get_settings", {}, I},
      {"save_settings", {{"settings", Text}, {"base", OptionalText}}, I},
      {"get_status", {}, I},
      {"start_engine", {}, I},
      {"stop_engine", {}, I},
      {"get_local_ip", {}, I},
      {"screen_frame", {}, I},
      {"screen_input", {{"spec", Text}, {"session", OptionalWholeNumber}}, I},
      {"screen_set_viewing", {{"on", Boolean}}, I},
      {"read_logs", {{"limit", OptionalWholeNumber}}, I},
      {"export_logs", {}, I},
      {"app_version", {}, I},
      {"get_permissions", {}, I},
      {"request_permissions", {}, I},
      {"open_permission_settings", {{"which", Text}}, I},
      {"get_pair_request", {}, I},
      {"answer_pair_request", {{"accept", Boolean}, {"key", OptionalText}}, I},
      {"discover_peers", {}, I},
      {"start_pairing_request", {{"id", Text}}, T},
      {"start_pairing_request_ip", {{"ip", Text}}, T},
      {"auth_status", {}, T},
      {"auth_login", {{"email", Text}, {"password", Text}}, T},
      {"auth_register", {{"email", Text}, {"password", Text}}, T},
      {"auth_logout", {}, T},
      {"devices_list", {}, T},
      {"devices_unbind", {{"deviceId", Text}}, T},
      {"devices_connect", {{"deviceId", Text}, {"name", Text}, {"os", Text}, {"lanIp", Text}}, T},
      {"get_my_pair_code", {}, T},
      {"start_code_pairing", {{"code", Text}}, T},
      {"get_code_pair_request", {}, T},
      {"answer_code_pair_request", {{"accept", Boolean}}, T},
      {"check_update", {}, T},
      {"install_update", {}, I},
  };
  return rows;
}

// Checks the count first, so a missing or extra command fails before any row is compared. Each
// command must also have a non-empty body.
TEST(CommandTable, ListsEveryCommandWithItsArgumentsAndHowItRuns) {
  const auto& table = command_table();
  ASSERT_EQ(table.size(), expected_rows().size());
  for (std::size_t i = 0; i < table.size(); ++i) {
    const Row& want = expected_rows()[i];
    SCOPED_TRACE(want.name);
    EXPECT_EQ(table[i].name, want.name);
    EXPECT_EQ(table[i].runs, want.runs);
    ASSERT_EQ(table[i].args.size(), want.args.size());
    for (std::size_t a = 0; a < want.args.size(); ++a) {
      EXPECT_EQ(table[i].args[a].key, want.args[a].first);
      EXPECT_EQ(table[i].args[a].kind, want.args[a].second);
    }
    EXPECT_TRUE(table[i].body);
  }
}

// A value of another JSON kind than the argument wants.
JsonValue wrong_value(ArgKind kind) {
  // Returns a value of a different JSON type for each kind, such as 7 for Text or the string "5"
  // for OptionalWholeNumber, so the decoder's type check rejects it even for optional arguments.
  // The return after the switch is reached only for an enum value the switch does not name.
  switch (kind) {
    case ArgKind::Text: return JsonValue(7);
    case ArgKind::Boolean: return JsonValue("yes");
    case ArgKind::OptionalWholeNumber: return JsonValue("5");
    case ArgKind::OptionalText: return JsonValue(true);
  }
  return {};
}

// Returns a value each kind accepts; the whole number is 3, which is non-negative and integral.
JsonValue good_value(ArgKind kind) {
  switch (kind) {
    case ArgKind::Text: return JsonValue("x");
    case ArgKind::Boolean: return JsonValue(false);
    case ArgKind::OptionalWholeNumber: return JsonValue(3);
    case ArgKind::OptionalText: return JsonValue("k");
  }
  return {};
}

TEST(CommandArguments, EveryArgumentRefusesMissingWrongTypeAndRawPayload) {
  for (const CommandSpec& spec : command_table()) {
    for (std::size_t a = 0; a < spec.args.size(); ++a) {
      const ArgSpec& arg = spec.args[a];
      SCOPED_TRACE(std::string(spec.name) + " / " + std::string(arg.key));
      const std::string names = "command " + std::string(spec.name) + ": argument \"" + std::string(arg.key) + "\"";

      // Everything else right, this one of the wrong kind.
      JsonValue args = JsonValue::object();
      // Adds the members in spec order, so member a of the object is this argument; the next line
      // depends on that order when it overwrites it.
      for (const ArgSpec& other : spec.args) args.add(std::string(other.key), good_value(other.kind));
      (*args.if_object())[a].second = wrong_value(arg.kind);
      auto wrong = decode_command_args(spec, args);
      ASSERT_FALSE(wrong.has_value());
      // rfind with position 0 is a prefix test: the error must begin with the command and argument
      // names followed by "has the wrong type".
      EXPECT_EQ(wrong.error().rfind(names + " has the wrong type", 0), 0u) << wrong.error();

      auto raw = decode_command_args(spec, RawPayload{1, 2, 3});
      ASSERT_FALSE(raw.has_value());
      EXPECT_NE(raw.error().find("raw payload"), std::string::npos) << raw.error();

      JsonValue without = JsonValue::object();
      for (const ArgSpec& other : spec.args) {
        if (other.key != arg.key) without.add(std::string(other.key), good_value(other.kind));
      }
      auto missing = decode_command_args(spec, without);
      // An optional argument may be left out and still decode, while a required one must fail with
      // exactly "... is missing".
      const bool optional = arg.kind == ArgKind::OptionalText || arg.kind == ArgKind::OptionalWholeNumber;
      if (optional) {
        EXPECT_TRUE(missing.has_value());
      } else {
        ASSERT_FALSE(missing.has_value());
        EXPECT_EQ(missing.error(), names + " is missing");
      }
    }
  }
}

TEST(CommandArguments, WholeNumbersAndTextsAreDecodedAsSent) {
  const CommandSpec* logs = find_command("read_logs");
  ASSERT_NE(logs, nullptr);
  struct Case {
    JsonValue args;
    bool ok;
    std::optional<std::uint64_t> value;
  };
  // JSON null counts as absent, just as a missing key does. 9007199254740992.0 (2^53) is still
  // taken as a whole number, but -1, 2.5, 1e300 and an array are refused.
  const Case cases[] = {
      {JsonValue::object(), true, std::nullopt},
      {args_of({{"limit", JsonValue()}}), true, std::nullopt},
      {args_of({{"limit", 0}}), true, 0},
      {args_of({{"limit", 5000}}), true, 5000},
      {args_of({{"limit", 9007199254740992.0}}), true, 9007199254740992ull},
      {args_of({{"limit", -1}}), false, std::nullopt},
      {args_of({{"limit", 2.5}}), false, std::nullopt},
      {args_of({{"limit", 1e300}}), false, std::nullopt},
      {args_of({{"limit", JsonValue::array()}}), false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(json_to_text(c.args));
    auto decoded = decode_command_args(*logs, c.args);
    ASSERT_EQ(decoded.has_value(), c.ok);
    if (c.ok) {
      // An absent limit reads back as no value, not as zero.
      EXPECT_EQ(decoded->whole_number("limit"), c.value);
    }
  }
  // A number argument in a JSON value that is not an object counts as absent.
  EXPECT_TRUE(decode_command_args(*logs, JsonValue(3)).has_value());

  // Text is kept as sent, so the spaces around the address are not trimmed.
  auto text = decode_command_args(*find_command("start_pairing_request_ip"), args_of({{"ip", "  10.0.0.1 "}}));
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(text->text("ip"), "  10.0.0.1 ");
}

class DispatcherTest : public ShellFixture {
 protected:
  void SetUp() override {
    // No account service there: the account commands fail fast and offline.
    options.account.api_base = "http://127.0.0.1:1";
    // Each test's shell manages this fresh state, so no state is carried from one test into
    // another.
    shell->manage(std::make_shared<AppState>(Settings{}, options));
  }
};

TEST_F(DispatcherTest, UnknownNamesAndOtherCasesAreNotHandled) {
  // Names match exactly: a change of case, a trailing space, an unknown name or an empty name
  // leaves the call unhandled, with no reply at all.
  for (const char* name : {"Get_settings", "GET_STATUS", "nope", "", "get_settings "}) {
    auto out = shell->call(name);
    EXPECT_FALSE(out.handled) << name;
    EXPECT_FALSE(out.reply.has_value()) << name;
  }
  EXPECT_TRUE(shell->call("app_version").handled);
}

TEST_F(DispatcherTest, InlineCommandsAnswerInPlaceAndTasksOnTheRuntime) {
  const auto caller = std::this_thread::get_id();
  std::thread::id answered_on;
  // Sends a call whose reply callback records the thread that answered and fulfils the promise;
  // future.get() blocks until that reply arrives.
  auto run = [&](const std::string& name) {
    std::promise<CommandReply> promise;
    auto future = promise.get_future();
    CommandCall call{name, JsonValue::object(), [&](CommandReply r) {
                       answered_on = std::this_thread::get_id();
                       promise.set_value(std::move(r));
                     }};
    EXPECT_TRUE(command_dispatcher(shell, std::move(call)));
    return future.get();
  };
  // The expected text is the build's version, so this line changes whenever the version does.
  EXPECT_EQ(run("app_version"), CommandReply::of_text("0.2.14"));
  EXPECT_EQ(answered_on, caller);
  EXPECT_EQ(run("get_code_pair_request"), CommandReply::of_text("{\n  \"id\": null\n}"));
  EXPECT_NE(answered_on, caller);
}

TEST_F(DispatcherTest, FeaturesNotBuiltAnswerNotAvailable) {
  // A command that is listed in the table but not built still counts as handled, and its reply is
  // an error naming it.
  EXPECT_EQ(shell->reply("install_update"), CommandReply::error("command install_update is not available in this build"));
}

TEST_F(DispatcherTest, ArgumentsAreNeverLogged) {
  // Writes a first entry so that the log exists and log_text() has a file to read.
  elog_append("log exists");
  auto reply = shell->reply("auth_login", args_of({{"email", "a@b.c"}, {"password", "pw-never-in-the-log"}}));
  // The login fails because there is no account service at the configured base, yet its arguments
  // have already passed through the dispatcher.
  EXPECT_EQ(reply.kind, CommandReply::Kind::Error);
  (void)shell->reply("save_settings", args_of({{"settings", "{\"install_id\": \"tok-never-in-the-log\""}}));
  const std::string log = log_text();
  EXPECT_EQ(log.find("pw-never-in-the-log"), std::string::npos) << log;
  EXPECT_EQ(log.find("tok-never-in-the-log"), std::string::npos) << log;
}

}  // namespace
}  // namespace bw::test
