#pragma once
// The two given paths: resolved element by element from the working directory (or the root), as
// the kernel would, with their links followed only across safe transitions; missing directories
// of the destination made on the way.

#include <string>
#include <vector>

#include "util/base/error.h"
#include "util/base/fd.h"
#include "util/copy/dir_modes.h"
#include "util/copy/run_state.h"

/// A directory made where it was missing, under a temporary name in a directory that was there.
struct StagedChain {
  UniqueFd parent;
  size_t held;  ///< parent, as the transaction holds it
  std::string temp, name;
  Identity made;  ///< the directory made under temp
};

/// The destination's top, open, and what it took to get there.
struct TopDir {
  std::vector<StagedChain> staged;  ///< the chains of directories made, each under a temporary name
  UniqueFd fd;
  bool fresh = false;         ///< the path itself was made by this run: nothing is in it yet
  bool madeUnderAcl = false;  ///< what was made may not have the modes asked for (default ACL)
  std::vector<MadeDir> made;  ///< every directory made on the way, in the order made
};

/// Opens the directory at path into top. A ".." after a link means what it means on disk; a link
/// on the way is followed only across a safe transition (follow.h). Each missing directory is made
/// with modes.filling and added to top.made (the first of each chain under a temporary name staged
/// in run's transaction, in top.staged), also when a later step fails, so that the caller can
/// settle them. Nothing is made inside the source (run.sourceDirs, or below one of them). Failures
/// read "mkdir P: reason", P being the part of path that failed, "open P: reason" for a link not
/// followed, or "copy path: destination is inside the source directory"; each is logged as
/// error.h says.
[[nodiscard]] Error openTopDir(CopyRun& run, const std::string& path, const DirModes& modes,
                               TopDir& top);

/// The resolved path (absolute, links followed as openTopDir follows them) of the destination
/// path, with below under it: what of it is not there yet is added as text. What names the
/// destination's journal and lock. Failures read as openSourceParent's.
[[nodiscard]] Error destinationKey(const std::string& path, const std::string& below,
                                   std::string& key);

/// Opens the directory that holds the given source path's last element, as openTopDir resolves
/// (nothing is made). Failures read "open P: reason" and are logged.
[[nodiscard]] Error openSourceParent(const std::string& parentPath, UniqueFd& parent);

/// Opens the directory at rel below the open directory top, as openSourceParent resolves.
[[nodiscard]] Error openBelow(int top, const std::string& rel, UniqueFd& dir);
