#pragma once
// Room for an update, looked at before the first byte is staged: a run that can't fit fails at
// once, before it writes anything, instead of filling the disk and rolling back.

#include <string>

#include "util/base/error.h"
#include "util/fs/kept_listings.h"

/// Fails with "copy dest: not enough room: N bytes needed, M available" when the files that the
/// copy of the open source directory src into the open destination directory dest would write
/// don't fit in what their filesystems offer the run's user. New files and files of another size
/// count whole; files of the same size count only where it takes them to fit, and are compared
/// then. What can't be looked at counts nothing: the copy meets it itself. The source's listings
/// taken on the way are left in kept, for the walk.
[[nodiscard]] Error checkRoom(int src, int dest, const std::string& shown, KeptListings& kept);

/// The same for one file of size bytes, written into the open directory dir.
[[nodiscard]] Error checkRoomForFile(int dir, off_t size, const std::string& shown);
