/*
 * Drives the system's general pasteboard by sending Objective-C messages through the function
 * table that objc_api() supplies. Every message goes through send, which casts objc_msgSend to the
 * exact function type of that message and yields a value-initialized R when the runtime gave no
 * such function. Each read and write opens a PoolScope before it touches the pasteboard, so the
 * autoreleased strings, URLs and data it creates are freed on every return path;
 * pasteboard_change_count opens none. Each of the three writes clears the pasteboard before
 * setting its new contents.
 */
#include "platform/pasteboard.h"

#include <cstring>

#include "foundation/text.h"
#include "platform/os_tables.h"

namespace bw {

using namespace objc;

namespace {

// One message, sent through objc_msgSend cast to exactly R(id, SEL, A...).
template <class R = id, class... A>
R send(id receiver, const char* selector, A... args) {
  using Fn = R (*)(id, SEL, A...);
  // objc_msgSend has no fixed prototype, so it is called through the one that matches this
  // message. When the pointer is missing, R() gives nullptr, 0 or false, and nothing for void.
  auto fn = reinterpret_cast<Fn>(objc_api().objc_msgSend);
  if (fn == nullptr) return R();
  return fn(receiver, objc_selector(selector), args...);
}

// An autorelease pool for one operation, drained on every way out.
class PoolScope {
 public:
  // The pool lives exactly as long as the enclosing block, so early returns inside a pasteboard
  // function still drain it. Copying is deleted so that one pool can never be drained twice.
  PoolScope() : pool_(autorelease_pool_new()) {}
  ~PoolScope() { autorelease_pool_drain(pool_); }
  PoolScope(const PoolScope&) = delete;
  PoolScope& operator=(const PoolScope&) = delete;

