// Unicode white space trimmed at both ends of a text (the updater's version
// texts and the download tool's messages). Pure; any thread.
#pragma once

#include <string_view>

namespace bw {

// Trimming stops at the first character that is not white space or not valid
// UTF-8, at either end.
std::string_view trim_unicode_whitespace(std::string_view text);

}  // namespace bw
