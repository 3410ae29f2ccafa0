#pragma once
// The destination's top: the path the caller gave, resolved once by the kernel, missing
// directories made on the way.

#include <string>
#include <vector>

#include "util/base/error.h"
#include "util/base/fd.h"
#include "util/copy/dir_modes.h"
#include "util/copy/run_state.h"

/// The destination's top, open, and what it took to get there.
struct TopDir {
  UniqueFd fd;
  bool fresh = false;         ///< the path itself was made by this run: nothing is in it yet
  std::vector<MadeDir> made;  ///< every directory made on the way, in the order made
};

/// Opens the directory at path into top, element by element from the working directory (or the
/// root) as the kernel resolves them, so a ".." after a link means what it means on disk. Each
/// missing directory is made with modes.filling and added to top.made, also when a later step
/// fails, so that the caller can settle them. Nothing is made inside a directory of
/// run.sourceDirs. Failures read "mkdir P: reason", P being the part of path that failed, or
/// "copy path: destination is inside the source directory"; each is logged as error.h says.
[[nodiscard]] Error openTopDir(const CopyRun& run, const std::string& path, const DirModes& modes,
                               TopDir& top);
