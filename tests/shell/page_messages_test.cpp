// The messages of the page-side API and the shell's answers.
#include <gtest/gtest.h>

#include "shell/page_messages.h"

namespace bw::test {
namespace {

// Checks three pure pieces of the page protocol on literal inputs, with no shell or window
// involved. parse_page_message turns JSON text into a PageMessage holding an op plus a name,
// value, label or action. window_action_allowed decides, per calling window, which action it may
// take on which target. page_reply encodes a CommandReply as an ok/value or ok/error JSON object.
// Invoke arguments and emit payloads both land in the same value field.
TEST(PageMessages, ParsesEveryOp) {
  auto invoke = parse_page_message(R"({"op":"invoke","cmd":"save_settings","args":{"settings":"{}"}})");
  ASSERT_TRUE(invoke.has_value());
  EXPECT_EQ(invoke->op, PageMessage::Op::Invoke);
  EXPECT_EQ(invoke->name, "save_settings");
  // Compares the canonical text of both sides, so key order or spacing in the message does not
  // affect the result.
  EXPECT_EQ(json_to_text(invoke->value), json_to_text(*json_parse(R"({"settings":"{}"})")));

  // Missing or null arguments are an empty object.
  for (const char* text : {R"({"op":"invoke","cmd":"get_status"})", R"({"op":"invoke","cmd":"get_status","args":null})"}) {
    auto m = parse_page_message(text);
    ASSERT_TRUE(m.has_value()) << text;
    // Both a missing args key and an explicit null must yield an object, and that object must be
    // empty.
    EXPECT_TRUE(m->value.is_object() && m->value.if_object()->empty()) << text;
  }

  auto emit = parse_page_message(R"({"op":"emit","event":"float-locate","payload":{"id":"m1"}})");
  ASSERT_TRUE(emit.has_value());
  EXPECT_EQ(emit->op, PageMessage::Op::Emit);
  EXPECT_EQ(emit->name, "float-locate");
  EXPECT_EQ(json_read_string_or(emit->value, "id", ""), "m1");

  auto own = parse_page_message(R"({"op":"window","label":null,"action":"start_dragging"})");
  ASSERT_TRUE(own.has_value());
  EXPECT_EQ(own->op, PageMessage::Op::Window);
  // A null label parses to an empty optional. The routing tests show this resolves to the calling
  // window itself.
  EXPECT_FALSE(own->label.has_value());
  EXPECT_EQ(own->action, "start_dragging");
  auto other = parse_page_message(R"({"op":"window","label":"main","action":"show"})");
  ASSERT_TRUE(other.has_value());
  EXPECT_EQ(other->label, std::optional<std::string>("main"));

  auto version = parse_page_message(R"({"op":"version"})");
  ASSERT_TRUE(version.has_value());
  EXPECT_EQ(version->op, PageMessage::Op::Version);
}

TEST(PageMessages, RefusesMalformedMessages) {
  // Each entry fails for its own reason: empty, not JSON, not an object, no op, unknown op,
  // missing or non-string name, args that are neither object nor null, a window message with no
  // label key, a non-string label, or a missing action.
  const char* bad[] = {
      "",
      "not json",
      "[]",
      R"({"cmd":"get_status"})",
      R"({"op":"launch"})",
      R"({"op":"invoke"})",
      R"({"op":"invoke","cmd":7})",
      R"({"op":"invoke","cmd":"x","args":[1]})",
      R"({"op":"invoke","cmd":"x","args":"a=b"})",
      R"({"op":"emit","payload":1})",
      R"({"op":"window","action":"maximize"})",
      R"({"op":"window","label":3,"action":"show"})",
      R"({"op":"window","label":"main"})",
  };
  for (const char* text : bad) EXPECT_FALSE(parse_page_message(text).has_value()) << text;
  // The text is only spaces, so the refusal at one byte over PAGE_MESSAGE_MAX_BYTES comes from its
  // length, not its content.
  EXPECT_FALSE(parse_page_message(std::string(PAGE_MESSAGE_MAX_BYTES + 1, ' ')).has_value());
}

TEST(PageMessages, WindowGrantsPerCallingWindow) {
  struct Case {
    const char* caller;
    const char* target;
    const char* action;
    bool allowed;
  };
  // main may minimize, close or drag itself but not show itself, and may do nothing to float.
  // float may bring main back but not close it, and may do nothing to itself. exists is allowed on
  // any target, even an unknown one. An unknown caller is refused.
  const Case cases[] = {
      {"main", "main", "minimize", true},      {"main", "main", "close", true},
      {"main", "main", "start_dragging", true}, {"main", "main", "show", false},
      {"main", "float", "close", false},       {"main", "float", "show", false},
      {"float", "main", "unminimize", true},   {"float", "main", "show", true},
      {"float", "main", "set_focus", true},    {"float", "main", "close", false},
      {"float", "float", "start_dragging", false}, {"float", "float", "show", false},
      {"main", "float", "exists", true},       {"float", "nothing", "exists", true},
      {"other", "main", "show", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(window_action_allowed(c.caller, c.target, c.action), c.allowed) << c.caller << " " << c.target << " " << c.action;
  }
}

TEST(PageMessages, RepliesCarryTheValueOrThePlainErrorText) {
  auto decoded = [](const std::string& text) { return json_parse(text).value(); };
  const JsonValue text = decoded(page_reply(CommandReply::of_text(R"({"phase":"listening"})")));
  // Reads ok defensively, treating a missing or non-boolean ok as false rather than dereferencing
  // null.
  EXPECT_EQ(json_get(text, "ok")->if_bool() ? *json_get(text, "ok")->if_bool() : false, true);
  EXPECT_EQ(json_read_string_or(text, "value", ""), R"({"phase":"listening"})");

  const JsonValue nothing = decoded(page_reply(CommandReply::nothing()));
  ASSERT_NE(json_get(nothing, "value"), nullptr);
  EXPECT_TRUE(json_get(nothing, "value")->is_null());

  const JsonValue flag = decoded(page_reply(CommandReply::boolean(false)));
  ASSERT_NE(json_get(flag, "value"), nullptr);
  EXPECT_EQ(*json_get(flag, "value")->if_bool(), false);

  // The error text mixes CJK, a quote, a newline and markup. It must come back byte for byte, so
  // page_reply only escapes it for JSON.
  const JsonValue error = decoded(page_reply(CommandReply::error("配对失败：\"x\"\n<b>")));
  EXPECT_EQ(*json_get(error, "ok")->if_bool(), false);
  EXPECT_EQ(json_read_string_or(error, "error", ""), "配对失败：\"x\"\n<b>");
}

}  // namespace
}  // namespace bw::test
