// The C types of the macOS event, display, core-foundation and object-runtime
// functions that the platform layer calls through its tables. Written from the
// documented signatures; every object type is an opaque pointer, every enum
// the fixed-width integer the system uses for it. The simulated desktop
// (platform/simdesk) exports functions of exactly these types on other hosts.
//
// Plain declarations; no state.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

// Core Foundation.
typedef const void* CFTypeRef;
typedef const void* CFAllocatorRef;
typedef const void* CFStringRef;
typedef const void* CFDataRef;
typedef const void* CFUUIDRef;
typedef void* CFMachPortRef;
typedef void* CFRunLoopRef;
typedef void* CFRunLoopSourceRef;
typedef long CFIndex;
typedef std::uint32_t CFStringEncoding;

struct CFUUIDBytes {
  std::uint8_t bytes[16];
};

// Core Graphics events.
typedef void* CGEventRef;
typedef void* CGEventSourceRef;
typedef void* CGEventTapProxy;
typedef std::uint32_t CGEventType;
typedef std::uint32_t CGEventTapLocation;
typedef std::uint32_t CGEventTapPlacement;
typedef std::uint32_t CGEventTapOptions;
typedef std::uint64_t CGEventMask;
typedef std::uint64_t CGEventFlags;
typedef std::uint32_t CGEventField;
typedef std::uint32_t CGMouseButton;
typedef std::uint16_t CGKeyCode;
typedef std::uint32_t CGScrollEventUnit;
typedef std::int32_t CGError;

struct CGPoint {
  double x;
  double y;
};

typedef CGEventRef (*CGEventTapCallBack)(CGEventTapProxy proxy, CGEventType type, CGEventRef event, void* user_info);

// Core Graphics displays and images.
typedef std::uint32_t CGDirectDisplayID;
typedef void* CGImageRef;
typedef void* CGDataProviderRef;

}  // extern "C"

// Object runtime, kept out of the global namespace (its short names would
// clash with ordinary code). `objc_msgSend` has no fixed type: it is stored
// untyped and cast to the exact function type of each message at the call site.
namespace bw::objc {
typedef void* id;
typedef void* Class;
typedef void* SEL;
typedef void (*MsgSendFn)(void);
#if defined(__APPLE__) && defined(__x86_64__)
typedef signed char BOOL;
#else
typedef bool BOOL;
#endif
typedef unsigned long NSUInteger;
typedef long NSInteger;
}  // namespace bw::objc

namespace bw::mac {

// Event types.
inline constexpr CGEventType kEventNull = 0;
inline constexpr CGEventType kEventLeftMouseDown = 1;
inline constexpr CGEventType kEventLeftMouseUp = 2;
inline constexpr CGEventType kEventRightMouseDown = 3;
inline constexpr CGEventType kEventRightMouseUp = 4;
inline constexpr CGEventType kEventMouseMoved = 5;
inline constexpr CGEventType kEventLeftMouseDragged = 6;
inline constexpr CGEventType kEventRightMouseDragged = 7;
inline constexpr CGEventType kEventKeyDown = 10;
inline constexpr CGEventType kEventKeyUp = 11;
inline constexpr CGEventType kEventFlagsChanged = 12;
inline constexpr CGEventType kEventScrollWheel = 22;
inline constexpr CGEventType kEventOtherMouseDown = 25;
inline constexpr CGEventType kEventOtherMouseUp = 26;
inline constexpr CGEventType kEventTapDisabledByTimeout = 0xFFFFFFFE;
inline constexpr CGEventType kEventTapDisabledByUserInput = 0xFFFFFFFF;

// Event fields read from captured events.
inline constexpr CGEventField kFieldMouseButtonNumber = 3;
inline constexpr CGEventField kFieldMouseDeltaX = 4;
inline constexpr CGEventField kFieldMouseDeltaY = 5;
inline constexpr CGEventField kFieldKeyboardKeycode = 9;
inline constexpr CGEventField kFieldScrollDeltaAxis1 = 11;
inline constexpr CGEventField kFieldScrollDeltaAxis2 = 12;

// Modifier flags.
inline constexpr CGEventFlags kFlagShift = 0x20000;
inline constexpr CGEventFlags kFlagControl = 0x40000;
inline constexpr CGEventFlags kFlagAlternate = 0x80000;
inline constexpr CGEventFlags kFlagCommand = 0x100000;
inline constexpr CGEventFlags kFlagAlphaShift = 0x10000;

// Tap locations, placement, options.
inline constexpr CGEventTapLocation kHIDEventTap = 0;
inline constexpr CGEventTapLocation kSessionEventTap = 1;
inline constexpr CGEventTapPlacement kHeadInsertEventTap = 0;
inline constexpr CGEventTapOptions kEventTapOptionDefault = 0;

// Scroll units and string encodings.
inline constexpr CGScrollEventUnit kScrollEventUnitLine = 1;
inline constexpr CFStringEncoding kStringEncodingUTF8 = 0x08000100;

// The system's generic failure code (what a missing warp function returns).
inline constexpr CGError kErrorFailure = 1000;

}  // namespace bw::mac
