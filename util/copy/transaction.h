#pragma once
// One run's update of the application as a transaction: every entry that must change is first made
// under a temporary name beside its target; only when everything is staged and on disk, and the
// journal of the renames to come is too, do the renames put it in place.
//
// Its states, in order; each operation names the states it needs:
//
//   idle        nothing staged, no journal
//   staging     the journal exists (in the run's state directory) and lists every temporary name
//               before anything is made under it, and what was made under it after
//   committing  the journal's commit line is on disk: from now on a cut is finished forward by the
//               next run; the renames, modes and rewrites go in
//   committed   the update is in place and on disk; what it replaced is being removed
//   partly      a failure among the commit's steps could not all be undone: the journal stays, and
//               the next run finishes the update
//   undone      rolled back: the application is exactly as it was
//
// A staged entry is made in one sequence whatever its kind: its name in the journal (newTemp), the
// entry, then its identity (noteMade), then the change it makes (addChange).

#include <sys/stat.h>
#include <sys/types.h>
#include <string>
#include <vector>

#include "util/base/error.h"
#include "util/base/fd.h"
#include "util/copy/state_dir.h"
#include "util/fs/status.h"

/// One change to the application, staged and waiting for the commit.
struct StagedChange {
  /// remove: an entry the update takes away, moved aside under temp at the commit and removed
  /// with what replaces left; removeDir: a directory taken away once the update is on disk, where
  /// it is empty by then.
  enum Kind : char {
    add = 'A',
    replace = 'R',
    modeOnly = 'M',
    rewrite = 'W',
    remove = 'X',
    removeDir = 'E'
  };
  Kind kind;
  size_t dir = 0;  ///< the held directory it is in
  /// The staged entry's temporary name there, or the one a removal moves its entry aside to (none
  /// for a mode, a rewrite or a directory's removal).
  std::string temp;
  std::string name;     ///< its final name
  std::string shown;    ///< its final path, for messages
  Identity staged{};    ///< the staged entry (for a mode or rewrite: the file to change)
  Identity old{};       ///< for a replace: the entry replaced; for a removal: the one removed
  mode_t mode = 0;      ///< for a mode or rewrite: the mode to give
  mode_t oldMode = 0;   ///< for a mode given: the one it had
  uid_t sourceUid = 0;  ///< the source's owner, for the set-ID rule when a mode is given
  gid_t sourceGid = 0;
  off_t stagedSize = 0;       ///< for a mode: the file's length when it was seen
  long long stagedMtime = 0;  ///< and its modification time, in nanoseconds
  bool done = false;          ///< a mode given, or a rewrite begun (renames are looked at on disk)
  /// For a rewrite in place (a directory that takes no new entries): the source, open.
  UniqueFd source;
  struct stat sourceSt {};
  std::string sourceShown;
};

class Transaction {
 public:
  enum class State { idle, staging, committing, committed, partly, undone };

  State state() const { return state_; }
  /// The destination's resolved path that the journal is named by.
  const std::string& key() const { return key_; }

  /// Names the journal: the state directory dir (which the caller keeps open) and the resolved
  /// path key of the destination shown. idle.
  void bind(const StateDir& dir, std::string key, std::string shown);

  /// Holds the open directory fd (identity id) for changes staged in it, as index. Descriptors
  /// are held for a bounded number of directories; the rest are opened again by their resolved
  /// path when needed, and must still be the same directory. idle or staging. Failures read
  /// "open shown: reason".
  [[nodiscard]] Error holdDir(int fd, const Identity& id, const std::string& shown, size_t& index);

  /// A fresh temporary name in the held directory dir, in the journal before anything is made
  /// under it; the first makes the journal (staging). Failures read as the journal's.
  [[nodiscard]] Error newTemp(size_t dir, std::string& temp);

  /// Records what was made as temp in the held directory dir (status made): durable at once where
  /// others may rename in that directory (a directory renamed to such a name is never taken for
  /// the run's). staging.
  [[nodiscard]] Error noteMade(size_t dir, const std::string& temp, const struct stat& made);

  /// Adds a change to commit; a mode change (no temporary entry) makes the journal first.
  /// staging, or idle for a mode or rewrite.
  [[nodiscard]] Error addChange(StagedChange change);
  StagedChange& lastChange() { return changes_.back(); }

