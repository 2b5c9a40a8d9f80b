#include "platform/os_tables.h"

#include <dlfcn.h>

#include <cstring>
#include <mutex>

namespace bw {
namespace {

// ---- library lists ---------------------------------------------------------

struct LibraryConfig {
  std::mutex mu;
  bool fixed = false;
  PlatformLibraries libs = default_platform_libraries();
};

LibraryConfig& library_config() {
  static LibraryConfig config;
  return config;
}

// ---- missing symbols -------------------------------------------------------

// The names of the functions (and the runtime library) the system lacks, in
// the order first recorded, each once. Only grows.
struct MissingSymbolList {
  std::mutex mu;
  std::vector<const char*> names;
};

constinit MissingSymbolList MISSING_SYMBOLS;

// ---- loading ---------------------------------------------------------------

std::vector<void*> open_all(const std::vector<std::string>& paths, int mode) {
  std::vector<void*> handles;
  for (const auto& path : paths) {
    if (void* h = ::dlopen(path.c_str(), mode)) handles.push_back(h);
  }
  return handles;
}

void* open_first(const std::vector<std::string>& paths, int mode) {
  for (const auto& path : paths) {
    if (void* h = ::dlopen(path.c_str(), mode)) return h;
  }
  return nullptr;
}

void* find_symbol(const std::vector<void*>& handles, const char* name) {
  for (void* h : handles) {
    if (void* sym = ::dlsym(h, name)) return sym;
  }
  return nullptr;
}

// True when the function was found; otherwise the slot holds the stub and
// the name is recorded as missing.
template <class F>
bool fill(F& slot, const std::vector<void*>& handles, const char* name, F stub) {
  if (void* sym = find_symbol(handles, name)) {
    slot = reinterpret_cast<F>(sym);
    return true;
  }
  note_missing_symbol(name);
  slot = stub;
  return false;
}

// Stubs: do nothing, answer the neutral value.
CFMachPortRef stub_tap_create(CGEventTapLocation, CGEventTapPlacement, CGEventTapOptions, CGEventMask,
                              CGEventTapCallBack, void*) {
  return nullptr;
}
void stub_tap_enable(CFMachPortRef, bool) {}
bool stub_tap_is_enabled(CFMachPortRef) { return false; }
CGEventRef stub_event_create(CGEventSourceRef) { return nullptr; }
CGEventFlags stub_get_flags(CGEventRef) { return 0; }
CGPoint stub_get_location(CGEventRef) { return CGPoint{0.0, 0.0}; }
std::int64_t stub_get_integer(CGEventRef, CGEventField) { return 0; }
double stub_get_double(CGEventRef, CGEventField) { return 0.0; }
CGEventRef stub_mouse_event(CGEventSourceRef, CGEventType, CGPoint, CGMouseButton) { return nullptr; }
CGEventRef stub_keyboard_event(CGEventSourceRef, CGKeyCode, bool) { return nullptr; }
CGEventRef stub_scroll_event(CGEventSourceRef, CGScrollEventUnit, std::uint32_t, std::int32_t, ...) {
  return nullptr;
}
void stub_set_flags(CGEventRef, CGEventFlags) {}
void stub_post(CGEventTapLocation, CGEventRef) {}
CGError stub_warp(CGPoint) { return mac::kErrorFailure; }
bool stub_false() { return false; }
CFRunLoopSourceRef stub_source(CFAllocatorRef, CFMachPortRef, CFIndex) { return nullptr; }
CFRunLoopRef stub_run_loop() { return nullptr; }
void stub_add_source(CFRunLoopRef, CFRunLoopSourceRef, CFStringRef) {}
void stub_run() {}
void stub_stop(CFRunLoopRef) {}
CFStringRef stub_string(CFAllocatorRef, const char*, CFStringEncoding) { return nullptr; }
void stub_release(CFTypeRef) {}

CGDirectDisplayID stub_main_display() { return 0; }
CGImageRef stub_display_image(CGDirectDisplayID) { return nullptr; }
std::size_t stub_image_size(CGImageRef) { return 0; }
CGDataProviderRef stub_provider(CGImageRef) { return nullptr; }
CFDataRef stub_copy_data(CGDataProviderRef) { return nullptr; }
const std::uint8_t* stub_byte_ptr(CFDataRef) { return nullptr; }
CFIndex stub_data_length(CFDataRef) { return 0; }

objc::Class stub_get_class(const char*) { return nullptr; }
objc::SEL stub_register_name(const char*) { return nullptr; }

EventApi load_event_api() {
  const auto handles = open_all(active_platform_libraries().event, RTLD_NOW);
  EventApi api{};
  fill(api.CGEventTapCreate, handles, "CGEventTapCreate", &stub_tap_create);
  fill(api.CGEventTapEnable, handles, "CGEventTapEnable", &stub_tap_enable);
  fill(api.CGEventTapIsEnabled, handles, "CGEventTapIsEnabled", &stub_tap_is_enabled);
  fill(api.CGEventCreate, handles, "CGEventCreate", &stub_event_create);
  fill(api.CGEventGetFlags, handles, "CGEventGetFlags", &stub_get_flags);
  fill(api.CGEventGetLocation, handles, "CGEventGetLocation", &stub_get_location);
  fill(api.CGEventGetIntegerValueField, handles, "CGEventGetIntegerValueField", &stub_get_integer);
  fill(api.CGEventGetDoubleValueField, handles, "CGEventGetDoubleValueField", &stub_get_double);
  fill(api.CGEventCreateMouseEvent, handles, "CGEventCreateMouseEvent", &stub_mouse_event);
  fill(api.CGEventCreateKeyboardEvent, handles, "CGEventCreateKeyboardEvent", &stub_keyboard_event);
  fill(api.CGEventCreateScrollWheelEvent, handles, "CGEventCreateScrollWheelEvent", &stub_scroll_event);
  fill(api.CGEventSetFlags, handles, "CGEventSetFlags", &stub_set_flags);
  fill(api.CGEventPost, handles, "CGEventPost", &stub_post);
  fill(api.CGWarpMouseCursorPosition, handles, "CGWarpMouseCursorPosition", &stub_warp);
  fill(api.CGPreflightListenEventAccess, handles, "CGPreflightListenEventAccess", &stub_false);
  fill(api.CGRequestListenEventAccess, handles, "CGRequestListenEventAccess", &stub_false);
  fill(api.CGPreflightPostEventAccess, handles, "CGPreflightPostEventAccess", &stub_false);
  fill(api.CGRequestPostEventAccess, handles, "CGRequestPostEventAccess", &stub_false);
  fill(api.CGPreflightScreenCaptureAccess, handles, "CGPreflightScreenCaptureAccess", &stub_false);
  fill(api.CFMachPortCreateRunLoopSource, handles, "CFMachPortCreateRunLoopSource", &stub_source);
  fill(api.CFRunLoopGetCurrent, handles, "CFRunLoopGetCurrent", &stub_run_loop);
  fill(api.CFRunLoopAddSource, handles, "CFRunLoopAddSource", &stub_add_source);
  fill(api.CFRunLoopRun, handles, "CFRunLoopRun", &stub_run);
  fill(api.CFStringCreateWithCString, handles, "CFStringCreateWithCString", &stub_string);
  fill(api.CFRelease, handles, "CFRelease", &stub_release);
  fill(api.CFRunLoopRemoveSource, handles, "CFRunLoopRemoveSource", &stub_add_source);
  fill(api.CFRunLoopStop, handles, "CFRunLoopStop", &stub_stop);
  return api;
}

ScreenApi load_screen_api() {
  const auto handles = open_all(active_platform_libraries().screen, RTLD_NOW);
  ScreenApi api{};
  fill(api.CGMainDisplayID, handles, "CGMainDisplayID", &stub_main_display);
  fill(api.CGDisplayCreateImage, handles, "CGDisplayCreateImage", &stub_display_image);
  fill(api.CGImageGetWidth, handles, "CGImageGetWidth", &stub_image_size);
  fill(api.CGImageGetHeight, handles, "CGImageGetHeight", &stub_image_size);
  fill(api.CGImageGetBytesPerRow, handles, "CGImageGetBytesPerRow", &stub_image_size);
  fill(api.CGImageGetDataProvider, handles, "CGImageGetDataProvider", &stub_provider);
  fill(api.CGDataProviderCopyData, handles, "CGDataProviderCopyData", &stub_copy_data);
  fill(api.CFDataGetBytePtr, handles, "CFDataGetBytePtr", &stub_byte_ptr);
  fill(api.CFDataGetLength, handles, "CFDataGetLength", &stub_data_length);
  fill(api.CFRelease, handles, "CFRelease", &stub_release);
  return api;
}

ObjcApi load_objc_api() {
  ObjcApi api{};
  api.objc_getClass = &stub_get_class;
  api.sel_registerName = &stub_register_name;
  api.objc_msgSend = nullptr;
  api.available = false;
  void* handle = open_first(active_platform_libraries().objc, RTLD_NOW);
  if (handle == nullptr) {
    note_missing_symbol("libobjc.dylib");
    return api;
  }
  const std::vector<void*> handles{handle};
  bool all = fill(api.objc_getClass, handles, "objc_getClass", &stub_get_class);
  all = fill(api.sel_registerName, handles, "sel_registerName", &stub_register_name) && all;
  all = fill(api.objc_msgSend, handles, "objc_msgSend", objc::MsgSendFn{nullptr}) && all;
  api.available = all;
  return api;
}

}  // namespace

PlatformLibraries default_platform_libraries() {
  PlatformLibraries libs;
#if defined(__APPLE__)
  const std::string cg = "/System/Library/Frameworks/CoreGraphics.framework/CoreGraphics";
  const std::string cf = "/System/Library/Frameworks/CoreFoundation.framework/CoreFoundation";
  const std::string as = "/System/Library/Frameworks/ApplicationServices.framework/ApplicationServices";
  const std::string cs = "/System/Library/Frameworks/CoreServices.framework/CoreServices";
  libs.event = {cg, cf, as, cs};
  libs.screen = {cg, cf, as};
  libs.objc = {"/usr/lib/libobjc.dylib"};
  libs.coregraphics = {cg};
  libs.display_uuid = {"/System/Library/Frameworks/ColorSync.framework/ColorSync", as, cg};
#else
  // The simulated desktop stands in for every framework: first the library
  // this build produced, then whatever the loader finds under its plain name.
  std::vector<std::string> simdesk;
#ifdef BW_SIMDESK_PATH
  simdesk.emplace_back(BW_SIMDESK_PATH);
#endif
  simdesk.emplace_back("libbw_simdesk.so");
  libs.event = simdesk;
  libs.screen = simdesk;
  libs.objc = simdesk;
  libs.coregraphics = simdesk;
  libs.display_uuid = simdesk;
#endif
  return libs;
}

bool set_platform_libraries(PlatformLibraries libraries) {
  auto& config = library_config();
  std::lock_guard lock(config.mu);
  if (config.fixed) return false;
  config.libs = std::move(libraries);
  return true;
}

PlatformLibraries active_platform_libraries() {
  auto& config = library_config();
  std::lock_guard lock(config.mu);
  config.fixed = true;
  return config.libs;
}

const EventApi& event_api() {
  static const EventApi api = load_event_api();
  return api;
}

const ScreenApi& screen_api() {
  static const ScreenApi api = load_screen_api();
  return api;
}

const ObjcApi& objc_api() {
  static const ObjcApi api = load_objc_api();
  return api;
}

void note_missing_symbol(const char* name) {
  auto& list = MISSING_SYMBOLS;
  std::lock_guard lock(list.mu);
  for (const char* known : list.names) {
    if (std::strcmp(known, name) == 0) return;
  }
  list.names.push_back(name);
}

std::vector<std::string> missing_symbols_snapshot() {
  auto& list = MISSING_SYMBOLS;
  std::lock_guard lock(list.mu);
  return std::vector<std::string>(list.names.begin(), list.names.end());
}

void* coregraphics_symbol(const char* name) {
  void* handle = open_first(active_platform_libraries().coregraphics, RTLD_NOW);
  if (handle == nullptr) return nullptr;
  return ::dlsym(handle, name);
}

InputPermissions preflight_input_permissions() {
  const auto& api = event_api();
  InputPermissions p;
  p.listen = api.CGPreflightListenEventAccess();
  p.post = api.CGPreflightPostEventAccess();
  return p;
}

InputPermissions request_input_permissions() {
  const auto& api = event_api();
  InputPermissions p;
  p.listen = api.CGRequestListenEventAccess();
  p.post = api.CGRequestPostEventAccess();
  return p;
}

}  // namespace bw
