// The small JSON replies the account commands and jobs build themselves
// ({"status": ...}, {"code": ...}, the pending code request): members in the
// order given, written as one document. Pure; any thread.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include "foundation/json.h"

namespace bw {

std::string small_reply_json(std::initializer_list<std::pair<std::string_view, JsonValue>> members);

}  // namespace bw
