/*
 * Resets each relay-path machine's address to its own id and reports whether anything changed.
 */
#include "foundation/relay_path_address.h"

namespace bw {

bool drop_relay_path_addresses(Settings& settings) {
  bool changed = false;
  for (Machine& m : settings.machines) {
    if (m.path != "relay" || !m.addr || *m.addr == m.id) continue;
    m.addr = m.id;
    changed = true;
  }
  return changed;
}

}  // namespace bw
