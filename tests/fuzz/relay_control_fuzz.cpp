// The relay's text messages as the client reads them: while waiting for the
// welcome and during the session. Any text, any JSON; nothing may crash, and
// only Replaced or a Closed event may end a session.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/fuzz_target.h"
#include "transport/relay/relay_control.h"

BW_FUZZ_TARGET(relay_control) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const bw::RelayAuthReply auth = bw::relay_read_auth_reply(text);
  if (auth.kind != bw::RelayAuthReply::Kind::Welcome && auth.welcome != bw::RelayWelcome{}) __builtin_trap();

  const bw::RelaySessionText session = bw::relay_read_session_text(text);
  if (session.ends) {
    if (!session.event) __builtin_trap();
    const auto kind = session.event->kind;
    if (kind != bw::RelayEvent::Kind::Replaced && kind != bw::RelayEvent::Kind::Closed) __builtin_trap();
  }
  if (session.event && session.event->kind == bw::RelayEvent::Kind::Signal) {
    // What the client would forward again must be writable, and what it
    // holds is counted as at least the value itself.
    (void)bw::relay_signal_message("peer", session.event->payload);
    if (bw::relay_json_held_bytes(session.event->payload) < sizeof(bw::JsonValue)) __builtin_trap();
  }
  return 0;
}
