#pragma once
// Finishing what a cut run left: its journal in the run's state directory, read under the
// destination's lock.
//
// How a journal is trusted, in full:
//   1. It is read from the state directory of the run's user alone (state_dir.h), which nobody
//      else may write, on a path that nobody else may write.
//   2. It is a regular file of one name, the run's user's, that group and others may not write.
//   3. It is for the destination's resolved path (its key line), not one of a like name.
//   4. Its text reads whole by the journal's format (journal_format.h); a last line a cut ended is
//      not read, and anything else unreadable sets the whole journal aside.
//   5. Every directory it acts in is reached by its resolved path with no link followed, and must
//      still be the directory of the inode recorded; the device is not compared, since it may
//      change at the next boot or mount.
//   6. It renames only an entry that is still the staged one (its inode), over only the entry it
//      replaced, never in a directory that is sticky and others may write; gives a mode only to the
//      file it recorded, with set-ID bits only as the run could have given them; removes only
//      names it recorded, a directory only where it recorded its inode (or, unrecorded, an empty
//      one of the run's user's); takes away what an update removes only while it is the entry
//      recorded (its inode, never a directory), and a directory it removes only while that is the
//      one recorded and empty; and gives a lent directory back its mode only while it still has
//      the lent one.
//   7. What a power cut kept it from naming, it finds by listing the directories it names, and
//      the destination while that is the directory it names, for its prefix: a file, link or
//      node goes whoever owns it, a directory only if it is the run's user's, and whole only
//      where nobody else may rename entries beside it.

#include <string>

#include "util/base/error.h"
#include "util/copy/state_dir.h"

/// What finishing a cut run's journal did, for the run's outcome.
struct Recovery {
  /// "none" (no journal), "finished" (a cut commit's update put in place), "undone" (what a cut
  /// run had staged removed), "set aside" (a journal not trusted or not readable, not acted on) or
  /// "not finished" (kept for a later run).
  std::string what = "none";
  /// Where not finished: the cut run had committed, so the application is partly updated.
  bool partlyUpdated = false;
};

/// Finishes the cut run for key (the resolved path of the destination shown) whose journal is in
/// dir, if there is one: a journal with its commit line has its renames and modes done, one
/// without has what it staged removed; lent modes go back in both. Logs what it did, and tells it
/// in done. Failures read "read P: reason", "sync D: reason" or "remove P: reason".
[[nodiscard]] Error recoverJournal(const StateDir& dir, const std::string& key,
                                   const std::string& shown, Recovery& done);

/// Finishes, as recoverJournal does, the journals in dir of other destinations than key whose runs
/// were cut in their commits (their locks free): a cut commit whose destination path now leads
/// elsewhere (a link re-pointed since, as a "current" link is) is finished all the same. Failures
/// are logged.
void finishOtherJournals(const StateDir& dir, const std::string& key);

/// Logs, once, a journal that an earlier version of the program left in the open destination
/// directory top: it is not read, since whoever may write there could have written it.
void noteOldJournal(int top, const std::string& shown);
