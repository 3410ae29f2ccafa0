#pragma once
// What one tree copy knows beyond the level it is at.

#include <sys/types.h>
#include <string>
#include <utility>
#include <vector>

#include "util/base/error.h"
#include "util/base/fd.h"
#include "util/fs/identities.h"

struct CopyRun {
  /// The caller's file-creation mask: the copy runs under 0 and applies it itself.
  mode_t mask = 022;
  /// Every directory of the source tree, known before anything is written.
  Identities sourceDirs;
  /// The source directories the walk has entered.
  Identities entered;
  /// A directory on each filesystem written to, for the final sync.
  std::vector<std::pair<dev_t, UniqueFd>> toSync;
};

/// Notes that the run writes to the filesystem dev, which holds the open directory dir.
void noteWritten(CopyRun& run, int dir, dev_t dev);

/// Puts everything the run wrote on disk, one filesystem at a time. Failures read
/// "sync shown: reason".
[[nodiscard]] Error syncWritten(CopyRun& run, const std::string& shown);
