#pragma once
// Removing an entry with everything below it, by descriptors.

#include "util/fs/status.h"

/// Removes the entry name of the directory dir; a directory goes with everything below it, links
/// are not followed, and memory, not the machine stack, bounds the depth. True when it is gone.
/// With expected given, only that entry is removed: whatever else is at name (a directory that
/// whoever may rename in dir put there) is left alone, with false and errno ESTALE. A directory is
/// checked once open, and emptied through what was checked.
bool removeEntry(int dir, const char* name, const Identity* expected = nullptr);
