/*
 * Turns a PageAnswer into the JavaScript value the page API receives. The reply text's bytes are
 * lent to JavaScriptCore through a GBytes that owns the text, not copied into an intermediate
 * buffer. A command's value becomes an {ok, value} object; any other answer becomes a plain
 * string.
 */
#include "shell/gtk/page_answer_js.h"

#include <memory>
#include <string>

namespace bw {

namespace {

// The text's bytes lent to a JavaScript string, kept alive by `owner`.
template <class Owner>
JSCValue* js_string_lent(JSCContext* context, const std::string& text, Owner owner) {
  // The owner is moved to the heap and deleted by the GBytes free function, so `text`, which must
  // point into the owner's storage, stays valid while JavaScriptCore holds the bytes.
  auto* held = new Owner(std::move(owner));
  GBytes* bytes = g_bytes_new_with_free_func(text.data(), text.size(),
                                             [](gpointer data) { delete static_cast<Owner*>(data); }, held);
  JSCValue* value = jsc_value_new_string_from_bytes(context, bytes);
  g_bytes_unref(bytes);
  return value;
}

}  // namespace

JSCValue* page_answer_to_js(JSCContext* context, PageAnswer answer) {
  if (!answer.value) {
    // The string stays where it is when the unique_ptr moves, so `lent` still refers to live
    // storage.
    auto text = std::make_unique<std::string>(std::move(answer.text));
    const std::string& lent = *text;
    return js_string_lent(context, lent, std::move(text));
  }
  const std::string& lent = *answer.value;
  JSCValue* text = js_string_lent(context, lent, std::move(answer.value));
  JSCValue* ok = jsc_value_new_boolean(context, TRUE);
  JSCValue* reply = jsc_value_new_object(context, nullptr, nullptr);
  jsc_value_object_set_property(reply, "ok", ok);
  jsc_value_object_set_property(reply, "value", text);
  // Setting a property takes its own reference, so the local references are released.
  g_object_unref(ok);
  g_object_unref(text);
  return reply;
}

}  // namespace bw
