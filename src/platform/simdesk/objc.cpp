// The simulated object runtime: the classes, selectors and messages the
// pasteboard and clipboard code use, over the simulated pasteboard.
//
// objc_msgSend is one ordinary (non-variadic) C function taking the receiver,
// the selector and four pointer-sized integer arguments, and returning a
// pointer-sized integer. Callers cast it to the exact type of each message
// (id or BOOL or NSUInteger or a pointer result; up to four id, pointer or
// NSUInteger arguments). On the ABIs we build for (x86-64 System V, AArch64)
// such arguments travel in the same integer registers whatever the declared
// type, and the result comes back in the first integer return register, so a
// call through a narrower integer/pointer-only prototype reads exactly what
// the caller passed; the unused argument registers are simply not looked at.
// No message here takes or returns a floating-point value (those would travel
// in other registers).
//
// Messages to nil answer 0. A message the simulated runtime does not know, or
// one the real runtime would answer with an exception (a nil argument where
// an object is required, an index out of range), is counted as a bad message
// and answers 0.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "platform/simdesk/desk.h"

using namespace simdesk;

namespace {

bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    std::size_t len;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 < 0x80) {
      ++i;
      continue;
    } else if (b0 >= 0xC2 && b0 <= 0xDF) {
      len = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      len = 3;
      if (b0 == 0xE0) lo = 0xA0;
      if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      len = 4;
      if (b0 == 0xF0) lo = 0x90;
      if (b0 == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    if (i + len > s.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      const auto b = static_cast<unsigned char>(s[i + k]);
      if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) return false;
    }
    i += len;
  }
  return true;
}

std::uintptr_t bad_message(Desk& d, const std::string& what) {
  ++d.bad_messages;
  d.last_bad = what;
  return 0;
}

std::uintptr_t ptr(const void* p) { return reinterpret_cast<std::uintptr_t>(p); }

NSStringObject* new_string_locked(Desk& d, std::string bytes) {
  auto* string = register_object(d, new NSStringObject);
  string->bytes = std::move(bytes);
  return string;
}

// An NSString argument, or null (counted as a bad message) when it is not one.
NSStringObject* string_arg(Desk& d, std::uintptr_t arg) {
  auto* object = reinterpret_cast<Object*>(arg);
  if (arg == 0 || !d.objects.contains(object) || object->kind != Kind::NSString) return nullptr;
  return static_cast<NSStringObject*>(object);
}

std::uintptr_t class_message(Desk& d, ObjcClass& cls, std::string_view sel, std::uintptr_t a1, std::uintptr_t a2) {
  const std::string& name = cls.name;
  if (name == "NSAutoreleasePool" && sel == "new") {
    auto* pool = register_object(d, new Pool);
    thread_pools().push_back(pool);
    return ptr(pool);
  }
  if (name == "NSPasteboard" && sel == "generalPasteboard") return d.board_unavailable ? 0 : ptr(d.pasteboard);
  if (name == "NSString" && sel == "stringWithUTF8String:") {
    if (a1 == 0) return bad_message(d, "stringWithUTF8String: with NULL");
    const char* chars = reinterpret_cast<const char*>(a1);
    std::string bytes(chars, std::strlen(chars));
    if (!valid_utf8(bytes)) return 0;  // the real runtime answers nil too
    auto* string = new_string_locked(d, std::move(bytes));
    autorelease_locked(d, string);
    return ptr(string);
  }
  if ((name == "NSMutableArray" || name == "NSArray") && sel == "array") {
    auto* array = register_object(d, new NSArrayObject);
    array->is_mutable = name == "NSMutableArray";
    autorelease_locked(d, array);
    return ptr(array);
  }
  if (name == "NSURL" && sel == "fileURLWithPath:") {
    auto* path = string_arg(d, a1);
    if (path == nullptr) return bad_message(d, "fileURLWithPath: without a string");
    auto* url = register_object(d, new NSURLObject);
    url->path = path->bytes;
    autorelease_locked(d, url);
    return ptr(url);
  }
  if (name == "NSData" && sel == "dataWithBytes:length:") {
    if (a1 == 0 && a2 != 0) return bad_message(d, "dataWithBytes:length: with NULL");
    auto* data = register_object(d, new NSDataObject);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(a1);
    if (a2 != 0) data->bytes.assign(bytes, bytes + a2);
    autorelease_locked(d, data);
    return ptr(data);
  }
  return bad_message(d, name + " does not respond to " + std::string(sel));
}

void drain_pool_locked(Desk& d, Pool* pool) {
  auto& pools = thread_pools();
  auto it = std::find(pools.begin(), pools.end(), pool);
  if (it == pools.end()) {
    bad_message(d, "drain of a pool that is not on this thread's stack");
    release_locked(d, pool);
    return;
  }
  // Draining a pool drains every pool opened after it on this thread too.
  while (!pools.empty()) {
    Pool* top = pools.back();
    pools.pop_back();
    release_locked(d, top);
    if (top == pool) break;
  }
}

