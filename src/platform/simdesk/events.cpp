// Event taps, run loops, event creation, fields and posting, cursor warping
// and the input permissions of the simulated desktop.
//
// A tap's callback runs on the thread that runs the run loop its source was
// added to, as on the real system. Events reach a tap as jobs queued on that
// run loop: "hardware" events fed by a test wait for each tap's verdict, events
// posted by the program are queued and not waited for.
#include <cmath>
#include <cstdarg>
#include <chrono>
#include <cstdint>
#include <limits>
#include <algorithm>
#include <thread>

#include "platform/simdesk/desk.h"

using namespace simdesk;

namespace {

struct SimPoint {
  double x;
  double y;
};

// The calling thread's run loop, created on first use and released (with the
// sources it retains) when the thread ends.
struct ThreadRunLoop {
  RunLoop* loop = nullptr;
  ~ThreadRunLoop() {
    if (loop == nullptr) return;
    Desk& d = desk();
    std::deque<TapJob> pending;
    {
      std::lock_guard lock(d.mu);
      pending.swap(loop->jobs);
      for (auto& job : pending) {
        if (job.result) job.result->set_value(job.event);  // nobody will call the tap: let it pass
        release_locked(d, job.event);
      }
      release_locked(d, loop);
    }
  }
};

thread_local ThreadRunLoop t_run_loop;

RunLoop* current_run_loop_locked(Desk& d) {
  if (t_run_loop.loop == nullptr) {
    t_run_loop.loop = register_object(d, new RunLoop);
    d.run_loops.push_back(t_run_loop.loop);
  }
  return t_run_loop.loop;
}

bool creation_fails_locked(Desk& d, const char* what) {
  return d.fail_create.contains("all") || d.fail_create.contains(what);
}

Event* new_event_locked(Desk& d, std::uint32_t type, bool counted) {
  auto* event = register_object(d, new Event(counted));
  event->type = type;
  event->x = d.pointer_x;
  event->y = d.pointer_y;
  return event;
}

bool is_mouse_type(std::uint32_t type) { return (type >= 1 && type <= 7) || type == 25 || type == 26; }

bool tap_wants(const TapPort& tap, std::uint32_t type) { return type < 64 && ((tap.mask >> type) & 1) != 0; }

}  // namespace

namespace simdesk {

Event* dispatch_to_taps(Event* event, bool wait) {
  Desk& d = desk();
  std::unique_lock lock(d.mu);
  const std::vector<TapPort*> taps = d.taps;
  for (TapPort* tap : taps) {
    if (!d.objects.contains(tap) || tap->run_loop == nullptr || !tap_wants(*tap, event->type)) continue;
    if (!tap->enabled && !(wait && d.tap_late)) continue;
    retain_locked(event);  // the job's reference, dropped by the run loop
    TapJob job{tap, event, nullptr};
    if (!wait) {
      tap->run_loop->jobs.push_back(job);
      tap->run_loop->cv->notify_one();
      continue;
    }
    job.result = std::make_shared<std::promise<void*>>();
    auto verdict = job.result->get_future();
    tap->run_loop->jobs.push_back(job);
    const std::shared_ptr<std::condition_variable> wake = tap->run_loop->cv;
    const auto timeout = std::chrono::milliseconds(d.tap_timeout_ms);
    lock.unlock();
    // Woken without the lock held, so the loop's thread does not wake only to
    // wait for it again.
    wake->notify_one();
    const bool answered = verdict.wait_for(timeout) == std::future_status::ready;
    lock.lock();
    if (!answered) {
      // The system disables a tap that keeps an event too long.
      if (d.objects.contains(tap)) tap->enabled = false;
      d.journal_add("tap-timeout serial=" + std::to_string(tap->serial));
      continue;
    }
    void* result = verdict.get();
    if (result == nullptr) return nullptr;
    if (result != event) {
      if (auto* other = as_locked<Event>(d, result, Kind::Event, "tap returned a foreign event")) {
        event->type = other->type;
        event->x = other->x;
        event->y = other->y;
        event->flags = other->flags;
        event->units = other->units;
        event->fields = other->fields;
      }
    }
  }
  return event;
}

void stop_run_loops_locked(Desk& d) {
  // Also a loop whose thread is about to enter it: it returns at once then.
  for (RunLoop* loop : d.run_loops) {
    loop->stop = true;
    loop->cv->notify_all();
  }
}

}  // namespace simdesk

// ---- taps and run loops ------------------------------------------------------

