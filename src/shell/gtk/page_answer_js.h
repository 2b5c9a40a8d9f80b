// A page message's reply as the JavaScript value the page API receives
// through the web view's message handler: for a command's text
// (PageAnswer::value) the reply already decoded, {ok: true, value: <text>},
// otherwise the reply text as a string. The page API takes either and
// resolves the call with the same text. The text reaches the JavaScript
// string with one copy, the one into the string itself: the screen frame's
// megabytes are neither escaped nor copied on the way.
//
// Main thread (the context's). The caller owns the returned value.
#pragma once

#include <jsc/jsc.h>

#include "shell/page_messages.h"

namespace bw {

JSCValue* page_answer_to_js(JSCContext* context, PageAnswer answer);

}  // namespace bw
