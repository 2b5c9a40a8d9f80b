/*
 * Builds and resets the shared desktop state, keeps the registry of live objects with their
 * reference counts and each thread's autorelease pools, and turns events into journal text.
 * Incoming pointers are checked with lookup_locked, and counts change through retain_locked and
 * release_locked, with the desk's mutex held. When an object's count reaches zero it leaves the
 * registry and then releases what it holds: a source's port, a pool's or array's items, a loop's
 * sources. Tap ports and run loops are also taken off the desk's lists, so no list keeps a freed
 * pointer. Autorelease pools are thread_local, so they need no lock of their own.
 */
#include "platform/simdesk/desk.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <ctime>

namespace simdesk {

// Gives the lowercase names used in bad-use and bad-release messages; a value outside the enum
// falls past the switch to "?".
const char* kind_name(Kind kind) {
  switch (kind) {
    case Kind::Event: return "event";
    case Kind::TapPort: return "port";
    case Kind::Source: return "source";
    case Kind::RunLoop: return "runloop";
    case Kind::CFString: return "cfstring";
    case Kind::Image: return "image";
    case Kind::DataProvider: return "provider";
    case Kind::CFData: return "cfdata";
    case Kind::Uuid: return "uuid";
    case Kind::ObjcClass: return "class";
    case Kind::Pasteboard: return "pasteboard";
    case Kind::Pool: return "pool";
    case Kind::NSString: return "nsstring";
    case Kind::NSArray: return "nsarray";
    case Kind::NSURL: return "nsurl";
    case Kind::NSData: return "nsdata";
  }
  return "?";
}

// Class objects and the pasteboard are created uncounted, and release_locked ignores them, so they
// live as long as the desk; the pixel buffer is then filled at the size given by the member
// initializers.
Desk::Desk() {
  pasteboard = register_object(*this, new PasteboardObject);
  for (const char* name : {"NSAutoreleasePool", "NSPasteboard", "NSString", "NSArray", "NSMutableArray", "NSURL",
                           "NSData"}) {
    classes[name] = register_object(*this, new ObjcClass(name));
  }
  resize_screen_locked(width, height);
}

// Bumping pixels_version makes the next capture refill its cached bytes. The buffer is rebuilt at
// w*h*4 bytes, e.g. 1440x900 gives 5,184,000 bytes, and is empty when either side is zero.
void Desk::resize_screen_locked(std::size_t w, std::size_t h) {
  width = w;
  height = h;
  ++pixels_version;
  pixels.assign(w * h * 4, 0);
  // Starts at index 3 because each BGRA pixel keeps alpha last; only alpha is set, so the colour
  // bytes stay zero.
  for (std::size_t i = 3; i < pixels.size(); i += 4) pixels[i] = 0xFF;  // opaque black
}

// Restores the starting settings; the object registry, error counters, tap serial, taps, run loops
// and class objects are left as they are.
void Desk::reset_locked() {
  display_id = 1;
  padding = 0;
  ++pixels_version;
  resize_screen_locked(1440, 900);
  vendor = 1552;
  model = 41040;
  serial = 0;
  capture_fail = false;
  uuid_fail = false;
  uuid_calls = 0;
  uuid_barrier_target = 0;
  uuid_barrier_arrived = 0;
  // A thread held at the UUID barrier wakes, finds the target now zero so its wait predicate
  // holds, and goes on instead of waiting out its timeout.
  uuid_barrier_cv.notify_all();
  pointer_x = pointer_y = 0;
  warp_fail = false;
  listen = post = screen = true;
  listen_answer = post_answer = false;
  listen_requests = post_requests = 0;
  fail_create.clear();
  tap_create = TapCreate::Auto;
  tap_late = false;
  tap_timeout_ms = 2000;
  tap_create_delay_ms = 0;
  journal.clear();
  journal_time = false;
  change_count = 0;
  board_items.clear();
  board_files.clear();
  board_fail_writes = false;
  board_unavailable = false;
}

void Desk::journal_add(std::string entry) {
  if (journal_time) {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    // The seconds and nanoseconds become one number, e.g. 3 s and 250 ns give " t=3000000250".
    entry += " t=" + std::to_string(static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec);
  }
  journal.push_back(std::move(entry));
}

// A function-local static is initialized once even when the first calls race, so every thread gets
// the same desk.
Desk& desk() {
  static Desk* instance = new Desk;
  return *instance;
}

// Null is checked first, then registry membership, then kind; object->kind is read only once the
// pointer is known to be registered. On failure only the counter and message change, and the
// caller must handle the null.
Object* lookup_locked(Desk& d, const void* p, Kind kind, const char* what) {
  auto* object = static_cast<Object*>(const_cast<void*>(p));
  if (p == nullptr || !d.objects.contains(object) || object->kind != kind) {
    ++d.bad_uses;
    d.last_bad = what;
    return nullptr;
  }
  return object;
}

void retain_locked(Object* object) {
  if (object != nullptr) ++object->refcount;
}

// Class objects and the pasteboard return before the count is touched, so extra releases never
// free them. At zero the object leaves the registry first, then releases what it holds (recursing
// here), and is deleted last.
void release_locked(Desk& d, Object* object) {
  if (object == nullptr) return;
  switch (object->kind) {
    case Kind::ObjcClass:
    case Kind::Pasteboard:
      return;  // process-wide singletons
    default:
      break;
  }
  if (--object->refcount > 0) return;
  d.objects.erase(object);
  switch (object->kind) {
    case Kind::Source:
      // Gives back the reference on the tap port that the source took when it was made.
      release_locked(d, static_cast<Source*>(object)->port);
      break;
    case Kind::TapPort:
      // Takes the port off the dispatch list so dispatch_to_taps never meets a freed tap.
      std::erase(d.taps, static_cast<TapPort*>(object));
      break;
    case Kind::Image: {
      auto* image = static_cast<Image*>(object);
      // The provider has no reference count of its own: it leaves the registry and is deleted
      // together with its image.
      d.objects.erase(image->provider);
      delete image->provider;
      break;
    }
    case Kind::Pool:
      // Draining releases each entry once, so an object autoreleased twice into the same pool is
      // released twice.
      for (Object* item : static_cast<Pool*>(object)->items) release_locked(d, item);
      break;
    case Kind::NSArray:
      for (Object* item : static_cast<NSArrayObject*>(object)->items) release_locked(d, item);
      break;
    case Kind::RunLoop: {
      auto* loop = static_cast<RunLoop*>(object);
      // The loop leaves run_loops, and every tap pointing at it is detached, so neither
      // stop_run_loops_locked nor dispatch reaches it again.
      std::erase(d.run_loops, loop);
      for (TapPort* tap : d.taps) {
        if (tap->run_loop == loop) tap->run_loop = nullptr;
      }
      for (Source* source : loop->sources) release_locked(d, source);
      break;
    }
    default:
      break;
  }
  delete object;
}

// Unlike lookup_locked, this accepts any kind, but only a counted object is really released.
void release_pointer_locked(Desk& d, const void* p) {
  auto* object = static_cast<Object*>(const_cast<void*>(p));
  if (p == nullptr || !d.objects.contains(object)) {
    ++d.bad_releases;
    d.last_bad = "release of an object that is not alive";
    return;
  }
  if (!object->counted) {
    // Objects handed out under the "get" rule belong to someone else.
    if (object->kind != Kind::ObjcClass && object->kind != Kind::Pasteboard) {
      ++d.bad_releases;
      d.last_bad = std::string("release of a borrowed ") + kind_name(object->kind);
    }
    return;
  }
  release_locked(d, object);
}

namespace {
// One stack per thread, so a pool pushed on one thread never collects objects autoreleased on
// another.
thread_local std::vector<Pool*> t_pools;
}

std::vector<Pool*>& thread_pools() { return t_pools; }

// The object keeps the reference it already has; the pool gives that reference up when
// release_locked drains it.
void autorelease_locked(Desk& d, Object* object) {
  if (t_pools.empty()) {
    ++d.no_pool_autoreleases;
    d.last_bad = std::string("autoreleased with no pool in place: ") + kind_name(object->kind);
    return;  // leaks, as on the real system
  }
  t_pools.back()->items.push_back(object);
}

// For example, 12.0 gives "12" and -3.0 gives "-3", while 2.5 goes through to_chars and gives
// "2.5". The 1e15 bound keeps the cast to long long in range, and NaN fails the equality test, so
// it too goes to to_chars.
std::string format_number(double value) {
  // Whole numbers as integers (journal lines stay easy to read and compare).
  if (std::abs(value) < 1e15 && value == static_cast<double>(static_cast<long long>(value))) {
    return std::to_string(static_cast<long long>(value));
  }
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  if (ec != std::errc()) return "nan";
  return std::string(buf, end);
}

// Always starts with the type, and only the listed types add more. A field that is not set prints
// as 0, e.g. type 11 with field 9 set to 7 and no flags gives "type=11 key=7 flags=0x0".
std::string describe_event(const Event& event) {
  auto field = [&](std::uint32_t f) {
    auto it = event.fields.find(f);
    return format_number(it == event.fields.end() ? 0.0 : it->second);
  };
  char flags[32];
  std::snprintf(flags, sizeof flags, "0x%llx", static_cast<unsigned long long>(event.flags));
  std::string out = "type=" + std::to_string(event.type);
  switch (event.type) {
    case 1: case 2: case 3: case 4: case 5: case 6: case 7: case 25: case 26:
      out += " x=" + format_number(event.x) + " y=" + format_number(event.y) + " button=" + field(3) +
             " flags=" + flags;
      break;
    case 10: case 11: case 12:
      out += " key=" + field(9) + " flags=" + flags;
      break;
    case 22:
      out += " units=" + std::to_string(event.units) + " wheel1=" + field(11) + " wheel2=" + field(12);
      break;
    default:
      break;
  }
  return out;
}

}  // namespace simdesk
