// The address a machine reached through the relay keeps in the settings.
//
// A machine with path "relay" is reached through the relay service by its
// account device id and dials no address; its `addr` is only there so the
// controller counts it as paired. It holds its own id ("acct-<device id>"),
// never a host: a LAN address there (stored at connect time by an earlier
// version, or by an earlier version's address healing) would make the
// machine look like the computer at that address to the "already paired"
// tests, and could be taken over into the shell's copy of the settings.
//
// Plain function on a record; any thread.
#pragma once

#include "foundation/settings.h"

namespace bw {

// Sets the address of every relay-path machine that has one to the
// machine's id. Whether anything changed. Called when settings load, so the
// cleaned record is what every reader sees and what the next write stores.
bool drop_relay_path_addresses(Settings& settings);

}  // namespace bw
