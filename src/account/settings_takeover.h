// Taking over a settings.json that could not be read when the application
// started and can be read again.
//
// Until then the shell's record held the defaults plus what this run stored
// while every save was refused: pairings on either side, grants and account
// devices. When the file comes back, what it holds is the user's record, and
// what this run stored is merged into it as storing it on the readable file
// would have done: a pairing replaces every entry naming the same computer
// (upsert_paired_peer_machine: same id, same address host or same token),
// an account device connected in this run replaces the entry of its id in
// its place, and a grant (a machine without a token) never touches a stored
// machine of its id: a stored pairing keeps its token, address and path. A
// machine the file knows nothing of is added beside the stored local machine
// as it sat beside the local machine this run started with.
//
// Plain functions on values; the caller (commit_settings, through
// note_record_not_read) holds the settings lock and the file lock.
#pragma once

#include "foundation/settings.h"

namespace bw {

// `record` (the defaults this run started from plus what it stored since)
// becomes `stored` (the file's record, with the load rules applied) plus
// what the record gained, merged as above. An AdoptStoredRecord.
void adopt_stored_record(Settings& record, Settings stored);

}  // namespace bw
