// The simulated desktop's state, shared by the C functions it exports (event
// taps and run loops, event creation and posting, displays and images,
// permissions, the object runtime and its pasteboard) and by its text-command
// function. One desktop per process, created on first use and never destroyed
// (threads parked in a run loop may outlive static destruction).
//
// Objects handed out through the C functions are registered; every pointer
// that comes back in is checked against the registry, so a stale or foreign
// pointer is counted (bad uses, bad releases) instead of crashing. Objects the
// caller owns ("create" and "copy" results, autoreleased objects not yet
// drained) are "counted": the live count catches leaks.
//
// Locks: one mutex (`Desk::mu`) for all state, never held while a tap
// callback runs or while a caller waits for a run loop, nor while a fed event
// wakes the run loop (the woken thread's first step is to take it).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#define SIMDESK_EXPORT extern "C" __attribute__((visibility("default")))

namespace simdesk {

enum class Kind : std::uint8_t {
  Event,
  TapPort,
  Source,
  RunLoop,
  CFString,
  Image,
  DataProvider,
  CFData,
  Uuid,
  ObjcClass,
  Pasteboard,
  Pool,
  NSString,
  NSArray,
  NSURL,
  NSData,
};

const char* kind_name(Kind kind);

struct Object {
  explicit Object(Kind k, bool is_counted) : kind(k), counted(is_counted) {}
  virtual ~Object() = default;
  Kind kind;
  bool counted;    // owned by a caller: part of the live count
  int refcount = 1;
};

struct Event : Object {
  explicit Event(bool is_counted) : Object(Kind::Event, is_counted) {}
  std::uint32_t type = 0;
  double x = 0, y = 0;
  std::uint64_t flags = 0;
  std::uint32_t units = 0;            // scroll events: 0 pixels, 1 lines
  std::map<std::uint32_t, double> fields;
};

using TapCallback = void* (*)(void* proxy, std::uint32_t type, void* event, void* user_info);

struct RunLoop;

struct TapPort : Object {
  TapPort() : Object(Kind::TapPort, true) {}
  std::uint32_t location = 0;
  std::uint64_t mask = 0;
  TapCallback callback = nullptr;
  void* user_info = nullptr;
  bool enabled = false;
  RunLoop* run_loop = nullptr;  // set when its source is added to one
  int serial = 0;
};

struct Source : Object {
  Source() : Object(Kind::Source, true) {}
  TapPort* port = nullptr;  // retained
};

// One event waiting on a run loop for a tap's callback.
struct TapJob {
  TapPort* tap = nullptr;
  Event* event = nullptr;
  std::shared_ptr<std::promise<void*>> result;  // null for posted events nobody waits for
};

struct RunLoop : Object {
  RunLoop() : Object(Kind::RunLoop, false) {}
  std::vector<Source*> sources;  // retained
  std::deque<TapJob> jobs;
  // Waited on by the loop's own thread only. Shared so that a feeder can
  // wake the loop after letting go of the desk's lock (the loop may end and
  // be freed in between).
  std::shared_ptr<std::condition_variable> cv = std::make_shared<std::condition_variable>();
  bool stop = false;
  bool running = false;
};

struct CFString : Object {
  CFString() : Object(Kind::CFString, true) {}
  std::string text;
};

struct DataProvider;

// Image bytes never change once made, so an image and the data copied from
// it share them.
using ImageBytes = std::shared_ptr<const std::vector<std::uint8_t>>;

struct Image : Object {
  Image() : Object(Kind::Image, true) {}
  std::size_t width = 0, height = 0, bytes_per_row = 0;
  ImageBytes bytes;
  DataProvider* provider = nullptr;  // owned by the image
};

struct DataProvider : Object {
  DataProvider() : Object(Kind::DataProvider, false) {}
  Image* image = nullptr;
};

struct CFData : Object {
  CFData() : Object(Kind::CFData, true) {}
  ImageBytes bytes;
};

struct Uuid : Object {
  Uuid() : Object(Kind::Uuid, true) {}
  std::uint8_t bytes[16] = {};
};

struct ObjcClass : Object {
  explicit ObjcClass(std::string n) : Object(Kind::ObjcClass, false), name(std::move(n)) {}
  std::string name;
};

struct PasteboardObject : Object {
  PasteboardObject() : Object(Kind::Pasteboard, false) {}
};

struct Pool : Object {
  Pool() : Object(Kind::Pool, true) {}
  std::vector<Object*> items;
};

struct NSStringObject : Object {
  NSStringObject() : Object(Kind::NSString, true) {}
  std::string bytes;
  bool has_utf8 = true;  // false: UTF8String answers NULL
};

struct NSArrayObject : Object {
  NSArrayObject() : Object(Kind::NSArray, true) {}
  std::vector<Object*> items;  // retained; may hold null entries
  bool is_mutable = false;
};

struct NSURLObject : Object {
  NSURLObject() : Object(Kind::NSURL, true) {}
  std::string path;
};

struct NSDataObject : Object {
  NSDataObject() : Object(Kind::NSData, true) {}
  std::vector<std::uint8_t> bytes;
};

// A file entry of the pasteboard: a path, or an entry with no string form.
struct FileEntry {
  enum class Form { Path, Nil, NoUtf8 } form = Form::Path;
  std::string path;
};

struct Desk {
  std::mutex mu;
  std::unordered_set<Object*> objects;

