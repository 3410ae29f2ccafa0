#include "util/copy/entry_states.h"

#include <fcntl.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>

#include "util/base/fd.h"
#include "util/copy/set_id.h"
#include "util/fs/beneath.h"
#include "util/fs/rename.h"

namespace {

// The identity of what is at name in dir, where the device is that of dir's filesystem: a device
// number may change from one boot, or mount, to the next, and a rename never leaves it.
bool at(int dir, const std::string& name, ino_t& ino, mode_t& mode) {
  struct stat st;
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  ino = st.st_ino;
  mode = st.st_mode;
  return true;
}

bool absentAt(int dir, const std::string& name) {
  struct stat st;
  return ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT;
}

}  // namespace

EntrySituation lookAt(int dir, const StagedChange& change) {
  EntrySituation seen;
  ino_t temp = 0, name = 0, kept = 0;
  mode_t tempMode = 0, nameMode = 0, keptMode = 0;
  const bool atTemp = at(dir, change.temp, temp, tempMode);
  const bool atName = at(dir, change.name, name, nameMode);
  const ino_t staged = change.staged.ino, old = change.old.ino;
  if (change.kind == StagedChange::remove) {
    const bool oldAtName = atName && name == old && !S_ISDIR(nameMode);
    if (oldAtName && !atTemp)
      seen.where = EntrySituation::pending;
    else if (atTemp && temp == old && !S_ISDIR(tempMode) && !oldAtName)
      seen.where = EntrySituation::inPlace;
    return seen;
  }
  if (change.kind == StagedChange::add) {
    if (atName && name == staged)
      seen.where = EntrySituation::inPlace;
    else if (atTemp && temp == staged)
      seen.where = EntrySituation::pending;  // the rename that never replaces tells of a name taken
    return seen;
  }
  // The kept name is looked at only where the two others leave it open: the exchange's fallback
  // was cut, or is being undone.
  const bool plain =
      atTemp && atName && ((temp == staged && name == old) || (name == staged && temp == old));
  bool atKept = false;
  if (!plain) {
    atKept = at(dir, keptName(change.temp), kept, keptMode);
    seen.keptLink = atKept && kept == old && !S_ISDIR(keptMode);
  }
  if (atName && name == staged && (!atTemp || temp == old || seen.keptLink))
    seen.where = EntrySituation::inPlace;
  else if (atTemp && temp == staged && atName && name == old && !S_ISDIR(nameMode))
    seen.where = EntrySituation::pending;
  else if (!atTemp && atKept && kept == staged && atName && name == old && !S_ISDIR(nameMode))
    seen.where = EntrySituation::pending, seen.stagedKept = true;
  return seen;
}

int putInPlace(int dir, const StagedChange& change, const EntrySituation& seen) {
  if (seen.where == EntrySituation::inPlace) return 0;
  if (seen.where != EntrySituation::pending) return ESTALE;
  if (seen.stagedKept &&
      ::renameat(dir, keptName(change.temp).c_str(), dir, change.temp.c_str()) != 0)
    return errno;
  if (change.kind == StagedChange::add)
    return renameNew(dir, change.temp.c_str(), change.name.c_str());
  struct stat holder;
  if (::fstat(dir, &holder) != 0) return errno;
  if (renamesRefusedIn(holder)) return EPERM;
  if (change.kind == StagedChange::remove)
    return renameNew(dir, change.name.c_str(), change.temp.c_str());
  // A kept link that a cut left: the exchange makes it anew.
  if (seen.keptLink && ::unlinkat(dir, keptName(change.temp).c_str(), 0) != 0) return errno;
  return exchangeEntries(dir, change.temp.c_str(), change.name.c_str());
}

bool madeAtName(int dir, const StagedChange& change) {
  ino_t ino = 0;
  mode_t mode = 0;
  const bool atName = at(dir, change.name, ino, mode);
  if (change.kind == StagedChange::remove) return !atName || ino != change.old.ino;
  return atName && ino == change.staged.ino;
}

bool neverMade(int dir, const StagedChange& change) {
  if (madeAtName(dir, change)) return false;
  if (change.kind == StagedChange::add) return true;
  // A replace or a removal moved the entry it took away under its temporary name (or, for the
  // exchange's fallback, the kept name): not there either, it was never taken away.
  ino_t ino = 0;
  mode_t mode = 0;
  for (const std::string& name : {change.temp, keptName(change.temp)})
    if (at(dir, name, ino, mode) && ino == change.old.ino && !S_ISDIR(mode)) return false;
  return true;
}

