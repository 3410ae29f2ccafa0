#pragma once
// Making directories, with every missing parent, for the tree copy.

#include <string>
#include <sys/types.h>
#include <vector>

#include "util/error.h"

/// Makes path and every missing directory above it with mode, reduced by mask. Each directory it
/// makes also gets its owner's write and search bits, so it can be filled, and is added to made;
/// settleDirs gives it its final mode. An existing directory (links followed) is left as it is;
/// anything else there fails with "mkdir <path>: not a directory". parentExists skips the look
/// at what is above path.
[[nodiscard]] Error makeDirs(const std::string& path, mode_t mode, mode_t mask,
                             std::vector<std::string>& made, bool parentExists = false);

/// Gives the directories that makeDirs made the mode they would have had from mkdir(mode), deepest
/// first, so that taking away a bit from one never stops the next change.
[[nodiscard]] Error settleDirs(const std::vector<std::string>& made, mode_t mode, mode_t mask);
