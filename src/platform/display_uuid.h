// The program's own CGDisplayCreateUUIDFromDisplayID, exported from the
// executable under that exact name: the web-view shell's window layer calls it
// to tell displays apart and compares the results by identity, so one UUID
// object is kept per display id for the life of the process. It uses the
// system's function of that name when the system has one, and otherwise makes
// the UUID from the display's id, vendor, model and serial numbers.
//
// Threads: any. The cache lock is held only to look up and to store; two
// threads that miss the same display at once both make a UUID, the first one
// stored wins and the other is released, so both get the same object. The
// system function is looked up once per process. Cached objects are never
// released; callers must not release them.
#pragma once

#include <array>
#include <cstdint>

#include "platform/macos_types.h"

extern "C" CFUUIDRef CGDisplayCreateUUIDFromDisplayID(CGDirectDisplayID display);

namespace bw {

using DisplayUuidFn = CFUUIDRef (*)(CGDirectDisplayID);

// The system's own function (never ours), or null; looked up once.
DisplayUuidFn resolve_display_uuid_fn();

// The fallback UUID's bytes: id, vendor, model and serial, each big-endian.
std::array<std::uint8_t, 16> fallback_display_uuid_bytes(std::uint32_t display, std::uint32_t vendor,
                                                         std::uint32_t model, std::uint32_t serial);

}  // namespace bw