  /// Notes that the held directory dir was lent its owner's bits (mode lent, old before), so that
  /// a cut run's lent mode is given back by the next run.
  [[nodiscard]] Error noteLent(size_t dir, mode_t old, mode_t lent);

  /// Whether there is anything to commit or to undo.
  bool empty() const { return changes_.empty() && state_ == State::idle; }

  /// Puts every change in place: the staged entries on disk (sync), the journal's commit line
  /// durable, the renames, the modes, the rewrites, the filesystems synced, then the replaced
  /// entries removed. staging or idle; ends committed, or undone or partly after a failure (whose
  /// message it returns: "rename D/x: reason", "chmod D/x: reason", the sync's, the rewrite's).
  template <class Sync>
  [[nodiscard]] Error commit(Sync sync);

  /// Removes whatever was staged, after a failure before the commit or one the commit undid, and
  /// logs what became of the destination: "left as it was" or, where something could not be
  /// undone, "partly updated; the next run finishes it". Any state; ends undone or partly.
  void rollBack();

  /// Ends the transaction: the journal goes, unless something is left for the next run (an update
  /// only partly in place, leftovers) or what the run did since its last sync is not known to be
  /// on disk (synced false). Called once the lent modes are given back and the run's filesystems
  /// synced. A journal that can't be removed is logged, not failed: the next run that finds it
  /// finds nothing left to do.
  void closeJournal(bool synced);

  /// Whether the transaction has a journal that closeJournal would remove.
  bool journaled() const { return bool(journalFd_); }

 private:
  struct HeldDir {
    UniqueFd fd;  ///< empty past the budget: opened again by path
    Identity id;
    std::string path;  ///< resolved
    std::string shown;
  };
  struct Temp {
    size_t dir;
    std::string name;
    Identity made{};
    bool recorded = false;
  };

  [[nodiscard]] Error startJournal();
  [[nodiscard]] Error journalLines(const std::string& lines, bool durable);
  [[nodiscard]] Error journalFailure(const char* op, int err);
  [[nodiscard]] Error writeCommit();
  [[nodiscard]] Error applyAll();
  [[nodiscard]] Error markUndone();
  [[nodiscard]] Error finish();
  void noteLateSync(const std::string& failure);
  /// The held directory dir, open: -1 with errno set where it is no longer the one held.
  int dirFd(size_t dir);
  bool undoAll();

  State state_ = State::idle;
  const StateDir* stateDir_ = nullptr;
  std::string key_, shown_;
  std::string journal_;  ///< its name in the state directory
  UniqueFd journalFd_;
  std::string pendingMade_;  ///< records of what was made, written with the next line
  std::string prefix_;
  unsigned next_ = 0;
  std::vector<HeldDir> dirs_;
  size_t heldFds_ = 0;
  UniqueFd reopened_;  ///< the last directory past the budget opened again
  size_t reopenedDir_ = 0;
  std::vector<Temp> temps_;
  std::vector<StagedChange> changes_;
  bool rewriteBegun_ = false;
  bool keepJournal_ = false;  ///< something is left for the next run to finish or remove
};

template <class Sync>
Error Transaction::commit(Sync sync) {
  if (state_ != State::idle && state_ != State::staging) return {};
  if (changes_.empty() && state_ == State::idle) return {};
  // The staged entries on disk first: after a cut, the journal only ever points at whole ones.
  if (auto err = sync()) return err;
  if (auto err = writeCommit()) return err;
  state_ = State::committing;
  Error err = applyAll();
  if (!err) {
    err = sync();
    if (err) state_ = undoAll() ? State::undone : State::partly;
  }
  if (err) {
    // Undone: the journal says so once the undo is on disk, so that a cut from now on (while the
    // rollback removes what was staged) is not finished forward from what is left. Not on disk:
    // the journal still finishes the update forward.
    if (state_ == State::undone && (sync() || markUndone())) state_ = State::partly;
    return err;
  }
  state_ = State::committed;
  // The update is on disk; what it replaced goes, and that is made durable too.
  if (auto err = finish()) return err;
  // The update itself is on disk by now: a failure here only leaves what it replaced, and the
  // journal, liable to come back after a power cut, for the next run to remove.
  if (auto err = sync()) keepJournal_ = true, noteLateSync(*err);
  return {};
}
