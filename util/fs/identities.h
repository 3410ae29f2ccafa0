#pragma once
// The directories of a source tree, known by identity, so that no write lands inside the tree
// whatever names, links or mounts lead there.

#include <functional>
#include <string>
#include <unordered_set>

#include "util/base/error.h"
#include "util/fs/status.h"

struct IdentityHash {
  size_t operator()(const Identity& id) const {
    return std::hash<unsigned long long>()(static_cast<unsigned long long>(id.ino) * 1000003u ^
                                           static_cast<unsigned long long>(id.dev));
  }
};

using Identities = std::unordered_set<Identity, IdentityHash>;

/// Adds the open directory top and every directory below it to dirs, links not followed and no
/// directory entered twice. A directory that can't be read is added but not looked into: the copy
/// fails there itself. Works with memory, not the machine stack, as its limit.
void collectDirs(int top, Identities& dirs);

/// Whether the open directory dir, or any directory above it up to the root, is one of dirs: a
/// destination inside a tree is found from its own side, whatever the collection of the tree could
/// not open. Sets errno and returns false with failed set when a parent could not be reached.
bool withinAny(int dir, const Identities& dirs, bool& failed);
