#include "util/copy/recover.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "util/base/journal_format.h"
#include "util/base/log.h"
#include "util/copy/entry_states.h"
#include "util/fs/beneath.h"
#include "util/fs/bytes.h"
#include "util/fs/listing.h"
#include "util/fs/remove.h"
#include "util/fs/rename.h"

namespace {

// Moves a journal that is not to be read out of the way, so that the next run starts clean and
// the journal is still there to look at.
void setAside(const StateDir& dir, const std::string& name, const std::string& why) {
  const std::string aside = name + ".unread";
  logHandle.line("recovery:", dir.shown + "/" + name, why + ", set aside as", aside);
  (void)::renameat(dir.fd.get(), name.c_str(), dir.fd.get(), aside.c_str());
}

// The directories a journal names, each reached once, when first needed.
class Dirs {
 public:
  explicit Dirs(const JournalRecords& records)
      : records_(records),
        fds_(records.dirs.size()),
        tried_(records.dirs.size()),
        removed_(records.dirs.size()),
        gone_(records.dirs.size()) {
    // The directories a committed update takes away itself (by path and inode): gone, they are
    // done, not changed by someone else.
    if (!records.committed) return;
    std::unordered_map<std::string_view, size_t> byPath;
    for (size_t i = 0; i < records.dirs.size(); ++i) byPath.emplace(records.dirs[i].path, i);
    for (const auto& line : records.changes) {
      if (line.kind != 'E') continue;
      const auto it = byPath.find(records.dirs[line.dir].path + "/" + line.name);
      if (it != byPath.end() && records.dirs[it->second].ino == line.old)
        removed_[it->second] = true;
    }
  }

  int get(size_t index) {
    if (!tried_[index]) {
      tried_[index] = true;
      const JournalDir& dir = records_.dirs[index];
      fds_[index] = openResolvedDir(dir.path, dir.ino);
      if (!fds_[index]) {
        failed = errno;
        gone_[index] = removed_[index] && failed == ENOENT;
        if (!gone_[index])
          logHandle.line("recovery:", dir.path, "is no longer the directory staged in, left alone");
      }
    }
    if (!fds_[index]) errno = failed;
    return fds_[index] ? fds_[index].get() : -1;
  }

  /// Whether the directory index, once reached for, was one the update takes away, and gone: what
  /// was in it is done with.
  bool gone(size_t index) const { return gone_[index]; }

  int failed = 0;

