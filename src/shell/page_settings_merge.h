// How a page's save lands on the settings record: as the user's changes, not
// as a whole new record.
//
// A page edits a copy of the settings that it read some time before it saves.
// Meanwhile other writers may have changed the record: a pairing, a grant, an
// account device, the engine healing an address, another page, or the record
// taking over a settings.json that could not be read when the application
// started (the page's copy then holds the defaults this run began with).
// Putting the page's copy over the record would undo all of that. So a save
// carries the copy the page was given (its base), and only what differs
// between the base and the page's copy is applied to the current record.
//
// Plain functions on values; the caller holds the settings lock.
#pragma once

#include "foundation/settings.h"

namespace bw {

// Applies to `current` what the user changed from `base` to `page`:
// - every field of the general, appearance, crossing and clipboard sections,
//   version and self_id, each on its own;
// - hotkeys by id: keys the page changed or added are set, ids it removed go;
// - machines by id: a machine the page changed takes the changed fields among
//   name, os, role, resolution, position, size and on_canvas; a machine the
//   page added is added (when another writer added the same id meanwhile, it
//   takes the page's fields but keeps that writer's address, token and path);
//   a machine the page removed goes, unless it holds a pair token (pages
//   never drop a pairing); a machine another writer removed stays removed.
//   The page's local machine (its self_id) stands for the record's local
//   machine even when their ids differ. The address, token and path of a
//   machine the record holds never come from a page: only pairing, grants
//   and the engine set them.
// install_id never comes from a page: peers know this computer by the stored
// one.
void apply_page_changes(const Settings& base, const Settings& page, Settings& current);

}  // namespace bw