SIMDESK_EXPORT void* CGEventTapCreate(std::uint32_t location, std::uint32_t, std::uint32_t, std::uint64_t mask,
                                      TapCallback callback, void* user_info) {
  Desk& d = desk();
  std::unique_lock lock(d.mu);
  if (d.tap_create_delay_ms > 0) {
    // A slow system: lets tests see the installer give up waiting.
    const auto delay = std::chrono::milliseconds(d.tap_create_delay_ms);
    lock.unlock();
    std::this_thread::sleep_for(delay);
    lock.lock();
  }
  const bool refuse = d.tap_create == Desk::TapCreate::Fail || (d.tap_create == Desk::TapCreate::Auto && !d.listen);
  if (refuse || callback == nullptr) return nullptr;
  auto* tap = register_object(d, new TapPort);
  tap->location = location;
  tap->mask = mask;
  tap->callback = callback;
  tap->user_info = user_info;
  tap->serial = ++d.tap_serial;
  d.taps.insert(d.taps.begin(), tap);  // head insert: the newest tap sees events first
  return tap;
}

SIMDESK_EXPORT void CGEventTapEnable(void* port, bool enable) {
  Desk& d = desk();
  std::lock_guard lock(d.mu);
  if (auto* tap = as_locked<TapPort>(d, port, Kind::TapPort, "CGEventTapEnable")) tap->enabled = enable;
}

SIMDESK_EXPORT bool CGEventTapIsEnabled(void* port) {
  Desk& d = desk();
  std::lock_guard lock(d.mu);
  auto* tap = as_locked<TapPort>(d, port, Kind::TapPort, "CGEventTapIsEnabled");
  return tap != nullptr && tap->enabled;
}

SIMDESK_EXPORT void* CFMachPortCreateRunLoopSource(const void*, void* port, long) {
  Desk& d = desk();
  std::lock_guard lock(d.mu);
  auto* tap = as_locked<TapPort>(d, port, Kind::TapPort, "CFMachPortCreateRunLoopSource");
  if (tap == nullptr) return nullptr;
  auto* source = register_object(d, new Source);
  retain_locked(tap);
  source->port = tap;
  return source;
}

SIMDESK_EXPORT void* CFRunLoopGetCurrent() {
  Desk& d = desk();
  std::lock_guard lock(d.mu);
  return current_run_loop_locked(d);
}

SIMDESK_EXPORT void CFRunLoopAddSource(void* run_loop, void* source_ref, const void* mode) {
  Desk& d = desk();
  std::lock_guard lock(d.mu);
  auto* loop = as_locked<RunLoop>(d, run_loop, Kind::RunLoop, "CFRunLoopAddSource");
  auto* source = as_locked<Source>(d, source_ref, Kind::Source, "CFRunLoopAddSource");
  if (loop == nullptr || source == nullptr) return;
  if (as_locked<CFString>(d, mode, Kind::CFString, "CFRunLoopAddSource mode") == nullptr) return;
  retain_locked(source);
  loop->sources.push_back(source);
  source->port->run_loop = loop;
}

// Takes a source off a run loop (any thread); a loop left without sources
// returns once it has served what was queued.
SIMDESK_EXPORT void CFRunLoopRemoveSource(void* run_loop, void* source_ref, const void* mode) {
  Desk& d = desk();
  std::lock_guard lock(d.mu);
  auto* loop = as_locked<RunLoop>(d, run_loop, Kind::RunLoop, "CFRunLoopRemoveSource");
  auto* source = as_locked<Source>(d, source_ref, Kind::Source, "CFRunLoopRemoveSource");
  if (loop == nullptr || source == nullptr) return;
  if (as_locked<CFString>(d, mode, Kind::CFString, "CFRunLoopRemoveSource mode") == nullptr) return;
  const auto at = std::find(loop->sources.begin(), loop->sources.end(), source);
  if (at == loop->sources.end()) return;
  loop->sources.erase(at);
  if (source->port->run_loop == loop) source->port->run_loop = nullptr;
  release_locked(d, source);
  loop->cv->notify_all();
}

// Makes a running loop return (any thread); a loop not running keeps the
// request for its next run, which then returns at once.
SIMDESK_EXPORT void CFRunLoopStop(void* run_loop) {
  Desk& d = desk();
  std::lock_guard lock(d.mu);
  auto* loop = as_locked<RunLoop>(d, run_loop, Kind::RunLoop, "CFRunLoopStop");
  if (loop == nullptr) return;
  loop->stop = true;
  loop->cv->notify_all();
}

