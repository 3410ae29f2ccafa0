#pragma once
// The situations a staged rename can be in on disk, and what putting it in place or taking it
// out again needs from each. Both the run's commit and the next run's recovery act from what they
// see here, never from what they believe was done.
//
//   pending    the staged entry under its temporary name; for a replace, the replaced one under
//              the final name (and maybe a second link to it under the kept name, where the
//              filesystem could not exchange and a cut came after the link; or the staged entry
//              under the kept name instead of the temporary one, where an undo of that was cut)
//   in place   the staged entry under the final name; for a replace, the replaced one under the
//              temporary name, or under the kept name alone (cut before its last rename)
//   foreign    anything else: someone changed the names since; nothing is renamed
//
// A removal has no staged entry: pending is the removed entry under the final name and nothing
// under the temporary one, in place the removed entry under the temporary name and not under the
// final one.
//
// putInPlace: pending -> in place (an exchange for a replace, a rename that never replaces for an
// add). takeOutOfPlace: in place -> pending (for a replace whose old entry is under the kept name
// alone, the old is renamed back over the staged one, which is then gone: a rollback removes
// staged entries anyway). removeReplaced: in place, the old entry removed.

#include <sys/stat.h>
#include <string>

#include "util/copy/transaction.h"
#include "util/fs/status.h"

struct EntrySituation {
  enum Where { pending, inPlace, foreign } where = foreign;
  bool keptLink = false;  ///< a second link to the replaced entry under the kept name
  /// For a replace: the staged entry under the kept name, the replaced one under the final name,
  /// nothing under the temporary one (an undo of the exchange's fallback, cut before its last
  /// step): pending once the staged entry is back under the temporary name.
  bool stagedKept = false;
};

/// What is at the change's names in dir.
EntrySituation lookAt(int dir, const StagedChange& change);

/// Puts the change in place from seen: 0, ESTALE for a foreign situation, or the rename's errno.
int putInPlace(int dir, const StagedChange& change, const EntrySituation& seen);

/// Takes the change out of place again; true where it is pending (or never was in place) after.
/// A foreign situation is left as it is, and counts as out of place where neverMade says so.
bool takeOutOfPlace(int dir, const StagedChange& change, const EntrySituation& seen);

/// Whether the change's final name in dir is as the update leaves it: for an add or a replace, it
/// holds the staged entry; for a removal, not the removed one.
bool madeAtName(int dir, const StagedChange& change);

/// Whether the names in dir show that the change was never made: not madeAtName, and for a replace
/// or a removal, the entry it takes away is under neither its temporary nor its kept name.
bool neverMade(int dir, const StagedChange& change);

/// Whether a mode-only change was given: the file it was staged for has the change's mode.
bool modeGiven(int dir, const StagedChange& change);

/// Removes the entry a replace took out of place, where it is still that entry and not a
/// directory. 0 when nothing of it is left, else the errno of what failed.
int removeReplaced(int dir, const StagedChange& change);

/// Removes the directory a removeDir change names, where it is still that directory (its inode)
/// and empty: 0, or the errno (ENOTEMPTY where something is in it, ESTALE where it is another).
int removeEmptyDir(int dir, const StagedChange& change);

/// A file's modification time in nanoseconds, as the journal keeps it.
long long mtimeOf(const struct stat& st);

/// Gives the regular file name of dir the mode of change, where it is still the file the change
/// was staged for: its inode, one name, its length and modification time as seen then. With
/// grant, set-ID bits go only as the set-ID rule grants them from the change's source owner to the
/// file's owner now. oldMode, where given, tells what it had. 0 or an errno (ESTALE: not that
/// file).
int giveMode(int dir, const StagedChange& change, mode_t mode, bool grant, mode_t* oldMode);

/// Whether someone other than the run's user may rename entries in the directory of status dir: a
/// directory of another owner's, or one that others may write and that is not sticky.
bool othersMayRenameIn(const struct stat& dir);

/// Whether nothing may be renamed over names in the directory of status dir: one that is sticky
/// and that others may write, where a name may hold another user's entry by the time of a rename.
bool renamesRefusedIn(const struct stat& dir);