std::uintptr_t pasteboard_message(Desk& d, std::string_view sel, std::uintptr_t a1, std::uintptr_t a2) {
  if (sel == "changeCount") return static_cast<std::uintptr_t>(d.change_count);
  if (sel == "clearContents") {
    ++d.change_count;
    d.board_items.clear();
    d.board_files.clear();
    return static_cast<std::uintptr_t>(d.change_count);
  }
  if (sel == "setString:forType:" || sel == "setData:forType:") {
    auto* type = string_arg(d, a2);
    auto* value = reinterpret_cast<Object*>(a1);
    const Kind want = sel == "setString:forType:" ? Kind::NSString : Kind::NSData;
    if (type == nullptr || a1 == 0 || !d.objects.contains(value) || value->kind != want) {
      return bad_message(d, std::string(sel) + " with a wrong argument");
    }
    if (d.board_fail_writes) return 0;
    if (want == Kind::NSString) {
      const auto& bytes = static_cast<NSStringObject*>(value)->bytes;
      d.board_items[type->bytes].assign(bytes.begin(), bytes.end());
    } else {
      d.board_items[type->bytes] = static_cast<NSDataObject*>(value)->bytes;
    }
    return 1;
  }
  if (sel == "writeObjects:") {
    auto* array = reinterpret_cast<Object*>(a1);
    if (a1 == 0 || !d.objects.contains(array) || array->kind != Kind::NSArray) {
      return bad_message(d, "writeObjects: without an array");
    }
    std::vector<FileEntry> files;
    for (Object* item : static_cast<NSArrayObject*>(array)->items) {
      if (item == nullptr || item->kind != Kind::NSURL) return bad_message(d, "writeObjects: with a non-URL");
      files.push_back(FileEntry{FileEntry::Form::Path, static_cast<NSURLObject*>(item)->path});
    }
    if (d.board_fail_writes) return 0;
    d.board_files = std::move(files);
    return 1;
  }
  if (sel == "stringForType:" || sel == "dataForType:") {
    auto* type = string_arg(d, a1);
    if (type == nullptr) return bad_message(d, std::string(sel) + " without a type");
    auto it = d.board_items.find(type->bytes);
    if (it == d.board_items.end()) return 0;
    Object* result;
    if (sel == "stringForType:") {
      result = new_string_locked(d, std::string(it->second.begin(), it->second.end()));
    } else {
      auto* data = register_object(d, new NSDataObject);
      data->bytes = it->second;
      result = data;
    }
    autorelease_locked(d, result);
    return ptr(result);
  }
  if (sel == "propertyListForType:") {
    auto* type = string_arg(d, a1);
    if (type == nullptr) return bad_message(d, "propertyListForType: without a type");
    if (type->bytes != "NSFilenamesPboardType" || d.board_files.empty()) return 0;
    auto* array = register_object(d, new NSArrayObject);
    for (const auto& entry : d.board_files) {
      if (entry.form == FileEntry::Form::Nil) {
        array->items.push_back(nullptr);
        continue;
      }
      auto* string = new_string_locked(d, entry.path);
      string->has_utf8 = entry.form == FileEntry::Form::Path;
      array->items.push_back(string);
    }
    autorelease_locked(d, array);
    return ptr(array);
  }
  return bad_message(d, "NSPasteboard does not respond to " + std::string(sel));
}

}  // namespace

SIMDESK_EXPORT void* objc_getClass(const char* name) {
  if (name == nullptr) return nullptr;
  Desk& d = desk();
  std::lock_guard lock(d.mu);
  auto it = d.classes.find(name);
  return it == d.classes.end() ? nullptr : it->second;
}

SIMDESK_EXPORT void* sel_registerName(const char* name) {
  if (name == nullptr) return nullptr;
  Desk& d = desk();
  std::lock_guard lock(d.mu);
  // Set nodes never move: the interned text's address is the selector.
  return const_cast<char*>(d.selectors.insert(name).first->c_str());
}

SIMDESK_EXPORT std::uintptr_t objc_msgSend(void* self, void* selector, std::uintptr_t a1, std::uintptr_t a2,
                                           std::uintptr_t, std::uintptr_t) {
  if (self == nullptr) return 0;
  Desk& d = desk();
  std::lock_guard lock(d.mu);
  if (selector == nullptr) return bad_message(d, "message without a selector");
  const std::string_view sel(static_cast<const char*>(selector));
  auto* object = static_cast<Object*>(self);
  if (!d.objects.contains(object)) return bad_message(d, "message to a dead object: " + std::string(sel));
  switch (object->kind) {
    case Kind::ObjcClass:
      return class_message(d, *static_cast<ObjcClass*>(object), sel, a1, a2);
    case Kind::Pasteboard:
      return pasteboard_message(d, sel, a1, a2);
    case Kind::Pool:
      if (sel == "drain" || sel == "release") {
        drain_pool_locked(d, static_cast<Pool*>(object));
        return 0;
      }
      break;
    case Kind::NSString: {
      auto* string = static_cast<NSStringObject*>(object);
      if (sel == "UTF8String") return string->has_utf8 ? ptr(string->bytes.c_str()) : 0;
      if (sel == "length") return string->bytes.size();
      break;
    }
    case Kind::NSArray: {
      auto* array = static_cast<NSArrayObject*>(object);
      if (sel == "count") return array->items.size();
      if (sel == "objectAtIndex:") {
        if (a1 >= array->items.size()) return bad_message(d, "objectAtIndex: out of range");
        return ptr(array->items[a1]);
      }
      if (sel == "addObject:" && array->is_mutable) {
        auto* item = reinterpret_cast<Object*>(a1);
        if (a1 == 0 || !d.objects.contains(item)) return bad_message(d, "addObject: with nil");
        retain_locked(item);
        array->items.push_back(item);
        return 0;
      }
      break;
    }
    case Kind::NSData: {
      auto* data = static_cast<NSDataObject*>(object);
      if (sel == "length") return data->bytes.size();
      if (sel == "bytes") return data->bytes.empty() ? 0 : ptr(data->bytes.data());
      break;
    }
    case Kind::NSURL:
      break;
    default:
      return bad_message(d, std::string("message to a non-object ") + kind_name(object->kind));
  }
  return bad_message(d, std::string(kind_name(object->kind)) + " does not respond to " + std::string(sel));
}