// Serves the thread's run loop: returns at once when it has no source, else
// when the desktop is told to stop its run loops.
SIMDESK_EXPORT void CFRunLoopRun() {
  Desk& d = desk();
  std::unique_lock lock(d.mu);
  RunLoop* loop = current_run_loop_locked(d);
  loop->running = true;
  for (;;) {
    if (loop->sources.empty() && loop->jobs.empty()) break;
    loop->cv->wait(lock, [&] { return loop->stop || !loop->jobs.empty() || loop->sources.empty(); });
    if (loop->stop) break;
    if (loop->jobs.empty()) continue;  // its last source was taken off
    TapJob job = loop->jobs.front();
    loop->jobs.pop_front();
    TapCallback callback = nullptr;
    void* user_info = nullptr;
    if (d.objects.contains(job.tap) && (job.tap->enabled || (job.result && d.tap_late))) {
      callback = job.tap->callback;
      user_info = job.tap->user_info;
    }
    lock.unlock();
    void* result = job.event;
    if (callback != nullptr) result = callback(job.tap, job.event->type, job.event, user_info);
    if (job.result) job.result->set_value(result);
    lock.lock();
    release_locked(d, job.event);
  }
  loop->stop = false;
  loop->running = false;
}

SIMDESK_EXPORT const void* CFStringCreateWithCString(const void*, const char* text, std::uint32_t) {
  Desk& d = desk();
  std::lock_guard lock(d.mu);
  if (text == nullptr) return nullptr;
  auto* string = register_object(d, new CFString);
  string->text = text;
  return string;
}

SIMDESK_EXPORT void CFRelease(const void* object) {
  Desk& d = desk();
  std::lock_guard lock(d.mu);
  release_pointer_locked(d, object);
}

// ---- events ----------------------------------------------------------------------

SIMDESK_EXPORT void* CGEventCreate(void*) {
  Desk& d = desk();
  std::lock_guard lock(d.mu);
  if (creation_fails_locked(d, "null")) return nullptr;
  return new_event_locked(d, 0, true);
}

SIMDESK_EXPORT void* CGEventCreateMouseEvent(void*, std::uint32_t type, SimPoint point, std::uint32_t button) {
  Desk& d = desk();
  std::lock_guard lock(d.mu);
  if (creation_fails_locked(d, "mouse")) return nullptr;
  auto* event = new_event_locked(d, type, true);
  event->x = point.x;
  event->y = point.y;
  event->fields[3] = button;
  return event;
}

SIMDESK_EXPORT void* CGEventCreateKeyboardEvent(void*, std::uint16_t key, bool down) {
  Desk& d = desk();
  std::lock_guard lock(d.mu);
  if (creation_fails_locked(d, "keyboard")) return nullptr;
  auto* event = new_event_locked(d, down ? 10 : 11, true);
  event->fields[9] = key;
  return event;
}

// Variadic like the system's: `count` wheels, the first named, the others
// following as int32_t.
SIMDESK_EXPORT void* CGEventCreateScrollWheelEvent(void*, std::uint32_t units, std::uint32_t count,
                                                   std::int32_t wheel1, ...) {
  std::int32_t more[2] = {0, 0};
  va_list args;
  va_start(args, wheel1);
  for (std::uint32_t i = 1; i < count && i < 3; ++i) more[i - 1] = va_arg(args, std::int32_t);
  va_end(args);
  Desk& d = desk();
  std::lock_guard lock(d.mu);
  if (creation_fails_locked(d, "scroll")) return nullptr;
  auto* event = new_event_locked(d, 22, true);
  event->units = units;
  event->fields[11] = wheel1;
  event->fields[12] = more[0];
  event->fields[13] = more[1];
  return event;
}

SIMDESK_EXPORT std::uint64_t CGEventGetFlags(void* ref) {
  Desk& d = desk();
  std::lock_guard lock(d.mu);
  auto* event = as_locked<Event>(d, ref, Kind::Event, "CGEventGetFlags");
  return event ? event->flags : 0;
}

SIMDESK_EXPORT void CGEventSetFlags(void* ref, std::uint64_t flags) {
  Desk& d = desk();
  std::lock_guard lock(d.mu);
  if (auto* event = as_locked<Event>(d, ref, Kind::Event, "CGEventSetFlags")) event->flags = flags;
}

SIMDESK_EXPORT SimPoint CGEventGetLocation(void* ref) {
  Desk& d = desk();
  std::lock_guard lock(d.mu);
  auto* event = as_locked<Event>(d, ref, Kind::Event, "CGEventGetLocation");
  return event ? SimPoint{event->x, event->y} : SimPoint{0, 0};
}

namespace {
double field_value(void* ref, std::uint32_t field, const char* what) {
  Desk& d = desk();
  std::lock_guard lock(d.mu);
  auto* event = as_locked<Event>(d, ref, Kind::Event, what);
  if (event == nullptr) return 0.0;
  auto it = event->fields.find(field);
  return it == event->fields.end() ? 0.0 : it->second;
}
}  // namespace

