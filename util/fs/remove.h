#pragma once
// Removing an entry with everything below it, by descriptors.

/// Removes the entry name of the directory dir; a directory goes with everything below it, links
/// are not followed, and memory, not the machine stack, bounds the depth. True when it is gone.
bool removeEntry(int dir, const char* name);
