// A page message's reply as the page API receives it from the web view:
// whether a command's text reply comes already decoded (held by reference or
// not) or as the reply text, the page resolves the call with the same text,
// byte for byte.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "shell/gtk/page_answer_js.h"

// JavaScriptCore keeps what it allocates with the C allocator reachable only
// from its own heap, which the leak checker does not scan.
extern "C" const char* __lsan_default_suppressions() { return "leak:libjavascriptcoregtk-4.1.so\n"; }

namespace bw::test {
namespace {

// What the page API does with a reply: a text is parsed, then its value taken.
constexpr const char* kSettle =
    "(function (r) { if (typeof r === 'string') r = JSON.parse(r);"
    " return r && r.ok === true ? r.value : undefined; })";

// The value a page's call resolves with, as UTF-8.
std::string settled(JSCContext* context, JSCValue* reply) {
  JSCValue* settle = jsc_context_evaluate(context, kSettle, -1);
  JSCValue* value = jsc_value_function_call(settle, JSC_TYPE_VALUE, reply, G_TYPE_NONE);
  std::string out = "<not a text>";
  if (jsc_value_is_string(value)) {
    GBytes* bytes = jsc_value_to_string_as_bytes(value);
    gsize size = 0;
    const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
    out.assign(data, size);
    g_bytes_unref(bytes);
  }
  g_object_unref(value);
  g_object_unref(settle);
  return out;
}

TEST(PageAnswerJs, AReplyHeldByReferenceResolvesToTheSameTextAsItsReplyText) {
  std::string frame = R"({"w":1024,"h":640,"seq":4294967295,"b64":")";
  frame.append(1 << 20, 'A');
  frame += "+/9=\"}";
  const std::string texts[] = {
      frame,
      "null",
      "",
      "quote \" backslash \\ slash / newline \n tab \t nul-free control \x01 \x1f",
      "画面 ✓ and 𝄞 beyond the basic plane",
  };
  // Kept for the process: JavaScriptCore, built without RTTI, ends its VM
  // through the standard library's shared pointers, which the sanitizers'
  // type check of this program then takes for a bad object.
  static JSCContext* const context = jsc_context_new();
  for (const std::string& text : texts) {
    const auto shared = std::make_shared<const std::string>(text);
    JSCValue* by_reference = page_answer_to_js(context, page_answer(CommandReply::of_shared_text(shared)));
    JSCValue* owned = page_answer_to_js(context, page_answer(CommandReply::of_text(text)));
    // The reply text, as a transport of texts carries it.
    JSCValue* as_text = page_answer_to_js(context, PageAnswer{page_reply(CommandReply::of_text(text)), nullptr});
    ASSERT_TRUE(jsc_value_is_object(by_reference)) << text.substr(0, 40);
    ASSERT_TRUE(jsc_value_is_object(owned)) << text.substr(0, 40);
    ASSERT_TRUE(jsc_value_is_string(as_text)) << text.substr(0, 40);
    EXPECT_EQ(settled(context, by_reference), text) << text.substr(0, 40);
    EXPECT_EQ(settled(context, owned), text) << text.substr(0, 40);
    EXPECT_EQ(settled(context, as_text), text) << text.substr(0, 40);
    g_object_unref(by_reference);
    g_object_unref(owned);
    g_object_unref(as_text);
  }
  // Errors and other values keep coming as their reply text.
  JSCValue* error = page_answer_to_js(context, page_answer(CommandReply::error("配对失败")));
  ASSERT_TRUE(jsc_value_is_string(error));
  gchar* error_text = jsc_value_to_string(error);
  EXPECT_STREQ(error_text, R"({"ok":false,"error":"配对失败"})");
  g_free(error_text);
  g_object_unref(error);
}

}  // namespace
}  // namespace bw::test
