#pragma once
// Room for an update, looked at before the first byte is staged: a run that can't fit fails at
// once, before it writes anything, instead of filling the disk and rolling back.

#include <sys/stat.h>
#include <string>

#include "util/base/error.h"
#include "util/copy/follow.h"
#include "util/fs/identities.h"
#include "util/fs/kept_listings.h"

/// Who could have staged the source (none: nobody to judge) and the destination's top, for a
/// root run's judgement of the destination's links, as the walk judges them (follow.h).
struct Staged {
  const StagedBy* by = nullptr;
  Identity top{};
};

/// Fails with "copy dest: not enough room: N bytes needed, M available" when the files that the
/// copy of the open source directory src into the open destination directory dest would write
/// don't fit in what their filesystems offer the run's user (root: the blocks reserved for it
/// too). Each file counts on the filesystem it lands on, found as the walk finds it: a directory
/// of the destination on another mount, a link the walk follows (follow.h). A file counts what
/// the copy writes of it, in whole blocks: its length, or its allocated blocks where it has holes
/// (bytes.h). New files and files of another size count whole; files of the same size count only
/// where it takes them to fit, and are compared then. What can't be looked at, and where the walk
/// fails (a link it refuses included), counts nothing: the copy meets it itself. The listings taken
/// on the way of the source's directories that the walk has not entered yet are left in kept, for
/// the walk.
[[nodiscard]] Error checkRoom(int src, int dest, const std::string& shown, KeptListings& kept,
                              const Identities& entered, const Staged& staged);

/// The same for the source file of status inSt written as name into the open directory dir, or
/// where a link there leads: nothing is counted where that holds a file of the same size.
[[nodiscard]] Error checkRoomForFile(int dir, const std::string& name, const struct stat& inSt,
                                     const std::string& shown, const Staged& staged);
