// The routing of page messages that every shell adapter uses, and the guard
// on origins and navigation that the windowed adapter applies with it.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "fake_shell.h"
#include "shell/page_routing.h"

namespace bw::test {
namespace {

// Exercises route_page_message, which parses a page message, checks it and answers through a
// callback, along with the origin checks is_app_page and navigation_allowed and the content
// security policy string. The fixture wires a PageRoute to a FakeShell, a fixed version, a
// window_action hook that records every forwarded action, and a command hook with fixed names.
// Among those commands, one replies twice and one replies later from a detached thread. Tests send
// message text as a named caller and compare the JSON answers, or take PageAnswer objects directly
// to see whether a text reply came by shared pointer.
TEST(PageOrigin, OnlyOurOwnPagesAndTheFramesTheyMakeAreAllowed) {
  struct Case {
    const char* uri;
    bool own_page;
    bool navigable;
  };
  const Case cases[] = {
      {"bw://app/shell.html", true, true},
      {"bw://app/assets/icons/x.svg", true, true},
      {"bw://app/", true, true},
      {"about:blank", false, true},
      {"about:srcdoc", false, true},
      {"bw://app", false, false},
      {"bw://apple/shell.html", false, false},
      {"bw://app.example/shell.html", false, false},
      {"bw://app@evil.example/", false, false},
      {"bw://other/shell.html", false, false},
      {"bw:app/shell.html", false, false},
      {"http://bw://app/shell.html", false, false},
      {"https://example.com/", false, false},
      {"http://127.0.0.1:8080/shell.html", false, false},
      {"file:///etc/passwd", false, false},
      {"data:text/html,<script>1</script>", false, false},
      {"javascript:alert(1)", false, false},
      {"about:blank#x", false, false},
      {"about:config", false, false},
      {"", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_app_page(c.uri), c.own_page) << c.uri;
    EXPECT_EQ(navigation_allowed(c.uri), c.navigable) << c.uri;
  }
}

TEST(PageOrigin, ThePolicyAllowsNoScriptFromElsewhereAndNoneInline) {
  const std::string policy(PAGE_CONTENT_SECURITY_POLICY);
  EXPECT_NE(policy.find("default-src 'self';"), std::string::npos);
  EXPECT_NE(policy.find("script-src 'self';"), std::string::npos);
  EXPECT_NE(policy.find("object-src 'none'"), std::string::npos);
  EXPECT_NE(policy.find("base-uri 'none'"), std::string::npos);
  // Each loose source must be absent from the whole policy string. The "*" entry therefore also
  // rules out any wildcard.
  for (const char* loose : {"unsafe-eval", "http:", "https:", "*", "data:", "blob:"}) {
    EXPECT_EQ(policy.find(loose), std::string::npos) << loose;
  }
  // Inline styles only: no other directive allows inline content.
  EXPECT_EQ(policy.find("'unsafe-inline'"), policy.rfind("'unsafe-inline'"));
  EXPECT_NE(policy.find("style-src 'self' 'unsafe-inline'"), std::string::npos);
}

class PageRoutingTest : public testing::Test {
 protected:
  PageRoutingTest() {
    route.app = shell;
    route.version = "9.8.7";
    // Records "target:action" before deciding. start_dragging on main fails, so the test can see a
    // hook error come back as the page's error reply.
    route.window_action = [this](const std::string& target, std::string_view action) -> Status {
      actions.push_back(target + ":" + std::string(action));
      if (target == "main" && action == "start_dragging") return fail(ErrorKind::Other, "no button is pressed");
      return {};
    };
    // Returning false marks the name as unknown, which the route answers as "command X not found".
    // Replies go through call.reply, possibly twice or from another thread.
    route.command = [this](const AppHandle&, CommandCall call) {
      const auto* args = std::get_if<JsonValue>(&call.args);
      if (call.name == "echo") {
        call.reply(CommandReply::of_text(args ? json_read_string_or(*args, "text", "") : ""));
      } else if (call.name == "flag") {
        call.reply(CommandReply::boolean(false));
      } else if (call.name == "nothing") {
        call.reply(CommandReply::nothing());
      } else if (call.name == "twice") {
        call.reply(CommandReply::of_text("first"));
        call.reply(CommandReply::of_text("second"));
      } else if (call.name == "frame") {
        call.reply(CommandReply::of_shared_text(frame));
      } else if (call.name == "later") {
        // The reply function is copied into the thread so it outlives call. The answer arrives
        // after route_page_message has returned.
        std::thread([reply = call.reply] { reply(CommandReply::error("稍后失败")); }).detach();
      } else {
        return false;
      }
      return true;
    };
  }

