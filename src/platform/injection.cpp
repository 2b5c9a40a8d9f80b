#include "platform/injection.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include "platform/key_map.h"
#include "platform/os_tables.h"
#include "platform/pasteboard.h"

namespace bw {
namespace {

using namespace mac;

std::unexpected<PlatformError> create_failed(const char* event_class) {
  return std::unexpected(PlatformError{PlatformError::Kind::EventCreateFailed, event_class});
}

std::unexpected<PlatformError> unavailable(const char* reason) {
  return std::unexpected(PlatformError{PlatformError::Kind::Unavailable, reason});
}

PlatformStatus post_and_release(CGEventRef event, const char* event_class) {
  if (event == nullptr) return create_failed(event_class);
  const auto& api = event_api();
  api.CGEventPost(kHIDEventTap, event);
  api.CFRelease(event);
  return {};
}

PlatformStatus post_mouse_event(const Injector& injector, CGEventType type, CGMouseButton button,
                                const char* event_class) {
  const CGPoint at{injector.cursor_x, injector.cursor_y};
  return post_and_release(event_api().CGEventCreateMouseEvent(nullptr, type, at, button), event_class);
}

double clamp_coordinate(double value) { return std::clamp(value, -CURSOR_LIMIT, CURSOR_LIMIT); }

// Truncation toward zero, saturating at the 32-bit limits (the value is finite).
std::int32_t wheel_lines(double delta) {
  constexpr double lo = std::numeric_limits<std::int32_t>::min();
  constexpr double hi = std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(std::clamp(std::trunc(delta), lo, hi));
}

struct ButtonEvents {
  CGEventType down;
  CGEventType up;
  CGMouseButton number;
};

ButtonEvents button_events(std::uint8_t kind) {
  switch (kind) {
    case 0: return {kEventLeftMouseDown, kEventLeftMouseUp, 0};
    case 1: return {kEventRightMouseDown, kEventRightMouseUp, 1};
    case 2: return {kEventOtherMouseDown, kEventOtherMouseUp, 2};
    case 3: return {kEventOtherMouseDown, kEventOtherMouseUp, 3};
    default: return {kEventOtherMouseDown, kEventOtherMouseUp, 4};
  }
}

PlatformStatus inject_key(const msg::Key& key) {
  const auto mac_code = mac_code_for_protocol(key.code);
  if (!mac_code) return unavailable("unmapped key code");
  const auto& api = event_api();
  CGEventRef event = api.CGEventCreateKeyboardEvent(nullptr, *mac_code, key.pressed);
  if (event == nullptr) return create_failed("keyboard");
  api.CGEventSetFlags(event, static_cast<CGEventFlags>(key.modifiers & 0xF) << 17);
  return post_and_release(event, "keyboard");
}

PlatformStatus inject_wheel(const msg::MouseWheel& wheel) {
  if (!std::isfinite(wheel.dx) || !std::isfinite(wheel.dy)) return unavailable("invalid wheel delta");
  CGEventRef event =
      event_api().CGEventCreateScrollWheelEvent(nullptr, kScrollEventUnitLine, 2, wheel_lines(wheel.dy), wheel_lines(wheel.dx));
  return post_and_release(event, "scroll wheel");
}

}  // namespace

std::string PlatformError::message() const {
  if (kind == Kind::EventCreateFailed) return "failed to create " + detail + " event";
  return detail;
}

PlatformStatus inject_event(Injector& injector, const PeerMessage& message) {
  if (const auto* move = std::get_if<msg::MouseMove>(&message)) {
    if (!std::isfinite(move->dx) || !std::isfinite(move->dy)) return unavailable("invalid pointer delta");
    injector.cursor_x = clamp_coordinate(injector.cursor_x + move->dx);
    injector.cursor_y = clamp_coordinate(injector.cursor_y + move->dy);
    return post_mouse_event(injector, kEventMouseMoved, 0, "mouse move");
  }
  if (const auto* button = std::get_if<msg::MouseButton>(&message)) {
    const auto events = button_events(static_cast<std::uint8_t>(button->button));
    return post_mouse_event(injector, button->pressed ? events.down : events.up, events.number, "mouse button");
  }
  if (const auto* wheel = std::get_if<msg::MouseWheel>(&message)) return inject_wheel(*wheel);
  if (const auto* key = std::get_if<msg::Key>(&message)) return inject_key(*key);
  if (const auto* text = std::get_if<msg::ClipboardText>(&message)) return pasteboard_write_text(text->text);
  if (const auto* focus = std::get_if<msg::FocusEnter>(&message)) {
    if (!std::isfinite(focus->x) || !std::isfinite(focus->y)) return unavailable("invalid pointer position");
    injector.cursor_x = clamp_coordinate(focus->x);
    injector.cursor_y = clamp_coordinate(focus->y);
    return post_mouse_event(injector, kEventMouseMoved, 0, "focus enter");
  }
  if (is<msg::Auth>(message)) return unavailable("auth frame");
  if (is<msg::PairHello>(message) || is<msg::PairConfirm>(message) || is<msg::PairInfo>(message)) {
    return unavailable("pairing frame");
  }
  return unavailable("session frame");
}

PlatformStatus inject_and_track(Injector& injector, const PeerMessage& message) {
  auto result = inject_event(injector, message);
  if (!result) return result;
  if (const auto* key = std::get_if<msg::Key>(&message)) {
    if (key->pressed) {
      injector.held_keys.insert(key->code);
    } else {
      injector.held_keys.erase(key->code);
    }
  } else if (const auto* button = std::get_if<msg::MouseButton>(&message)) {
    const auto kind = static_cast<std::uint8_t>(button->button);
    if (button->pressed) {
      injector.held_buttons.insert(kind);
    } else {
      injector.held_buttons.erase(kind);
    }
  }
  return result;
}

PlatformStatus release_held_inputs(Injector& injector) {
  const auto keys = std::exchange(injector.held_keys, {});
  const auto buttons = std::exchange(injector.held_buttons, {});
  for (std::uint32_t code : keys) {
    auto result = inject_event(injector, msg::Key{code, false, 0});
    if (!result) return result;
  }
  for (std::uint8_t button : buttons) {
    const auto kind = static_cast<MouseButtonKind>(std::min<std::uint8_t>(button, 4));
    auto result = inject_event(injector, msg::MouseButton{kind, false});
    if (!result) return result;
  }
  return {};
}

}  // namespace bw