  Error syncAll(const std::string& shown) {
    std::vector<dev_t> synced;
    for (const auto& fd : fds_) {
      struct stat st;
      if (!fd || ::fstat(fd.get(), &st) != 0) continue;
      if (std::find(synced.begin(), synced.end(), st.st_dev) != synced.end()) continue;
      synced.push_back(st.st_dev);
      // A search-only handle can't serve a sync: a directory below it is tried instead.
      UniqueFd readable(::openat(fd.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      if (readable && ::syncfs(readable.get()) != 0) return sysError("sync", shown, errno);
    }
    return {};
  }

 private:
  const JournalRecords& records_;
  std::vector<UniqueFd> fds_;
  std::vector<bool> tried_, removed_, gone_;
};

// The paths, one after another, for a message.
std::string joined(const std::vector<std::string>& paths) {
  std::string text;
  for (const auto& path : paths) text.append(text.empty() ? "" : ", ").append(path);
  return text;
}

StagedChange changeOf(const JournalChange& line) {
  StagedChange change{};
  change.kind = static_cast<StagedChange::Kind>(line.kind);
  change.temp = line.temp;
  change.name = line.name;
  change.staged = {0, static_cast<ino_t>(line.staged)};
  change.old = {0, static_cast<ino_t>(line.old)};
  change.mode = line.mode;
  change.sourceUid = line.uid;
  change.sourceGid = line.gid;
  change.stagedSize = static_cast<off_t>(line.size);
  change.stagedMtime = line.mtime;
  return change;
}

// Removes what the cut run made under a name it recorded: the entry it recorded there, or, where
// the cut came before its identity was, anything but a directory, and a directory only if empty
// and the run's user's.
bool removeTemp(int dir, const JournalTemp& temp, const std::vector<JournalChange>& changes) {
  struct stat st;
  if (::fstatat(dir, temp.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
  // Under a replace's temporary name after its rename: the replaced entry, a file, link or node.
  for (const auto& change : changes) {
    if ((change.kind == 'R' || change.kind == 'X') && change.dir == temp.dir &&
        change.temp == temp.name && st.st_ino == change.old && !S_ISDIR(st.st_mode))
      return ::unlinkat(dir, temp.name.c_str(), 0) == 0;
  }
  if (temp.ino) {
    if (st.st_ino != *temp.ino || S_ISDIR(st.st_mode) != temp.isDir) return true;  // not the run's
    const Identity expected = identityOf(st);
    return removeEntry(dir, temp.name.c_str(), &expected);
  }
  if (!S_ISDIR(st.st_mode)) return ::unlinkat(dir, temp.name.c_str(), 0) == 0;
  if (st.st_uid != ::geteuid()) return true;
  return ::unlinkat(dir, temp.name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOTEMPTY ||
         errno == EEXIST;
}

// Removes what a listing finds of the cut run's prefix in the open directory dir, and with deep in
// every directory below it (links not followed): what the journal could not name, where a power cut
// lost its last lines before the entries made after them. A file, link or node goes whoever owns
// it (whoever could have put it there could remove it too); a directory only where it is the run's
// user's, and whole only where nobody else may rename entries beside it, else only if empty.
void sweep(int dir, const std::string& prefix, bool deep) {
  std::vector<UniqueFd> todo;
  todo.push_back(dupFd(dir));
  const uid_t self = ::geteuid();
  while (!todo.empty()) {
    UniqueFd at = std::move(todo.back());
    todo.pop_back();
    struct stat atSt;
    if (!at || ::fstat(at.get(), &atSt) != 0) continue;
    std::vector<std::string> found, below;
    (void)readEntries(at.get(), {}, [&](const char* name, unsigned char type) -> Error {
      if (std::string_view(name).starts_with(prefix))
        found.emplace_back(name);
      else if (deep && (type == DT_DIR || type == DT_UNKNOWN))
        below.emplace_back(name);
      return {};
    });
    for (const auto& name : found) {
      struct stat st;
      if (::fstatat(at.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (!S_ISDIR(st.st_mode)) {
        ::unlinkat(at.get(), name.c_str(), 0);
      } else if (st.st_uid == self) {
        const Identity seen = identityOf(st);
        if (!othersMayRenameIn(atSt))
          (void)removeEntry(at.get(), name.c_str(), &seen);
        else
          ::unlinkat(at.get(), name.c_str(), AT_REMOVEDIR);
      }
    }
    // One level at a time, the rest of this one first: a wide tree holds few descriptors.
    for (const auto& name : below) {
      UniqueFd next = openBeneath(at.get(), name.c_str(), O_RDONLY | O_DIRECTORY);
      if (next) todo.push_back(std::move(next));
    }
  }
}

// Whether a step of recovery that failed with err can never succeed (what it acts on is gone, or
// is no longer what the journal names): then the journal has done all it can. Any other failure
// (an I/O error, no memory, no descriptors) may pass, and the journal stays for the next run.
bool forGood(int err) {
  return err == ENOENT || err == ENOTDIR || err == ESTALE || err == ELOOP || err == EEXIST ||
         err == EPERM || err == EACCES || err == EXDEV || err == ENOTEMPTY;
}

}  // namespace

Error recoverJournal(const StateDir& dir, const std::string& key, const std::string& shown,
                     Recovery& done) {
  const std::string name = stateName(key, ".journal");
  const std::string journalShown = dir.shown + "/" + name;
  UniqueFd in = openBeneath(dir.fd.get(), name.c_str(), O_RDONLY | O_NONBLOCK);
  if (!in) return errno == ENOENT ? Error{} : sysError("open", journalShown, errno);
  struct stat st;
  if (::fstat(in.get(), &st) != 0) return sysError("open", journalShown, errno);
  if (!S_ISREG(st.st_mode) || st.st_nlink != 1 || st.st_uid != ::geteuid() ||
      (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    setAside(dir, name, "not trusted");
    done.what = "set aside";
    return {};
  }
  std::string text, why;
  if (auto err = readWhole(in.get(), st, text, journalShown)) return err;
  const std::optional<JournalRecords> read = parseJournal(text, why);
  // A head that a cut kept from the disk (nothing but zeros, or less than its three lines): the
  // run made nothing before its head was on disk.
  if (!read && text.find_first_not_of('\0') == std::string::npos) {
    logHandle.line("recovery:", journalShown, "empty: a run cut as it began; removed");
    if (::unlinkat(dir.fd.get(), name.c_str(), 0) != 0)
      return sysError("remove", journalShown, errno);
    return {};
  }
  if (!read) {
    setAside(dir, name, "not a journal of this program (" + why + ")");
    done.what = "set aside";
    return {};
  }
  const JournalRecords& records = *read;
  if (records.key != key) {
    setAside(dir, name, "the journal of another destination");
    done.what = "set aside";
    return {};
  }
  // Until it is finished, what is left is what the cut left.
  done.what = "not finished";
  done.partlyUpdated = records.committed;
  Dirs dirs(records);
  size_t renames = 0, removals = 0, modes = 0;
  bool whole = true;
  int again = 0;  // the first failure that may pass
  auto failed = [&](int err) {
    whole = false;
    if (!again && !forGood(err)) again = err;
  };
  // A change of a committed journal that can't be finished (another's entry under one of its
  // names, its staged entry gone) would leave the application partly new: what the cut run put
  // in place goes back instead, so that it is wholly old. Where that fails too, the run says
  // what is mixed and the journal stays.
  std::vector<std::string> stuck, notBack;
  if (records.committed) {
    for (const auto& line : records.changes) {
      const int at = dirs.get(line.dir);
      const StagedChange change = changeOf(line);
      if (at < 0 || change.kind == StagedChange::modeOnly || change.kind == StagedChange::removeDir)
        continue;
      const EntrySituation seen = lookAt(at, change);
      // Its final name as the update leaves it (another's entry, if any, under a temporary name
      // stays another's): done.
      if (seen.where != EntrySituation::foreign || madeAtName(at, change)) continue;
      stuck.push_back(records.dirs[line.dir].path + "/" + line.name);
    }
  }
  const bool putBack = !stuck.empty();
  if (putBack) {
    for (auto it = records.changes.rbegin(); it != records.changes.rend(); ++it) {
      const int at = dirs.get(it->dir);
      const StagedChange change = changeOf(*it);
      const std::string named = records.dirs[it->dir].path + "/" + it->name;
      if (change.kind == StagedChange::removeDir) continue;
      // A directory moved away meanwhile: what is in it can't be put back from here.
      if (at < 0) {
        notBack.push_back(named);
        continue;
      }
      // The journal keeps no mode a file had: one given can't be taken back.
      if (change.kind == StagedChange::modeOnly) {
        if (modeGiven(at, change)) notBack.push_back(named + " (its mode)");
        continue;
      }
      if (!takeOutOfPlace(at, change, lookAt(at, change))) notBack.push_back(named);
    }
    // Mixed: nothing more is removed, so that what is left can still be put right by hand, and
    // the journal stays to tell the next run.
    if (!notBack.empty()) {
      if (auto err = dirs.syncAll(shown)) return err;
      return pathError("recover", shown,
                       "partly updated: " + joined(stuck) + " could not be finished, and " +
                           joined(notBack) + " not put back");
    }
  } else if (records.committed) {
    // The staged entries were on disk before the commit line was: finish what the cut ended.
    for (const auto& line : records.changes) {
      const int at = dirs.get(line.dir);
      if (at < 0) {
        if (!dirs.gone(line.dir)) failed(errno);
        continue;
      }
      const StagedChange change = changeOf(line);
      if (change.kind == StagedChange::removeDir) continue;  // below, once the rest is done
      if (change.kind == StagedChange::modeOnly) {
        // A mode of the journal given as the run would have: to the file it saw alone, set-ID
        // bits only as the source's owner could give them to the file's owner now.
        if (giveMode(at, change, change.mode, true, nullptr) == 0) ++modes;
        continue;
      }
      const EntrySituation seen = lookAt(at, change);
      if (seen.where == EntrySituation::inPlace) continue;
      // Its final name as the update leaves it: a removal that the cut run finished after the
      // sync, or a change in place whose temporary name another's entry took since.
      if (seen.where == EntrySituation::foreign && madeAtName(at, change)) continue;
      if (const int err = putInPlace(at, change, seen); err == 0)
        ++(change.kind == StagedChange::remove ? removals : renames);
      else
        failed(err);
    }
  }
  // What was staged and is not in place now: the temporaries of a cut during staging, the entries
  // that replaces took away.
  for (const auto& temp : records.temps) {
    const int at = dirs.get(temp.dir);
    if (at >= 0 && !removeTemp(at, temp, records.changes)) failed(errno);
  }
  for (const auto& line : records.changes) {
    const int at = line.kind == 'R' || line.kind == 'X' ? dirs.get(line.dir) : -1;
    if (const int err = at >= 0 ? removeReplaced(at, changeOf(line)) : 0) failed(err);
  }
  // The directories a committed update takes away, as the run would have: the deepest first,
  // each only while it is the one recorded and empty.
  for (const auto& line : records.changes) {
    if (line.kind != 'E' || !records.committed || putBack) continue;
    // As the run: one that can't go stays, and holds up nothing.
    const int at = dirs.get(line.dir);
    if (at >= 0) (void)removeEmptyDir(at, changeOf(line));
  }
  // What the journal lost to a power cut, found by listing: the directories it names, and below
  // the destination, if it is there.
  for (size_t i = 0; i < records.dirs.size(); ++i) {
    const int at = dirs.get(i);
    if (at >= 0) sweep(at, records.prefix, false);
  }
  // Reached without a link on the way, as the journal's own directories are, and only while it is
  // the directory the journal names for it, if it names one.
  if (UniqueFd top = openResolvedPath(key)) {
    struct stat topSt;
    bool same = ::fstat(top.get(), &topSt) == 0;
    for (const auto& dir : records.dirs)
      if (dir.path == key && dir.ino != topSt.st_ino) same = false;
    if (same) sweep(top.get(), records.prefix, true);
  }
  // Lent modes back, the last lent first, while the directory still has the mode lent.
  for (auto it = records.lent.rbegin(); it != records.lent.rend(); ++it) {
    const int at = dirs.get(it->dir);
    struct stat now;
    if (at >= 0 && ::fstat(at, &now) == 0 && (now.st_mode & 07777) == it->lent)
      (void)::fchmod(at, it->old);
  }
  // What recovery did on disk before its journal goes: on the filesystems of the directories it
  // acted in, which need not be the journal's.
  if (auto err = dirs.syncAll(shown)) return err;
  if (::syncfs(in.get()) != 0) return sysError("sync", shown, errno);
  // Kept for the next run, and this one goes no further: its own journal would take that name.
  if (again) return pathError("recover", shown, "not finished, for now: " + errnoText(again));
  if (!whole)
    logHandle.line("recovery:", shown, "not all of what a cut run left could be finished");
  if (::unlinkat(dir.fd.get(), name.c_str(), 0) != 0)
    return sysError("remove", journalShown, errno);
  if (::fsync(dir.fd.get()) != 0) return sysError("sync", journalShown, errno);
  done.partlyUpdated = false;
  done.what = records.committed && !putBack ? "finished" : "undone";
  if (putBack) {
    logHandle.line(
        "recovery:", shown, "left as it was: the update a cut run had staged can't be",
        "finished (" + joined(stuck) + " changed since); what it had put in place is back");
  } else if (records.committed) {
    // What was done, each by its name: a mode given is no rename.
    std::string counts = std::to_string(renames) + " renames done";
    if (modes) counts += ", " + std::to_string(modes) + " modes given";
    if (removals) counts += ", " + std::to_string(removals) + " removals done";
    logHandle.line("recovery:", shown, "finished the update a cut run had staged,", counts);
  } else {
    logHandle.line("recovery:", shown, "removed what a cut run had staged");
  }
  return {};
}

void finishOtherJournals(const StateDir& dir, const std::string& key) {
  std::vector<std::string> journals;
  (void)readEntries(dir.fd.get(), {}, [&](const char* name, unsigned char) -> Error {
    if (std::string_view(name).ends_with(".journal") && name != stateName(key, ".journal"))
      journals.emplace_back(name);
    return {};
  });
  for (const auto& name : journals) {
    // Its destination, as it says; each of the journal's rules holds again once it is locked.
    UniqueFd in = openBeneath(dir.fd.get(), name.c_str(), O_RDONLY | O_NONBLOCK);
    struct stat st;
    std::string text, why;
    if (!in || ::fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
        readWhole(in.get(), st, text, {}))
      continue;
    const std::optional<JournalRecords> read = parseJournal(text, why);
    // Only an update cut in its commit leaves an application partly new; a cut while staging
    // leaves it whole, and its own next run removes what was staged.
    if (!read || !read->committed || stateName(read->key, ".journal") != name) continue;
    UniqueFd lock;
    if (lockDestination(dir, read->key, read->key, lock, false) || !lock) continue;
    Recovery ignored;
    (void)logged(recoverJournal(dir, read->key, read->key, ignored));
  }
}

void noteOldJournal(int top, const std::string& shown) {
  struct stat st;
  if (::fstatat(top, ".refitter-journal", &st, AT_SYMLINK_NOFOLLOW) == 0)
    logHandle.line("recovery:", shown + "/.refitter-journal",
                   "written by an earlier version or by someone else, not read");
}
