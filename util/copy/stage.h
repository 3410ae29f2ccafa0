#pragma once
// An update staged beside the application and committed by renames. Every entry that must change
// is first made under a temporary name beside its target (a new directory, with all it holds, under
// one temporary name beside where it goes); only when everything is staged and on disk, and a
// journal of the renames to come is too, do the renames put it in place. A failure before that
// removes what was staged; a failure among the renames puts back what was already renamed; a run
// cut off leaves its journal, from which the next run finishes the renames.

#include <sys/stat.h>
#include <sys/types.h>
#include <string>
#include <vector>

#include "util/base/error.h"
#include "util/base/fd.h"
#include "util/fs/status.h"

/// A destination directory that holds staged entries.
struct StagedDir {
  UniqueFd fd;
  Identity id;
  std::string rel;  ///< its path below the destination's top ("" for the top itself)
  std::string via;  ///< where a followed link led: the link's name in rel, its end's directory
};

/// One change to the application, staged and waiting for the commit.
struct StagedChange {
  enum Kind : char { add = 'A', replace = 'R', modeOnly = 'M', rewrite = 'W' };
  Kind kind;
  size_t dir;              ///< in Stage::dirs
  std::string temp;        ///< the staged entry's name in that directory (a replaced one's, after)
  std::string name;        ///< its final name
  std::string shown;       ///< its final path, for messages
  Identity staged{};       ///< the staged entry (for a mode: the file to change)
  mode_t mode = 0;         ///< for a mode: the mode to give
  mode_t oldMode = 0;      ///< for a mode given: the one it had
  bool done = false;       ///< renamed (or its mode given)
  bool exchanged = false;  ///< replaced by an exchange: temp holds the old entry, and only that
  bool listed = true;      ///< in the journal (not a new top, whose journal is inside it)
  /// For a rewrite in place (a directory that takes no new entries): the source, open.
  UniqueFd source;
  struct stat sourceSt {};
  std::string sourceShown;
};

/// Everything one run has staged.
struct Stage {
  std::string prefix;  ///< the start of the run's temporary names: ".refitter-stage-XXXX-"
  unsigned next = 0;
  std::vector<StagedDir> dirs;
  std::vector<StagedChange> changes;
  UniqueFd top;  ///< the destination's top, where the journal lives
  std::string topShown;
  std::string journal = ".refitter-journal";  ///< its name there
  bool wholeTree = true;   ///< the top is the destination itself (else a single file's directory)
  bool journaled = false;  ///< the journal exists (staging or commit)
  UniqueFd journalFd;      ///< the journal as last written, open for the lines staging adds
  int journalErrno = 0;    ///< why the journal could last not be written
  const char* journalOp = "open";  ///< and at which step: open, write, sync or rename
};

/// The name of the journal that a run for the destination rest, below the directory that holds
/// the journal, keeps there: ".refitter-journal" for that directory itself (rest empty), else
/// ".refitter-journal-REST", REST with '%' and '/' written as %25 and %2f, and where that is too
/// long for a name, cut and ended by a hash of the whole.
std::string journalName(const std::string& rest);

/// A fresh temporary name for an entry the run stages.
std::string stageName(Stage& stage);

/// Sets index to that of the open destination directory dir (identity id) in stage.dirs, which
/// holds it from its first use on. False, with errno set, when it could not be held.
bool stageDir(Stage& stage, int dir, const Identity& id, const std::string& rel,
              const std::string& via, size_t& index);

/// Makes the journal durable as the first entry is staged (once it could be made, before anything
/// is written to it), so that a run cut off during staging leaves a record of its temporaries.
/// Failures read "open <top>/<journal>: reason".
[[nodiscard]] Error startStaging(Stage& stage);

/// Whether someone other than the run's user may rename entries in the directory of status dir: a
/// directory of another owner's, or one that others may write and that is not sticky.
bool othersMayRenameIn(const struct stat& dir);

/// Notes the directory made (its identity) under a temporary name in the open directory parent
/// in the journal, where others may rename in parent: the next run removes a directory of the
/// run's prefix there only if the journal lists it, never one renamed to such a name. Failures
/// read "write <top>/<journal>: reason".
[[nodiscard]] Error noteStagedDir(Stage& stage, int parent, const Identity& made);

/// Removes the journal that nothing was staged under yet and leaves the stage without a top, for
/// the journal to be made elsewhere.
void forgetJournal(Stage& stage);

/// Puts every staged change in place: the staged entries on disk (sync), the journal of the
/// renames durable, the renames, the modes, the filesystems synced (syncAfter), then the replaced
/// entries and the journal removed. A failure among the renames, or of the sync after them, puts
/// back those already done. Failures read "rename D/x: reason", "chmod D/x: reason" or as the
/// sync's; "remove D/.refitter-stage-...: reason" when the update is in place but what it replaced
/// could not all be removed (the journal stays, and the next run removes it).
template <class Sync>
[[nodiscard]] Error commitStage(Stage& stage, Sync sync);

/// Removes whatever the run staged, so that the application is left exactly as it was, and logs
/// that it did. For a failure before the commit, or after commitStage put back its renames.
void rollBack(Stage& stage, const std::string& dest);

/// Finishes the run that a cut left at the destination top (open): a journal of the run's own in
/// it (named journal) is read, the renames it lists that were not done are done and its temporaries
/// removed (a journal of a cut during staging: only its temporaries removed). Logs what it did. A
/// journal that is not the run's user's own, or not a plain file of one name that nobody else may
/// write, is left alone. Failures read "open D/.refitter-journal: reason" and the like.
[[nodiscard]] Error recoverInterrupted(int top, const std::string& dest, const std::string& journal,
                                       bool wholeTree);

// ---- implementation of the template -------------------------------------------------------

[[nodiscard]] Error applyChanges(Stage& stage);
void undoChanges(Stage& stage);
[[nodiscard]] Error writeJournal(Stage& stage, char state);
[[nodiscard]] Error finishCommit(Stage& stage);

template <class Sync>
Error commitStage(Stage& stage, Sync sync) {
  if (stage.changes.empty() && !stage.journaled) return {};
  // The staged entries on disk first: after a cut, the journal only ever points at whole ones.
  if (auto err = sync()) return err;
  // Renames need a journal to be finished after a cut; modes and rewrites in place do not, and a
  // directory that takes no new entries could not hold one.
  bool renames = false;
  for (const auto& change : stage.changes)
    renames |=
        change.listed && (change.kind == StagedChange::add || change.kind == StagedChange::replace);
  if (renames || stage.journaled) {
    if (auto err = writeJournal(stage, 'C')) return err;
  }
  if (auto err = applyChanges(stage)) return err;
  if (auto err = sync()) {
    // Not known to be on disk: the application goes back to what it was.
    undoChanges(stage);
    return err;
  }
  // The update is on disk; what it replaced, and the journal, go, and that is made durable too,
  // so that a cut from now on finds exactly the application the update made.
  if (auto err = finishCommit(stage)) return err;
  return sync();
}
