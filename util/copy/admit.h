#pragma once
// Admitting a directory of the destination: nothing is written inside the source, and what is
// written is synced at the end.

#include <sys/stat.h>
#include <string>

#include "util/base/error.h"
#include "util/copy/run_state.h"

/// The refusal of a destination directory of status st that is one of the source's directories,
/// "copy shown: destination is inside the source directory"; absent otherwise.
[[nodiscard]] Error refuseSourceDir(const CopyRun& run, const struct stat& st,
                                    const std::string& shown);

/// The same refusal for the open directory dir when it or any directory above it is one of the
/// source's: for the top, and for where a followed link leads, which the walk did not reach from
/// the top. Failures to go up read "open shown: reason".
[[nodiscard]] Error refuseWithinSource(const CopyRun& run, int dir, const std::string& shown);

/// Admits the open directory dir as a destination: refused when it is one of the source's
/// directories, noted for the final sync otherwise (a handle that only serves to reach entries,
/// O_PATH, through a second, readable descriptor where one can be had); dev tells its filesystem.
/// Failures read "open shown: reason" or as refuseSourceDir's.
[[nodiscard]] Error admitDestDir(CopyRun& run, int dir, const std::string& shown, dev_t& dev);
