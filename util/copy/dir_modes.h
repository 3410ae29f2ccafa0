#pragma once
// The modes of the directories a run makes: the one each has while it is filled, and the one it
// ends with once its contents are in.

#include <sys/stat.h>
#include <sys/types.h>
#include <ctime>
#include <string>
#include <vector>

#include "util/base/error.h"
#include "util/base/fd.h"

/// The two modes of a directory made after a source directory's mode.
struct DirModes {
  mode_t filling;  ///< while the run fills it: the owner may read, write and search it
  mode_t final;    ///< once its contents are in: the source's bits, sticky included, less the mask
  bool force = false;  ///< set the final mode even where it is the filling one (a default ACL)
};

/// The modes of a directory made for a source directory of mode sourceMode, under the caller's
/// file-creation mask: a read-only source directory can still be filled by its owner.
DirModes dirModes(mode_t sourceMode, mode_t mask);

/// Gives the open directory dir, made with modes.filling, its final mode, keeping a set-group-ID
/// bit that it took from its parent. Failures read "chmod shown: reason".
[[nodiscard]] Error settleDir(int dir, const std::string& shown, const DirModes& modes);

/// A directory that the run made, held open until it gets its final mode.
struct MadeDir {
  UniqueFd fd;
  std::string shown;
};

/// Gives each directory of made its final mode, deepest (last made) first. Returns the first
/// failure, after trying them all.
[[nodiscard]] Error settleMade(std::vector<MadeDir>& made, const DirModes& modes);

/// The time to take just before making a directory, for checkMadeDir.
timespec madeDirClock();

/// What checkMadeDir found the directory it looked at to be.
enum class MadeCheck { ours, another, unknown };

/// Checks that the open directory dir, just made with mode filling at a time no earlier than
/// before and opened by its name, is the one made: the run's own, born since, and empty. Between
/// the making and the opening, whoever may write the parent could have renamed another directory
/// onto the name, which the run would then fill and open up. unknown, with errno set, where it
/// could not be looked at.
[[nodiscard]] MadeCheck checkMadeDir(int dir, mode_t filling, const timespec& before);

/// Lends the owner's write and search bits to the open directory dir of status st, where the run
/// is its ordinary owner and it lacks them (an earlier run installed it read-only). True when lent.
bool lendDirWrite(int dir, const struct stat& st);