  // Every answer the message got, in order (waits for one from another thread).
  std::vector<std::string> answers(const std::string& caller, std::string_view text) {
    // The collected answers and the mutex are shared with the callback, so a late reply from a
    // detached thread still writes into live storage after this function returns.
    auto got = std::make_shared<std::vector<std::string>>();
    auto mutex = std::make_shared<std::mutex>();
    route_page_message(route, caller, text, [got, mutex](std::string reply) {
      std::lock_guard lock(*mutex);
      got->push_back(std::move(reply));
    });
    // Polls up to 500 × 10 ms, so it waits at most about 5 s for the first answer.
    for (int i = 0; i < 500; ++i) {
      {
        std::lock_guard lock(*mutex);
        if (!got->empty()) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // a second answer would be here by now
    std::lock_guard lock(*mutex);
    return *got;
  }

  std::string answer(const std::string& caller, std::string_view text) {
    const auto all = answers(caller, text);
    // answer() is for messages that must get exactly one reply, and it records a failure
    // otherwise.
    EXPECT_EQ(all.size(), 1u) << text;
    return all.empty() ? "<none>" : all.front();
  }

  std::shared_ptr<FakeShell> shell = FakeShell::make();
  // A reply held by reference, as the screen frame's is.
  std::shared_ptr<const std::string> frame =
      std::make_shared<const std::string>(R"({"w":1,"h":1,"seq":7,"b64":"AQID/w=="})");
  PageRoute route;
  std::vector<std::string> actions;
};

// "twice" shows that only the first reply is delivered. "later" shows that an answer from another
// thread still arrives. An unknown command and non-object args are answered with error text rather
// than dropped.
TEST_F(PageRoutingTest, EveryOpIsAnsweredOnceWithItsValueOrError) {
  const struct {
    std::string message;
    std::string reply;
  } cases[] = {
      {R"({"op":"version"})", R"({"ok":true,"value":"9.8.7"})"},
      {R"({"op":"invoke","cmd":"echo","args":{"text":"你好 \"x\""}})", R"({"ok":true,"value":"你好 \"x\""})"},
      {R"({"op":"invoke","cmd":"flag"})", R"({"ok":true,"value":false})"},
      {R"({"op":"invoke","cmd":"nothing","args":null})", R"({"ok":true,"value":null})"},
      {R"({"op":"invoke","cmd":"twice","args":{}})", R"({"ok":true,"value":"first"})"},
      {R"({"op":"invoke","cmd":"later","args":{}})", R"({"ok":false,"error":"稍后失败"})"},
      {R"({"op":"invoke","cmd":"nope","args":{}})", R"({"ok":false,"error":"command nope not found"})"},
      {R"({"op":"invoke","cmd":"echo","args":[1]})", R"({"ok":false,"error":"command arguments are not an object"})"},
      {R"({"op":"fly"})", R"({"ok":false,"error":"unknown op"})"},
      {"not json", ""},
  };
  for (const auto& c : cases) {
    const std::string got = answer("main", c.message);
    if (c.reply.empty()) {
      // Only the prefix is pinned, because the parser's detail after it is not fixed here.
      EXPECT_TRUE(got.starts_with(R"({"ok":false,"error":"message is not JSON)")) << got;
    } else {
      EXPECT_EQ(got, c.reply) << c.message;
    }
  }
  // Without a command handler every command is unknown.
  route.command = nullptr;
  EXPECT_EQ(answer("main", R"({"op":"invoke","cmd":"echo"})"), R"({"ok":false,"error":"command echo not found"})");
}

// A text reply held by reference reaches the transport as that same text,
// not escaped into a reply nor copied; a transport of reply texts gets the
// reply it would get for the text itself.
TEST_F(PageRoutingTest, ATextReplyIsHandedOverAsItsTextAndASharedOneByReference) {
  std::optional<PageAnswer> got;
  // An explicit std::function<void(PageAnswer)> selects the overload that delivers a PageAnswer
  // instead of reply text. got is checked right after the call, so the frame reply is delivered
  // before route_page_message returns.
  route_page_message(route, "main", R"({"op":"invoke","cmd":"frame"})",
                     std::function<void(PageAnswer)>([&got](PageAnswer a) { got = std::move(a); }));
  ASSERT_TRUE(got.has_value());
  // Comparing shared_ptrs compares addresses, so this proves the same string object was handed
  // over, not a copy.
  EXPECT_EQ(got->value, frame);
  // When the reply travels as value, text stays empty.
  EXPECT_TRUE(got->text.empty());
  EXPECT_EQ(answer("main", R"({"op":"invoke","cmd":"frame"})"), page_reply(CommandReply::of_text(*frame)));
  // reply_text builds the escaped JSON reply from the shared text only when asked, matching what
  // page_reply would give.
  EXPECT_EQ(got->reply_text(), R"({"ok":true,"value":"{\"w\":1,\"h\":1,\"seq\":7,\"b64\":\"AQID/w==\"}"})");

  // Any text reply comes as its text; every other reply as its reply text.
  const struct {
    std::string message;
    std::optional<std::string> value;
    std::string reply;
  } cases[] = {
      {R"({"op":"invoke","cmd":"echo","args":{"text":"画面 \"x\""}})", "画面 \"x\"",
       R"({"ok":true,"value":"画面 \"x\""})"},
      {R"({"op":"invoke","cmd":"flag"})", std::nullopt, R"({"ok":true,"value":false})"},
      {R"({"op":"invoke","cmd":"later"})", std::nullopt, R"({"ok":false,"error":"稍后失败"})"},
      {R"({"op":"version"})", std::nullopt, R"({"ok":true,"value":"9.8.7"})"},
  };
  for (const auto& c : cases) {
    // A promise is used because "later" answers from another thread. The wait below gives up after
    // 5 s.
    auto done = std::make_shared<std::promise<PageAnswer>>();
    route_page_message(route, "main", c.message,
                       std::function<void(PageAnswer)>([done](PageAnswer a) { done->set_value(std::move(a)); }));
    auto future = done->get_future();
    ASSERT_EQ(future.wait_for(std::chrono::seconds(5)), std::future_status::ready) << c.message;
    const PageAnswer a = future.get();
    // Only a text command reply (echo) arrives as value. A boolean, an error and the version
    // answer, though the version is a string, arrive only as reply text.
    if (c.value) {
      ASSERT_NE(a.value, nullptr) << c.message;
      EXPECT_EQ(*a.value, *c.value) << c.message;
    } else {
      EXPECT_EQ(a.value, nullptr) << c.message;
    }
    EXPECT_EQ(a.reply_text(), c.reply) << c.message;
  }
}

