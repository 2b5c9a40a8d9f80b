// The outside programs the update helper runs, each behind one small
// function so the system-specific choice sits in one place:
//  - unpacking the package, after a look at the archive's names (`unzip -Z1`)
//    so that nothing lands outside the staging folder: on macOS
//    `/usr/bin/ditto -x -k <package> <staging>`; on Linux, which has no ditto,
//    the stand-in `unzip` found on the search path;
//  - the relaunch: on macOS `/usr/bin/open <bundle>`; on Linux the stand-in
//    `open` found on the search path;
//  - whether a process still runs: `kill -0 <pid>`.
// Every program starts with its standard streams empty (or a pipe we read)
// and with no other descriptor of ours.
//
// Stateless; any thread; each call blocks until its program has ended.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace bw {

struct HelperOptions;

// True for a name that unpacks inside the folder it is unpacked into: not
// empty, not absolute, no backslash and no ".." component.
bool archive_name_is_safe(std::string_view name);

// Whether every symbolic link under `folder` stays inside it, checked
// twice, so that the folder may later be renamed without a link coming to
// point beside it:
//  - the link's text, read from its own folder, never climbs above `folder`
//    ("Other.app/Contents/L -> ../../Other.app/x" resolves inside while the
//    bundle is called Other.app, and points at a sibling once renamed);
//  - resolved as the system resolves it, through every link on the way, no
//    step leaves `folder`: read as text, "y -> ." and "x -> y/y/../.." stay
//    inside, but "y/y" is the folder itself, so x points two levels above
//    it; and "b -> ." with "a -> b/../Other.app/x" leaves and comes back
//    in by the folder's present name.
// What does not exist (yet) is taken as written; absolute targets are
// refused outright, and so are more than 40 links on one way, the link
// itself counted (a chain of 41, or a loop), and a folder that cannot be
// walked.
bool links_stay_inside(const std::filesystem::path& folder);

// Unpacks the zip archive into `staging` (which exists). Fails, writing
// nothing, when the archive cannot be listed or names a path outside the
// folder; fails after unpacking when the archive left a symbolic link that
// does not stay inside the folder (links_stay_inside). The failure text is
// for the log only.
std::expected<void, std::string> unpack_package(const std::filesystem::path& zip, const std::filesystem::path& staging,
                                                const HelperOptions& options);

// Starts the relaunch program for the bundle and waits for it to report: it
// hands the bundle to the system and ends, so its exit status says whether the
// application could be started. The text is "<reason>" for the caller to
// wrap.
std::expected<void, std::string> launch_bundle(const std::filesystem::path& bundle, const HelperOptions& options);

// Whether the process is still there, by `kill -0`. Only ids from 1 to the
// largest process id reach the program; `kill` on 0 or a negative id would
// address whole process groups. A program that cannot be started counts as
// "gone", as the helper then has nothing to wait with.
bool process_is_running(pid_t pid, const HelperOptions& options);

}  // namespace bw