SIMDESK_EXPORT double CGEventGetDoubleValueField(void* ref, std::uint32_t field) {
  return field_value(ref, field, "CGEventGetDoubleValueField");
}

SIMDESK_EXPORT std::int64_t CGEventGetIntegerValueField(void* ref, std::uint32_t field) {
  const double value = field_value(ref, field, "CGEventGetIntegerValueField");
  if (std::isnan(value)) return 0;
  constexpr double lo = static_cast<double>(std::numeric_limits<std::int64_t>::min());
  constexpr double hi = 9.2233720368547748e18;  // below 2^63
  if (value <= lo) return std::numeric_limits<std::int64_t>::min();
  if (value >= hi) return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(value);
}

SIMDESK_EXPORT void CGEventPost(std::uint32_t location, void* ref) {
  Desk& d = desk();
  Event* copy = nullptr;
  {
    std::lock_guard lock(d.mu);
    auto* event = as_locked<Event>(d, ref, Kind::Event, "CGEventPost");
    if (event == nullptr) return;
    if (!d.post) {
      d.journal_add("drop " + describe_event(*event));
      return;
    }
    d.journal_add("post loc=" + std::to_string(location) + " " + describe_event(*event));
    if (is_mouse_type(event->type)) {
      d.pointer_x = event->x;
      d.pointer_y = event->y;
    }
    copy = register_object(d, new Event(false));
    copy->type = event->type;
    copy->x = event->x;
    copy->y = event->y;
    copy->flags = event->flags;
    copy->units = event->units;
    copy->fields = event->fields;
  }
  dispatch_to_taps(copy, false);
  std::lock_guard lock(d.mu);
  release_locked(d, copy);
}

SIMDESK_EXPORT std::int32_t CGWarpMouseCursorPosition(SimPoint point) {
  Desk& d = desk();
  std::lock_guard lock(d.mu);
  if (d.warp_fail) return 1000;
  d.pointer_x = point.x;
  d.pointer_y = point.y;
  d.journal_add("warp x=" + format_number(point.x) + " y=" + format_number(point.y));
  return 0;
}

// ---- permissions -------------------------------------------------------------------

SIMDESK_EXPORT bool CGPreflightListenEventAccess() {
  Desk& d = desk();
  std::lock_guard lock(d.mu);
  return d.listen;
}

SIMDESK_EXPORT bool CGRequestListenEventAccess() {
  Desk& d = desk();
  std::lock_guard lock(d.mu);
  ++d.listen_requests;
  if (!d.listen && d.listen_answer) d.listen = true;
  return d.listen;
}

SIMDESK_EXPORT bool CGPreflightPostEventAccess() {
  Desk& d = desk();
  std::lock_guard lock(d.mu);
  return d.post;
}

SIMDESK_EXPORT bool CGRequestPostEventAccess() {
  Desk& d = desk();
  std::lock_guard lock(d.mu);
  ++d.post_requests;
  if (!d.post && d.post_answer) d.post = true;
  return d.post;
}

SIMDESK_EXPORT bool CGPreflightScreenCaptureAccess() {
  Desk& d = desk();
  std::lock_guard lock(d.mu);
  return d.screen;
}

// ---- fed ("hardware") events --------------------------------------------------------

namespace simdesk {

// Runs one local input event through the taps; true when it reached the
// system (journal "input ..."), false when a tap swallowed it.
bool feed_event(std::uint32_t type, const std::map<std::string, double>& values, bool has_x, bool has_y) {
  Desk& d = desk();
  Event* event;
  {
    std::lock_guard lock(d.mu);
    event = new_event_locked(d, type, false);
    if (has_x) event->x = values.at("x");
    if (has_y) event->y = values.at("y");
    if (auto it = values.find("flags"); it != values.end()) event->flags = static_cast<std::uint64_t>(it->second);
    if (type == 22) event->units = 1;
    static const std::pair<const char*, std::uint32_t> kFields[] = {
        {"button", 3}, {"dx", 4}, {"dy", 5}, {"key", 9}, {"wheel1", 11}, {"wheel2", 12}};
    for (const auto& [name, field] : kFields) {
      if (auto it = values.find(name); it != values.end()) event->fields[field] = it->second;
    }
  }
  Event* left = dispatch_to_taps(event, true);
  std::lock_guard lock(d.mu);
  if (left != nullptr) {
    d.journal_add("input " + describe_event(*left));
    if (is_mouse_type(left->type) || left->type == 22) {
      d.pointer_x = left->x;
      d.pointer_y = left->y;
    }
  } else {
    d.journal_add("swallowed " + describe_event(*event));
  }
  release_locked(d, event);
  return left != nullptr;
}

}  // namespace simdesk