 private:
  id pool_;
};

std::unexpected<PlatformError> unavailable(const char* reason) {
  return std::unexpected(PlatformError{PlatformError::Kind::Unavailable, reason});
}

// Both a nil object and a nil UTF8String give absent. Otherwise the characters go through
// utf8_lossy, so badly formed bytes still yield a string.
std::optional<std::string> utf8_of(id string) {
  if (string == nullptr) return std::nullopt;
  const char* chars = send<const char*>(string, "UTF8String");
  if (chars == nullptr) return std::nullopt;
  return utf8_lossy(std::string_view(chars, std::strlen(chars)));
}

}  // namespace

Class objc_class(const char* name) { return objc_api().objc_getClass(name); }

SEL objc_selector(const char* name) { return objc_api().sel_registerName(name); }

id nsstring_from_utf8(std::string_view text) {
  // stringWithUTF8String: reads a NUL-terminated C string, so an embedded NUL would silently cut
  // the text; such text gets nil instead. The std::string copy supplies the terminator that a
  // string_view need not have.
  if (text.find('\0') != std::string_view::npos) return nullptr;
  const std::string terminated(text);
  return send<id, const char*>(objc_class("NSString"), "stringWithUTF8String:", terminated.c_str());
}

id autorelease_pool_new() { return send(objc_class("NSAutoreleasePool"), "new"); }

void autorelease_pool_drain(id pool) { send<void>(pool, "drain"); }

id general_pasteboard() { return send(objc_class("NSPasteboard"), "generalPasteboard"); }

PlatformStatus pasteboard_write_text(std::string_view text) {
  if (!objc_api().available) return unavailable("libobjc unavailable");
  // Checked before anything is touched: such texts have no NSString form.
  if (text.find('\0') != std::string_view::npos) return unavailable("text contains a NUL character");
  if (!is_valid_utf8(text)) return unavailable("text is not valid UTF-8");
  PoolScope pool;
  id pasteboard = general_pasteboard();
  if (pasteboard == nullptr) return unavailable("NSPasteboard unavailable");
  // Clearing comes before the NSString is built and set, so a failed setString leaves the
  // pasteboard empty rather than holding its old contents.
  send<NSInteger>(pasteboard, "clearContents");
  id string = nsstring_from_utf8(text);
  id type = nsstring_from_utf8(PASTEBOARD_TYPE_TEXT);
  if (!send<BOOL, id, id>(pasteboard, "setString:forType:", string, type)) {
    return unavailable("NSPasteboard setString failed");
  }
  return {};
}

std::int64_t pasteboard_change_count() {
  // This runs without a PoolScope, unlike the other operations. A missing runtime or pasteboard
  // gives 0, which a caller cannot tell apart from a real count of 0.
  if (!objc_api().available) return 0;
  id pasteboard = general_pasteboard();
  if (pasteboard == nullptr) return 0;
  return send<NSInteger>(pasteboard, "changeCount");
}

std::optional<std::string> pasteboard_read_text() {
  if (!objc_api().available) return std::nullopt;
  PoolScope pool;
  id pasteboard = general_pasteboard();
  if (pasteboard == nullptr) return std::nullopt;
  id string = send<id, id>(pasteboard, "stringForType:", nsstring_from_utf8(PASTEBOARD_TYPE_TEXT));
  return utf8_of(string);
}

std::vector<std::string> pasteboard_read_file_paths() {
  std::vector<std::string> paths;
  if (!objc_api().available) return paths;
  PoolScope pool;
  id pasteboard = general_pasteboard();
  if (pasteboard == nullptr) return paths;
  id list = send<id, id>(pasteboard, "propertyListForType:", nsstring_from_utf8(PASTEBOARD_TYPE_FILENAMES));
  if (list == nullptr) return paths;
  const NSUInteger count = send<NSUInteger>(list, "count");
  for (NSUInteger i = 0; i < count; ++i) {
    // List order is kept. An entry that is nil or has no UTF8String is dropped, so the result can
    // be shorter than count.
    if (auto path = utf8_of(send<id, NSUInteger>(list, "objectAtIndex:", i))) paths.push_back(std::move(*path));
  }
  return paths;
}

std::optional<std::vector<std::uint8_t>> pasteboard_read_png() {
  if (!objc_api().available) return std::nullopt;
  PoolScope pool;
  id pasteboard = general_pasteboard();
  if (pasteboard == nullptr) return std::nullopt;
  id data = send<id, id>(pasteboard, "dataForType:", nsstring_from_utf8(PASTEBOARD_TYPE_PNG));
  if (data == nullptr) return std::nullopt;
  const NSUInteger length = send<NSUInteger>(data, "length");
  // An empty NSData counts as no image. The bytes are copied into the vector while the NSData
  // holding them is still alive, before the pool drains.
  if (length == 0) return std::nullopt;
  const auto* bytes = static_cast<const std::uint8_t*>(send<const void*>(data, "bytes"));
  if (bytes == nullptr) return std::nullopt;
  return std::vector<std::uint8_t>(bytes, bytes + length);
}

PlatformStatus pasteboard_write_file_urls(const std::vector<std::string>& paths) {
  if (!objc_api().available) return unavailable("libobjc unavailable");
  PoolScope pool;
  id pasteboard = general_pasteboard();
  if (pasteboard == nullptr) return unavailable("NSPasteboard unavailable");
  id array = send(objc_class("NSMutableArray"), "array");
  for (const auto& path : paths) {
    // fileURLWithPath: refuses nil, so a path without a string form is left out here.
    id string = nsstring_from_utf8(path);
    if (string == nullptr) continue;
    id url = send<id, id>(objc_class("NSURL"), "fileURLWithPath:", string);
    // A nil URL is skipped as well, so the array can end up empty; writeObjects: is still sent
    // with it after the clear.
    if (url != nullptr) send<void, id>(array, "addObject:", url);
  }
  send<NSInteger>(pasteboard, "clearContents");
  if (!send<BOOL, id>(pasteboard, "writeObjects:", array)) return unavailable("NSPasteboard writeObjects failed");
  return {};
}

PlatformStatus pasteboard_write_png(const std::vector<std::uint8_t>& png) {
  if (!objc_api().available) return unavailable("libobjc unavailable");
  PoolScope pool;
  id pasteboard = general_pasteboard();
  if (pasteboard == nullptr) return unavailable("NSPasteboard unavailable");
  // dataWithBytes:length: copies the bytes, so png only has to stay alive for this call.
  id data = send<id, const void*, NSUInteger>(objc_class("NSData"), "dataWithBytes:length:",
                                              static_cast<const void*>(png.data()), png.size());
  if (data == nullptr) return unavailable("NSData unavailable");
  send<NSInteger>(pasteboard, "clearContents");
  if (!send<BOOL, id, id>(pasteboard, "setData:forType:", data, nsstring_from_utf8(PASTEBOARD_TYPE_PNG))) {
    return unavailable("NSPasteboard setData failed");
  }
  return {};
}

}  // namespace bw