  // Error counters.
  long bad_releases = 0;
  long bad_uses = 0;
  long bad_messages = 0;
  long no_pool_autoreleases = 0;
  std::string last_bad;

  // Display.
  std::uint32_t display_id = 1;
  std::size_t width = 1440, height = 900, padding = 0;
  std::vector<std::uint8_t> pixels;  // width * height * 4, BGRA
  // Bumped by every change of size, padding or pixels. The last image's bytes
  // are kept and handed out again while nothing changed (and refilled in
  // place when no image holds them any more), so capturing a large display
  // over and over costs what a real capture would, not fresh memory each time.
  std::uint64_t pixels_version = 0;
  std::uint64_t image_cache_version = 0;
  std::shared_ptr<std::vector<std::uint8_t>> image_cache;
  std::uint32_t vendor = 1552, model = 41040, serial = 0;
  bool capture_fail = false;
  bool uuid_fail = false;
  long uuid_calls = 0;
  int uuid_barrier_target = 0;
  int uuid_barrier_arrived = 0;
  std::condition_variable uuid_barrier_cv;

  // Pointer.
  double pointer_x = 0, pointer_y = 0;
  bool warp_fail = false;

  // Permissions.
  bool listen = true, post = true, screen = true;
  bool listen_answer = false, post_answer = false;  // what the user answers a prompt
  long listen_requests = 0, post_requests = 0;

  // Events and taps.
  std::set<std::string> fail_create;  // "mouse", "keyboard", "scroll", "null"
  enum class TapCreate { Auto, Ok, Fail } tap_create = TapCreate::Auto;
  bool tap_late = false;
  int tap_timeout_ms = 2000;
  int tap_create_delay_ms = 0;
  int tap_serial = 0;
  std::vector<TapPort*> taps;   // newest first
  std::vector<RunLoop*> run_loops;
  std::vector<std::string> journal;
  // `journal time on`: every entry ends with " t=<CLOCK_MONOTONIC ns>" (the
  // clock every process of the machine shares, so entries can be compared
  // with times taken elsewhere).
  bool journal_time = false;

  // Pasteboard.
  long change_count = 0;
  std::map<std::string, std::vector<std::uint8_t>> board_items;  // type -> bytes
  std::vector<FileEntry> board_files;
  bool board_fail_writes = false;
  bool board_unavailable = false;
  PasteboardObject* pasteboard = nullptr;
  std::map<std::string, ObjcClass*> classes;
  std::set<std::string> selectors;

  Desk();
  void reset_locked();
  // Appends a journal entry (with its time when journal_time is on).
  void journal_add(std::string entry);
  void resize_screen_locked(std::size_t w, std::size_t h);
};

Desk& desk();

// Registry helpers; call with desk().mu held.
template <class T>
T* register_object(Desk& d, T* object) {
  d.objects.insert(object);
  return object;
}

// The object if `p` is a live object of that kind; otherwise counts a bad
// use (with `what` as the last error) and gives null.
Object* lookup_locked(Desk& d, const void* p, Kind kind, const char* what);

template <class T>
T* as_locked(Desk& d, const void* p, Kind kind, const char* what) {
  return static_cast<T*>(lookup_locked(d, p, kind, what));
}

void retain_locked(Object* object);
// Drops one reference; frees the object (and what it holds) at zero.
void release_locked(Desk& d, Object* object);
// CFRelease / -release of a pointer from outside.
void release_pointer_locked(Desk& d, const void* p);

// Adds the object to the calling thread's innermost autorelease pool (with
// no pool it stays alive for ever and is counted as a leak).
void autorelease_locked(Desk& d, Object* object);

// The calling thread's stack of autorelease pools, innermost last.
std::vector<Pool*>& thread_pools();

// Journal text of an event.
std::string describe_event(const Event& event);
std::string format_number(double value);

// Offers an event to the enabled taps. With `wait` the caller waits for each
// tap's verdict (a fed, "hardware" event); the result is the event left after
// the taps, or null when one swallowed it. Without `wait` the event is queued
// for the taps and the call returns at once (a posted event).
Event* dispatch_to_taps(Event* event, bool wait);

// Runs one local input event (type, values by name: x y flags button dx dy key
// wheel1 wheel2) through the taps; true when it reached the system.
bool feed_event(std::uint32_t type, const std::map<std::string, double>& values, bool has_x, bool has_y);

// Run-loop stop for every thread (the "tap stop-runloops" command).
void stop_run_loops_locked(Desk& d);

// The text-command interpreter.
std::string run_command(const std::string& line, bool& ok);

}  // namespace simdesk
