// The operating-system function tables: the only way the platform layer
// reaches the system's event, display and object-runtime functions.
//
// Each table is filled by name the first time it is asked for, exactly once
// per process (other threads asking meanwhile wait), and never changes
// afterwards; it is then read without a lock from any thread. A function the
// running system lacks is replaced by a stub with a neutral result, and its
// name is recorded once in MISSING_SYMBOLS. Library handles stay open for the
// life of the process.
//
// On macOS the tables open the system frameworks. Elsewhere they open our
// simulated desktop library (libbw_simdesk.so, by its absolute build path and
// then by its plain name), which exports the same C functions.
//
// Locks: one for the library lists (taken while a loader starts), one for
// MISSING_SYMBOLS (taken to record a name and to copy the list).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/macos_types.h"

namespace bw {

// 27 slots, in this order.
struct EventApi {
  CFMachPortRef (*CGEventTapCreate)(CGEventTapLocation, CGEventTapPlacement, CGEventTapOptions, CGEventMask,
                                    CGEventTapCallBack, void*);
  void (*CGEventTapEnable)(CFMachPortRef, bool);
  bool (*CGEventTapIsEnabled)(CFMachPortRef);
  CGEventRef (*CGEventCreate)(CGEventSourceRef);
  CGEventFlags (*CGEventGetFlags)(CGEventRef);
  CGPoint (*CGEventGetLocation)(CGEventRef);
  std::int64_t (*CGEventGetIntegerValueField)(CGEventRef, CGEventField);
  double (*CGEventGetDoubleValueField)(CGEventRef, CGEventField);
  CGEventRef (*CGEventCreateMouseEvent)(CGEventSourceRef, CGEventType, CGPoint, CGMouseButton);
  CGEventRef (*CGEventCreateKeyboardEvent)(CGEventSourceRef, CGKeyCode, bool);
  // Variadic like the system's: the wheels after the first follow as int32_t.
  CGEventRef (*CGEventCreateScrollWheelEvent)(CGEventSourceRef, CGScrollEventUnit, std::uint32_t, std::int32_t, ...);
  void (*CGEventSetFlags)(CGEventRef, CGEventFlags);
  void (*CGEventPost)(CGEventTapLocation, CGEventRef);
  CGError (*CGWarpMouseCursorPosition)(CGPoint);
  bool (*CGPreflightListenEventAccess)();
  bool (*CGRequestListenEventAccess)();
  bool (*CGPreflightPostEventAccess)();
  bool (*CGRequestPostEventAccess)();
  bool (*CGPreflightScreenCaptureAccess)();
  CFRunLoopSourceRef (*CFMachPortCreateRunLoopSource)(CFAllocatorRef, CFMachPortRef, CFIndex);
  CFRunLoopRef (*CFRunLoopGetCurrent)();
  void (*CFRunLoopAddSource)(CFRunLoopRef, CFRunLoopSourceRef, CFStringRef);
  void (*CFRunLoopRun)();
  CFStringRef (*CFStringCreateWithCString)(CFAllocatorRef, const char*, CFStringEncoding);
  void (*CFRelease)(CFTypeRef);
  void (*CFRunLoopRemoveSource)(CFRunLoopRef, CFRunLoopSourceRef, CFStringRef);
  void (*CFRunLoopStop)(CFRunLoopRef);
};

// 10 slots, in this order: capture of the main display's image.
struct ScreenApi {
  CGDirectDisplayID (*CGMainDisplayID)();
  CGImageRef (*CGDisplayCreateImage)(CGDirectDisplayID);
  std::size_t (*CGImageGetWidth)(CGImageRef);
  std::size_t (*CGImageGetHeight)(CGImageRef);
  std::size_t (*CGImageGetBytesPerRow)(CGImageRef);
  CGDataProviderRef (*CGImageGetDataProvider)(CGImageRef);
  CFDataRef (*CGDataProviderCopyData)(CGDataProviderRef);
  const std::uint8_t* (*CFDataGetBytePtr)(CFDataRef);
  CFIndex (*CFDataGetLength)(CFDataRef);
  void (*CFRelease)(CFTypeRef);
};

// The object-message runtime. `objc_msgSend` is null when it is missing;
// nobody uses the table while `available` is false.
struct ObjcApi {
  objc::Class (*objc_getClass)(const char*);
  objc::SEL (*sel_registerName)(const char*);
  objc::MsgSendFn objc_msgSend;
  bool available;
};

const EventApi& event_api();
const ScreenApi& screen_api();
const ObjcApi& objc_api();

// Records a missing name once (names are static texts). Used by the loaders.
void note_missing_symbol(const char* name);

// A copy of MISSING_SYMBOLS in the order the names were first recorded.
std::vector<std::string> missing_symbols_snapshot();

// Looks a function up in the CoreGraphics library (opened with immediate
// binding); null when the library does not open or lacks it. Records nothing.
void* coregraphics_symbol(const char* name);

struct InputPermissions {
  bool listen = false;  // input monitoring
  bool post = false;    // accessibility (posting events)
  bool operator==(const InputPermissions&) const = default;
};

// The two input permissions, checked without showing anything.
InputPermissions preflight_input_permissions();

// Asks the system to prompt for each missing input permission; returns what is
// granted right now. Call only after a preflight reported a missing one.
InputPermissions request_input_permissions();

// The libraries the loaders open, each list in search order.
struct PlatformLibraries {
  std::vector<std::string> event;          // EventApi
  std::vector<std::string> screen;         // ScreenApi
  std::vector<std::string> objc;           // ObjcApi: the first that opens
  std::vector<std::string> coregraphics;   // coregraphics_symbol: the first that opens
  std::vector<std::string> display_uuid;   // the system's display UUID function
};

// The lists of this platform (the system frameworks on macOS, the simulated
// desktop elsewhere).
PlatformLibraries default_platform_libraries();

// Replaces the lists before anything has been loaded, so a test process can
// point the loaders at fixture libraries. False (and nothing changes) once any
// table, coregraphics_symbol or the display UUID lookup has used the lists.
bool set_platform_libraries(PlatformLibraries libraries);

// The lists in effect (fixing them, as a first load does).
PlatformLibraries active_platform_libraries();

}  // namespace bw