bool modeGiven(int dir, const StagedChange& change) {
  struct stat st;
  if (::fstatat(dir, change.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  return S_ISREG(st.st_mode) && st.st_ino == change.staged.ino && st.st_nlink == 1 &&
         st.st_size == change.stagedSize && mtimeOf(st) == change.stagedMtime &&
         (st.st_mode & 07777) == (change.mode & 07777);
}

bool takeOutOfPlace(int dir, const StagedChange& change, const EntrySituation& seen) {
  if (seen.where == EntrySituation::pending)
    return !seen.stagedKept ||
           ::renameat(dir, keptName(change.temp).c_str(), dir, change.temp.c_str()) == 0;
  // Someone else's entry under a temporary name, or the staged one gone: nothing of theirs is
  // renamed, and the change is out of place where its final name holds nothing it put there. A
  // replaced entry still under its temporary name, its final name free, goes back there.
  if (seen.where == EntrySituation::foreign) {
    ino_t ino = 0;
    mode_t mode = 0;
    if (change.kind == StagedChange::replace && absentAt(dir, change.name) &&
        at(dir, change.temp, ino, mode) && ino == change.old.ino && !S_ISDIR(mode))
      return renameNew(dir, change.temp.c_str(), change.name.c_str()) == 0;
    return neverMade(dir, change);
  }
  if (change.kind == StagedChange::add)
    return renameNew(dir, change.name.c_str(), change.temp.c_str()) == 0;
  if (change.kind == StagedChange::remove)
    return renameNew(dir, change.temp.c_str(), change.name.c_str()) == 0;
  ino_t temp = 0;
  mode_t mode = 0;
  if (at(dir, change.temp, temp, mode) && temp == change.old.ino)
    return exchangeEntries(dir, change.temp.c_str(), change.name.c_str()) == 0;
  if (seen.keptLink)
    return ::renameat(dir, keptName(change.temp).c_str(), dir, change.name.c_str()) == 0;
  return false;
}

int removeReplaced(int dir, const StagedChange& change) {
  // Under the temporary name after an exchange; under the kept name too only where the fallback
  // was cut, which the temporary name then tells.
  for (const std::string& name : {change.temp, keptName(change.temp)}) {
    ino_t ino = 0;
    mode_t mode = 0;
    if (!at(dir, name, ino, mode)) {
      if (errno != ENOENT) return errno;  // not known to be gone
      continue;
    }
    if (ino != change.old.ino || S_ISDIR(mode)) continue;
    if (::unlinkat(dir, name.c_str(), 0) != 0 && errno != ENOENT) return errno;
    if (name == change.temp) break;
  }
  return 0;
}

int removeEmptyDir(int dir, const StagedChange& change) {
  ino_t ino = 0;
  mode_t mode = 0;
  if (!at(dir, change.name, ino, mode)) return errno;
  if (ino != change.old.ino || !S_ISDIR(mode)) return ESTALE;
  // Never with what is in it: whoever may write there could have moved in what the run must not
  // remove (a directory of root's that they could not empty themselves).
  if (::unlinkat(dir, change.name.c_str(), AT_REMOVEDIR) != 0)
    return errno == EEXIST ? ENOTEMPTY : errno;
  return 0;
}

long long mtimeOf(const struct stat& st) {
  return static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
}

int giveMode(int dir, const StagedChange& change, mode_t mode, bool grant, mode_t* oldMode) {
  UniqueFd file(::openat(dir, change.name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  struct stat st;
  if (!file || ::fstat(file.get(), &st) != 0) return errno;
  // An inode number alone is no file: one removed and made anew (a staged file of the run's own)
  // may take it. Nor may a mode reach a file through another name.
  if (!S_ISREG(st.st_mode) || st.st_ino != change.staged.ino || st.st_nlink != 1 ||
      st.st_size != change.stagedSize || mtimeOf(st) != change.stagedMtime)
    return ESTALE;
  if (grant) {
    struct stat source {};
    source.st_uid = change.sourceUid;
    source.st_gid = change.sourceGid;
    mode = grantableMode(mode, source, st);
  }
  if (oldMode) *oldMode = st.st_mode & 07777;
  return chmodHandle(file.get(), mode);
}

bool othersMayRenameIn(const struct stat& dir) {
  if (dir.st_uid != ::geteuid()) return true;
  return (dir.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (dir.st_mode & S_ISVTX) == 0;
}

bool renamesRefusedIn(const struct stat& dir) {
  return (dir.st_mode & S_ISVTX) != 0 && (dir.st_mode & (S_IWGRP | S_IWOTH)) != 0;
}
