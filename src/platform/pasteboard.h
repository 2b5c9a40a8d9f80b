// The system's general pasteboard, reached through the object-message runtime
// (ObjcApi): plain text read and write, file lists and PNG images read, and
// the two writes of items received from a peer (file URLs, PNG data).
//
// Every operation but the change count runs inside an autorelease pool that
// it creates first and drains last on every path; nothing is cached (classes
// and selectors are looked up at each call). objc_msgSend is always called
// through a cast to the exact function type of the message, never as a
// variadic function.
//
// Threads: any; each call uses its own pool and takes no lock of ours.
// When the runtime is unavailable the writes fail with "libobjc unavailable"
// and the reads give 0, absent or empty at once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/injection.h"
#include "platform/macos_types.h"

namespace bw {

// Pasteboard types.
inline constexpr const char* PASTEBOARD_TYPE_TEXT = "public.utf8-plain-text";
inline constexpr const char* PASTEBOARD_TYPE_FILENAMES = "NSFilenamesPboardType";
inline constexpr const char* PASTEBOARD_TYPE_PNG = "public.png";

// Helpers (each looks its names up at every call).
objc::Class objc_class(const char* name);
objc::SEL objc_selector(const char* name);
// An autoreleased NSString of the text; nil when the text holds a NUL (it
// cannot be passed as a C string) or the runtime refuses it.
objc::id nsstring_from_utf8(std::string_view text);
objc::id autorelease_pool_new();
void autorelease_pool_drain(objc::id pool);
// The general pasteboard, possibly nil.
objc::id general_pasteboard();

// Clears the pasteboard and puts the text on it. Errors (Unavailable): "libobjc
// unavailable"; "text contains a NUL character" and "text is not valid UTF-8"
// (no NSString can hold them; the pasteboard is left untouched); "NSPasteboard
// unavailable"; "NSPasteboard setString failed" (the pasteboard has already
// been cleared).
PlatformStatus pasteboard_write_text(std::string_view text);

// The pasteboard's change count; 0 when unavailable.
std::int64_t pasteboard_change_count();

// The plain text, invalid UTF-8 replaced by U+FFFD; absent when there is none.
std::optional<std::string> pasteboard_read_text();

// The file paths in the pasteboard's order; entries without a text form are
// skipped.
std::vector<std::string> pasteboard_read_file_paths();

// The PNG data; absent when there is none or it is empty.
std::optional<std::vector<std::uint8_t>> pasteboard_read_png();

// Clears the pasteboard and puts the paths on it as file URLs (paths that give
// no URL are left out). Errors: "libobjc unavailable", "NSPasteboard
// unavailable", "NSPasteboard writeObjects failed".
PlatformStatus pasteboard_write_file_urls(const std::vector<std::string>& paths);

// Clears the pasteboard and puts the PNG data on it. Errors: "libobjc
// unavailable", "NSPasteboard unavailable", "NSData unavailable",
// "NSPasteboard setData failed".
PlatformStatus pasteboard_write_png(const std::vector<std::uint8_t>& png);

}  // namespace bw
