#pragma once
// The destination's top: the path the caller gave, resolved once by the kernel, missing
// directories made on the way.

#include <string>
#include <sys/types.h>
#include <vector>

#include "util/copy_run.h"
#include "util/error.h"
#include "util/fd.h"

/// A directory that the run made, held open until it gets its final mode.
struct MadeDir {
  UniqueFd fd;
  std::string shown;
};

/// Opens the directory at path, element by element from the working directory (or the root) as
/// the kernel resolves them, so a ".." after a link means what it means on disk. Each missing
/// directory is made with mode fill and added to made; fresh tells that path itself was made.
/// Nothing is made inside a directory of run.sourceDirs. Failures read "mkdir P: reason", P being
/// the part of path that failed (not logged here), or "copy path: destination is inside the
/// source directory" (logged here).
[[nodiscard]] Error openTopDir(const CopyRun& run, const std::string& path, mode_t fill, UniqueFd& out,
                               std::vector<MadeDir>& made, bool& fresh);

/// path split into the directory that holds its last element and that element, as written:
/// "a/b" gives "a" and "b", "b" gives "." and "b", "/b" gives "/" and "b".
std::pair<std::string, std::string> splitLast(const std::string& path);

/// Gives the directories in made their final mode (final | an inherited set-group-ID bit), deepest
/// first, when it differs from the one they were made with, fill.
[[nodiscard]] Error settleMade(std::vector<MadeDir>& made, mode_t fill, mode_t final);

/// Gives the directory made as fill its final mode, keeping a set-group-ID bit from its parent.
[[nodiscard]] Error settleDir(int dir, const std::string& shown, mode_t fill, mode_t final);