TEST_F(PageRoutingTest, EventsGoToEveryPageThroughTheShell) {
  // An emit is answered with null and passed to the shell. The FakeShell journals it as
  // "emit:event:payload".
  EXPECT_EQ(answer("float", R"({"op":"emit","event":"float-locate","payload":{"id":"m1"}})"),
            R"({"ok":true,"value":null})");
  // The payload is compared as canonical JSON text, so formatting in the message does not matter.
  EXPECT_EQ(shell->journal(), std::vector<std::string>{"emit:float-locate:" + json_to_text(*json_parse(R"({"id":"m1"})"))});
}

TEST_F(PageRoutingTest, WindowActionsReachTheShellOnlyWhenTheCallerMay) {
  const struct {
    std::string caller;
    std::string message;
    std::string reply;
  } cases[] = {
      {"main", R"({"op":"window","label":null,"action":"minimize"})", R"({"ok":true,"value":null})"},
      {"main", R"({"op":"window","label":"main","action":"close"})", R"({"ok":true,"value":null})"},
      {"float", R"({"op":"window","label":"main","action":"set_focus"})", R"({"ok":true,"value":null})"},
      {"main", R"({"op":"window","label":null,"action":"start_dragging"})",
       R"({"ok":false,"error":"no button is pressed"})"},
      {"main", R"({"op":"window","label":"float","action":"show"})",
       R"({"ok":false,"error":"window.show is not allowed on window float"})"},
      {"float", R"({"op":"window","label":null,"action":"close"})",
       R"({"ok":false,"error":"window.close is not allowed on window float"})"},
      {"other", R"({"op":"window","label":"main","action":"show"})",
       R"({"ok":false,"error":"window.show is not allowed on window main"})"},
      {"main", R"({"op":"window","label":"float","action":"exists"})", R"({"ok":true,"value":true})"},
      {"float", R"({"op":"window","label":"tray","action":"exists"})", R"({"ok":true,"value":false})"},
  };
  for (const auto& c : cases) EXPECT_EQ(answer(c.caller, c.message), c.reply) << c.caller << " " << c.message;
  // Only permitted actions reach the hook, in order, with a null label resolved to the caller.
  // start_dragging did reach the hook, and its failure became the reply. exists never goes through
  // the hook.
  EXPECT_EQ(actions, (std::vector<std::string>{"main:minimize", "main:close", "main:set_focus", "main:start_dragging"}));

  // An allowed action on a window that has gone never reaches the shell.
  actions.clear();
  // After removal, the permission check for float showing main still passes, but the route's
  // existence check refuses the action before calling the hook.
  shell->remove_window("main");
  EXPECT_EQ(answer("float", R"({"op":"window","label":"main","action":"show"})"),
            R"({"ok":false,"error":"no window main"})");
  EXPECT_EQ(answer("float", R"({"op":"window","label":"main","action":"exists"})"), R"({"ok":true,"value":false})");
  EXPECT_TRUE(actions.empty());
}

}  // namespace
}  // namespace bw::test
