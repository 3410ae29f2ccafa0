#pragma once
// What an update from a release takes away: what the installed record lists and the release does
// not, staged as removals that the commit carries out with the rest.

#include "util/base/error.h"
#include "util/copy/release.h"
#include "util/copy/run_state.h"

/// Stages the removal of what the installed record lists and the release does not: files, links
/// and nodes as they were installed, directories once empty. An entry the record does not list,
/// or that was changed since it was installed, stays, and the log names it.
[[nodiscard]] Error stageRemovals(CopyRun& run, Release& release);
