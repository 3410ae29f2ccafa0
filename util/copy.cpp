#include "util/copy.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <vector>

#include "util/base/journal_format.h"
#include "util/base/log.h"
#include "util/base/path.h"
#include "util/base/stop.h"
#include "util/copy/admit.h"
#include "util/copy/dir_modes.h"
#include "util/copy/place.h"
#include "util/copy/record.h"
#include "util/copy/recover.h"
#include "util/copy/release.h"
#include "util/copy/removals.h"
#include "util/copy/room.h"
#include "util/copy/run_state.h"
#include "util/copy/state_dir.h"
#include "util/copy/top.h"
#include "util/copy/transaction.h"
#include "util/fs/beneath.h"
#include "util/fs/listing.h"
#include "util/fs/remove.h"
#include "util/fs/rename.h"

namespace {

// How the source's filesystem was mounted, as far as the copy cares: a medium that honours no
// set-ID bits or no devices (a user's stick, a share) must not gain them by the copy.
struct SourceMount {
  dev_t dev = 0;
  bool nosuid = false;
  bool nodev = false;
};

SourceMount sourceMount(int dir, dev_t dev) {
  struct statvfs vfs;
  if (::fstatvfs(dir, &vfs) != 0) return {dev, true, true};  // not known: trust nothing
  return {dev, (vfs.f_flag & ST_NOSUID) != 0, (vfs.f_flag & ST_NODEV) != 0};
}

// The mode that a file of the source gets in the destination.
mode_t fileMode(const FileStatus& entry, const SourceMount& mount) {
  mode_t mode = entry.mode & kModeBits;
  if (mount.nosuid) mode &= ~(S_ISUID | S_ISGID);
  return mode;
}

// One directory on the walk's current path: both sides open, the source's listing, and how far
// the walk has come through it.
struct Level {
  UniqueFd src;
  DestDir dest;
  std::string srcShown, destShown;
  std::string rel;  // below the source's top, for the manifest ("" the top)
  std::vector<FileStatus> entries;
  std::vector<std::uint32_t> order;
  size_t next = 0;
  DirModes modes{};  // after the source directory's mode
  SourceMount mount;
  // Who could have staged this directory of the source, or made the way to its destination.
  StagedBy stagedBy;
  bool srcShared = false;  // its group or others may write the source directory

  Place to(const FileStatus& entry, const std::string& shown) const {
    return {dest.fd.get(), entry.name.c_str(), shown,
            dest.made,     dest.shared,        dest.modesMayDiffer,
            dest.id,       &stagedBy,          &entry.sys};
  }
};

// Takes the status st of in, just opened as shown, which must still be the entry seen when it
// was looked at (by the listing, or by the run's first look at the top): another entry under the
// same name since then fails. A swap for a link has failed on the open already.
Error checkOpened(const UniqueFd& in, const std::string& shown, const struct stat& seen,
                  struct stat& st) {
  if (!in || ::fstat(in.get(), &st) != 0) return sysError("open", shown, errno);
  if (identityOf(st) != identityOf(seen))
    return pathError("open", shown, "changed during the copy");
  return {};
}

// The destination's top (for a file, the directory that holds it), open as top of identity id:
// where a link leads out of it, a root run asks who may have made the link, among them the owners
// of the way to it (follow.h).
void judgeFromTop(CopyRun& run, int top, const Identity& id) {
  run.destTop = id;
  run.topStagedBy = run.sourceStagedBy;
  if (::geteuid() == 0) run.topStagedBy.add(stagedAbove(top, 0));
}

// Starts the judgement of who could have put what the run installs where it read it: the way to
// the source's top, then the top or the file itself, of status st. A filesystem mounted nosuid
// is anyone's word about who owns what on it (a user's disk image).
void judgeSource(CopyRun& run, const struct stat& st, const SourceMount& mount) {
  run.sourceFrom = run.sourceStagedBy;
  run.sourceFrom.add(st, 0);
  if (mount.nosuid) run.sourceFrom.anyone = true;
  run.sourceJudged = true;
}

// ---- one entry ----------------------------------------------------------------------------

// listed: the manifest's entry, for a release.
Error copyFileEntry(CopyRun& run, const Level& level, const FileStatus& entry, const Place& to,
                    const std::string& srcShown, const ManifestEntry* listed) {
  if (!S_ISREG(entry.mode)) return placeNode(run, to, entry, level.mount.nodev);
  // Non-blocking, so that an entry swapped for a named pipe can't hang the run.
  UniqueFd in = openBeneath(level.src.get(), entry.name.c_str(),
                            O_RDONLY | O_NONBLOCK | noAtimeFor(entry.sys));
  struct stat inSt;
  if (auto err = checkOpened(in, srcShown, entry.sys, inSt)) return logged(err);
  run.sourceFrom.add(inSt, 0);
  if (listed && inSt.st_size != listed->size)
    return logged(pathError("verify", srcShown, "size differs from the manifest"));
  run.expect = listed ? &listed->sha256 : nullptr;
  mode_t mode = fileMode(entry, level.mount);
  // A release's listed set-ID bits on a source mounted nosuid: the publisher's word where the
  // caller vouches for the key, and otherwise no release to install without them.
  if (listed && mode != listed->mode) {
    if (!run.setIdAsListed)
      return logged(pathError("verify", srcShown,
                              "set-ID bits are listed, but the tree lies on a filesystem mounted "
                              "nosuid and no policy vouches for the release's key"));
    mode = listed->mode;
  }
  Error err = placeFile(run, to, in.get(), srcShown, inSt, mode);
  run.expect = nullptr;
  return err;
}

Error copyLinkEntry(CopyRun& run, const Level& level, const FileStatus& entry, const Place& to,
                    const std::string& srcShown, const ManifestEntry* listed) {
  std::string target;
  if (!readLinkAt(level.src.get(), entry.name.c_str(), target))
    return logged(sysError("readlink", srcShown, errno));
  if (listed) {
    if (auto err = checkTarget(*listed, target, srcShown)) return err;
  }
  return placeLink(run, to, target);
}

// Lists the source directory of level, whose identity is id: as the room check saw it where it
// kept that listing, which spares every entry a second look.
Error listLevel(CopyRun& run, Level& level, const Identity& id) {
  Listing kept;
  if (!run.listings.take(id, kept))
    return listDir(level.src.get(), level.srcShown, level.entries, level.order);
  level.entries = std::move(kept.entries);
  level.order = std::move(kept.order);
  return {};
}

// Enters the directory entry of the deepest level on both sides: the destination made or opened,
// then the source opened and listed. The new level is pushed as soon as its destination is open,
// also when what follows fails, so that a directory made here still gets its mode.
Error enterLevel(CopyRun& run, std::vector<Level>& levels, const FileStatus& entry,
                 const std::string& srcShown, const std::string& destShown) {
  Level& parent = levels.back();
  Level child;
  child.srcShown = srcShown;
  child.destShown = destShown;
  child.rel = parent.rel.empty() ? entry.name : parent.rel + "/" + entry.name;
  child.modes = dirModes(entry.mode & kModeBits, run.mask);
  child.modes.force = parent.dest.modesMayDiffer;
  if (auto err = enterDir(run, parent.to(entry, destShown), child.modes.filling, child.dest)) {
    // A directory made here, then found not to be the one made, is left alone.
    return err;
  }
  const int srcDir = parent.src.get();
  const SourceMount parentMount = parent.mount;
  child.stagedBy = parent.stagedBy;
  const bool parentShared = parent.srcShared;
  struct stat destSt;
  if (::fstat(child.dest.fd.get(), &destSt) != 0) return logged(sysError("open", destShown, errno));
  child.stagedBy.add(destSt, ::geteuid());
  child.stagedBy.addMoved(child.dest.shared, parent.dest.shared);
  levels.push_back(std::move(child));
  Level& level = levels.back();

  level.src = openBeneath(srcDir, entry.name.c_str(), O_RDONLY | O_DIRECTORY);
  struct stat st;
  if (auto err = checkOpened(level.src, srcShown, entry.sys, st)) return logged(err);
  // A directory of the tree seen a second time is a mount of it inside itself: entering it again
  // would never end.
  if (!run.entered.insert(identityOf(st)).second)
    return logged(pathError("open", srcShown, "directory already copied in this run"));
  run.sourceDirs.insert(identityOf(st));
  level.stagedBy.add(st, ::geteuid());
  level.srcShared = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
  level.stagedBy.addMoved(level.srcShared, parentShared);
  run.sourceFrom.add(st, 0);
  run.sourceFrom.addMoved(level.srcShared, parentShared);
  level.mount =
      st.st_dev == parentMount.dev ? parentMount : sourceMount(level.src.get(), st.st_dev);
  if (level.mount.nosuid) run.sourceFrom.anyone = true;
  return logged(listLevel(run, level, identityOf(st)));
}

// Leaves the deepest level: a directory this run made gets its final mode now that its contents
// are in, also after a failure inside it (the top level's are settled by the top).
Error leaveLevel(std::vector<Level>& levels) {
  Level& level = levels.back();
  Error err;
  if (level.dest.made && levels.size() > 1)
    err = settleDir(level.dest.fd.get(), level.destShown, level.modes);
  levels.pop_back();
  return err;
}

// A failure goes up through every level that is still open: each logs it as it passes and is
// left, its directory settled.
Error unwind(std::vector<Level>& levels, Error err) {
  for (; !levels.empty(); (void)leaveLevel(levels)) logPassed(err);
  return err;
}

// Copies the tree below the top level, depth first in byte order of the names, with a level per
// directory on the current path and memory, not the machine stack, as the limit of depth.
Error walk(CopyRun& run, std::vector<Level>& levels) {
  while (!levels.empty()) {
    Level& level = levels.back();
    if (level.next == level.order.size()) {
      if (auto err = logged(leaveLevel(levels))) return unwind(levels, err);
      continue;
    }
    const FileStatus& entry = level.entries[level.order[level.next++]];
    if (auto err = stopRequested()) return unwind(levels, err);
    // A release's manifest and its signature are the run's to read, not the application's.
    if (run.release && levels.size() == 1 &&
        (entry.name == kManifestName || entry.name == kSignatureName))
      continue;
    std::string rel;
    if (run.release) rel = level.rel.empty() ? entry.name : level.rel + "/" + entry.name;
    // What the installed record vouches for is read on neither side, and its lines go out with
    // the next ones: nothing happens between them.
    if (run.release && !isReservedName(entry.name) &&
        vouchedFor(*run.release, rel, entry, level.dest.fd.get())) {
      logHandle.holdNext();
      logHandle.line("Copy ", level.srcShown + "/" + entry.name,
                     " -> " + level.destShown + "/" + entry.name);
      logHandle.batchNext();
      logHandle.line("copyType:fcopy");
      continue;
    }
    // The Copy line and the copyType line that follows it go out in one write per sink.
    logHandle.holdNext();
    logHandle.line("Copy ", level.srcShown + "/" + entry.name,
                   " -> " + level.destShown + "/" + entry.name);
    const std::string srcShown = joinPath(level.srcShown, entry.name);
    const std::string destShown = joinPath(level.destShown, entry.name);
    // The names of the program's own temporaries and journals: one installed could be taken for
    // what a run staged.
    if (isReservedName(entry.name))
      return unwind(levels,
                    logged(pathError("copy", srcShown, "a name refitter keeps for its own use")));
    const ManifestEntry* listed = nullptr;
    if (run.release) {
      if (auto err = checkListed(*run.release, rel, entry, srcShown, listed))
        return unwind(levels, err);
    }
    const Place to = level.to(entry, destShown);
    Error err;
    if (S_ISLNK(entry.mode)) {
      logHandle.line("copyType:lcopy");
      err = copyLinkEntry(run, level, entry, to, srcShown, listed);
    } else if (S_ISDIR(entry.mode)) {
      logHandle.line("copyType:dcopy");
      const size_t depth = levels.size();
      err = enterLevel(run, levels, entry, srcShown, destShown);
      // A failure inside the new level itself is its own: it passes the levels above only.
      if (err && levels.size() > depth) (void)leaveLevel(levels);
    } else {
      logHandle.line("copyType:fcopy");
      err = copyFileEntry(run, level, entry, to, srcShown, listed);
    }
    if (err) return unwind(levels, err);
  }
  return {};
}

// ---- the top ------------------------------------------------------------------------------

// The top level of a directory source: its destination admitted, its source listed.
Error openTopLevel(CopyRun& run, Level& level, const Identity& sourceTop, bool madeUnderAcl) {
  struct stat st;
  if (::fstat(level.dest.fd.get(), &st) != 0)
    return logged(sysError("open", level.destShown, errno));
  if (identityOf(st) == sourceTop)
    return logged(pathError("copy", level.destShown, "destination is the source directory"));
  if (auto err = refuseWithinSource(run, level.dest.fd.get(), level.destShown)) return logged(err);
  if (auto err = takeDestDir(run, level.destShown, madeUnderAcl, level.dest)) return logged(err);
  judgeFromTop(run, level.dest.fd.get(), level.dest.id);
  level.stagedBy = run.topStagedBy;
  // Before the first byte is staged, an update that can't fit fails, having written nothing: at
  // once into a top made now, where everything is written; else at the first change staged, so
  // that an update that changes nothing never looks.
  run.room.src = dupFd(level.src.get());
  run.room.dest = dupFd(level.dest.fd.get());
  run.room.shown = level.destShown;
  if (!run.room.src || !run.room.dest) return logged(sysError("open", level.destShown, errno));
  if (level.dest.made) {
    if (auto err = checkRoomFirst(run)) return err;
  }
  // Entered as it is listed, as every level is: the room check keeps the listings of the
  // directories not entered yet alone, the only ones the walk will ask for.
  run.entered.insert(sourceTop);
  return logged(listLevel(run, level, sourceTop));
}

// Takes the destination's top, found or made; each chain of directories made for it is staged as
// an entry of the directory it was made in, to be renamed into place by the commit.
// Removes the directories made for a top that failed before the stage took them.
void unmakeUntaken(TopDir& top) {
  for (auto& chain : top.staged)
    (void)removeEntry(chain.parent.get(), chain.temp.c_str(), &chain.made);
  top.staged.clear();
}

// Whether the top opened is the directory that the run's lock and journal are for (keyDir, the
// destination's resolved path, or its parent's for a single file): a link on the way that someone
// re-pointed since the key was taken would have the run write where another run may be writing.
bool isKeyed(const TopDir& top, const std::string& keyDir) {
  if (top.fresh && !top.staged.empty()) {
    const StagedChain& chain = top.staged.front();
    const std::string parent = pathOf(chain.parent.get());
    const std::string made = (parent == "/" ? parent : parent + "/") + chain.name;
    return keyDir == made || keyDir.starts_with(made + "/");
  }
  UniqueFd keyed = openResolvedPath(keyDir);
  struct stat a, b;
  return keyed && ::fstat(keyed.get(), &a) == 0 && ::fstat(top.fd.get(), &b) == 0 &&
         identityOf(a) == identityOf(b);
}

Error takeStagedTop(CopyRun& run, TopDir& top, const std::string& shown, DestDir& dest,
                    bool single) {
  std::string keyDir = run.stage.key();
  if (single) keyDir = keyDir.rfind('/') == 0 ? "/" : keyDir.substr(0, keyDir.rfind('/'));
  if (!isKeyed(top, keyDir)) {
    unmakeUntaken(top);
    return logged(pathError("open", shown, "changed during the copy"));
  }
  dest.fd = std::move(top.fd);
  dest.made = top.fresh;
  if (!top.fresh) noteOldJournal(dest.fd.get(), shown);
  for (auto& chain : top.staged) {
    StagedChange change{};
    change.kind = StagedChange::add;
    change.dir = chain.held;
    change.shown = shown;
    change.temp = chain.temp;
    change.name = chain.name;
    // The directory made, as it was checked when made: never what the name holds by now.
    change.staged = chain.made;
    if (auto err = logged(run.stage.addChange(std::move(change)))) return err;
  }
  // The stage has them now: removed by its rollback, if it comes to that.
  top.staged.clear();
  return {};
}

// Opens the given source path's last element, its parent reached as the destination's top is.
Error openSourceTop(const std::string& src, int flags, UniqueFd& parent, std::string& name,
                    UniqueFd& opened) {
  auto [parentPath, last] = splitLast(src);
  if (auto err = openSourceParent(parentPath, parent)) return err;
  name = std::move(last);
  if (flags >= 0) opened = UniqueFd(::openat(parent.get(), name.c_str(), flags | O_CLOEXEC));
  return {};
}

// A directory source: the source's directories are known before anything is written, so that
// no destination inside the source, by whatever name or mount, is ever written to.
// A release's own steps after its tree is staged: every entry listed was there, what the installed
// release had and this one has not goes, and the new record comes with the update.
Error finishRelease(CopyRun& run, Release& release, const Place& record) {
  if (auto err = logged(run.hashes.verdict())) return err;
  if (auto err = checkAllSeen(release)) return err;
  if (auto err = stageRemovals(run, release)) return err;
  release.recordOnly = run.stage.empty();
  // The same release again, all in place: the record it has stays, and only gets the identities
  // it lacks (a cut came before they were written).
  if (release.recordOnly && release.installed &&
      release.installed->manifestText == release.next.manifestText &&
      release.installed->number == release.next.number) {
    release.refreshOnly = release.notRead != release.files;
    return {};
  }
  return stageRecord(run, release, record);
}

Error copyTree(CopyRun& run, const std::string& src, const std::string& dest,
               const FileStatus& info, const std::string& keyFile) {
  Level level;
  UniqueFd srcParent;
  std::string srcName;
  if (auto err =
          openSourceTop(src, O_RDONLY | O_DIRECTORY | O_NOFOLLOW, srcParent, srcName, level.src))
    return err;
  struct stat st;
  if (auto err = checkOpened(level.src, src, info.sys, st)) return logged(err);
  const Identity sourceTop = identityOf(st);
  // A release is checked before anything is staged: its manifest read, its signature verified.
  if (auto err = loadRelease(level.src.get(), src, keyFile, run.release)) return err;
  collectDirs(level.src.get(), run.sourceDirs);
  level.mount = sourceMount(level.src.get(), st.st_dev);
  if (::geteuid() == 0) run.sourceStagedBy = stagedAbove(level.src.get(), 0);
  level.srcShared = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
  judgeSource(run, st, level.mount);

  level.srcShown = src;
  level.destShown = dest;
  level.modes = dirModes(info.mode & kModeBits, run.mask);
  TopDir top;
  Error err = openTopDir(run, dest, level.modes, top);
  level.modes.force = top.madeUnderAcl;
  if (!err) err = takeStagedTop(run, top, dest, level.dest, false);
  if (!err) {
    err = openTopLevel(run, level, sourceTop, top.madeUnderAcl);
    if (!err && run.release)
      err = loadInstalled(*run.release, level.dest.fd.get(), dest, *run.state, run.stage.key());
    if (!err) {
      // The top's place for the record, known before the walk takes the level.
      const std::string recordShown = joinPath(dest, kRecordName);
      const Place record{run.release ? run.release->top.get() : -1,
                         kRecordName,
                         recordShown,
                         level.dest.made,
                         level.dest.shared,
                         level.dest.modesMayDiffer,
                         level.dest.id};
      std::vector<Level> levels;
      levels.push_back(std::move(level));
      err = walk(run, levels);
      if (!err && run.release) err = finishRelease(run, *run.release, record);
    }
  }
  // The directories made for the top get their mode last, deepest first.
  Error settled = settleMade(top.made, level.modes);
  if (err) unmakeUntaken(top);
  return err ? err : logged(settled);
}

// A file, node or link source: written to the destination path itself.
Error copyOne(CopyRun& run, const std::string& src, const std::string& dest,
              const FileStatus& info) {
  std::string target;
  UniqueFd srcParent, in;
  std::string srcName;
  struct stat inSt;
  // Non-blocking, so that a source swapped for a named pipe can't hang the run.
  const int flags = S_ISREG(info.mode) ? O_RDONLY | O_NOFOLLOW | O_NONBLOCK : -1;
  if (auto err = openSourceTop(src, flags, srcParent, srcName, in)) return err;
  if (S_ISLNK(info.mode)) {
    if (!readLinkAt(srcParent.get(), srcName.c_str(), target))
      return logged(sysError("readlink", src, errno));
  } else if (S_ISREG(info.mode)) {
    if (auto err = checkOpened(in, src, info.sys, inSt)) return logged(err);
  }
  SourceMount mount = sourceMount(srcParent.get(), info.sys.st_dev);
  if (::geteuid() == 0) run.sourceStagedBy = stagedAbove(srcParent.get(), 0);
  judgeSource(run, S_ISREG(info.mode) ? inSt : info.sys, mount);

  const auto [parentPath, name] = splitLast(dest);
  DirModes modes = dirModes(0777, run.mask);
  TopDir top;
  Error err = openTopDir(run, parentPath, modes, top);
  modes.force = top.madeUnderAcl;
  DestDir parent;
  if (!err) err = takeStagedTop(run, top, parentPath, parent, true);
  if (!err) err = logged(takeDestDir(run, parentPath, top.madeUnderAcl, parent));
  if (!err) {
    judgeFromTop(run, parent.fd.get(), parent.id);
    const Place to{parent.fd.get(), name.c_str(),     dest,
                   parent.made,     parent.shared,    parent.modesMayDiffer,
                   parent.id,       &run.topStagedBy, &info.sys};
    if (S_ISLNK(info.mode)) {
      err = placeLink(run, to, target);
    } else if (S_ISREG(info.mode)) {
      err = logged(checkRoomForFile(to.dir, name, inSt, dest, {&run.topStagedBy, run.destTop}));
      if (!err) err = placeFile(run, to, in.get(), src, inSt, fileMode(info, mount));
    } else {
      err = placeNode(run, to, info, mount.nodev);
    }
  }
  Error settled = settleMade(top.made, modes);
  if (err) unmakeUntaken(top);
  return err ? err : logged(settled);
}

// Deep trees hold two descriptors per level: let the run use all that it may.
rlimit raiseDescriptorLimit() {
  rlimit old{};
  if (::getrlimit(RLIMIT_NOFILE, &old) == 0 && old.rlim_cur < old.rlim_max) {
    rlimit raised = old;
    raised.rlim_cur = old.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &raised);
  }
  return old;
}

// Takes the destination for the run: its lock, held to the end (a second run for it, or for one
// inside it, waits), and then what a cut run left for it finished. The journal of this run goes
// beside that one, in the run's state directory.
Error takeDestination(CopyRun& run, const std::string& dest, bool wholeTree, StateDir& state,
                      UniqueFd& lock, Recovery& recovered) {
  std::string key;
  if (wholeTree) {
    if (auto err = destinationKey(dest, {}, key)) return err;
  } else {
    const auto [parentPath, name] = splitLast(dest);
    if (auto err = destinationKey(parentPath, name, key)) return err;
  }
  if (auto err = logged(openStateDir(state))) return err;
  if (auto err = logged(lockDestination(state, key, dest, lock))) return err;
  if (auto err = logged(recoverJournal(state, key, dest, recovered))) return err;
  finishOtherJournals(state, key);
  run.stage.bind(state, key, dest);
  run.state = &state;
  return {};
}

}  // namespace

Error Copy(const std::string& src, const std::string& dest) {
  CopyReport ignored;
  return Copy(src, dest, {}, ignored);
}

Error Copy(const std::string& src, const std::string& dest, const CopyAsk& ask,
           CopyReport& report) {
  const std::string& keyFile = ask.keyFile;
  CopyRun run;
  run.setIdAsListed = ask.setIdAsListed && !keyFile.empty();
  // Modes are applied by hand, the caller's mask included, so that what is made has its bits from
  // the start and needs no chmod after.
  run.mask = ::umask(0);
  const rlimit limit = raiseDescriptorLimit();

  struct stat st;
  const bool found = ::lstat(src.c_str(), &st) == 0;
  const int statErr = errno;
  std::optional<FileStatus> info;
  if (found) info = fileStatus(std::string(baseName(src)), st);
  logHandle.line("srcInfo:", info ? statusDump(*info) : std::string("<nil>"));
  logHandle.line("src:", src);
  logHandle.line("app:", dest);
  Error err;
  StateDir state;
  UniqueFd lock;
  Recovery recovered;
  if (!info)
    err = logged(sysError("lstat", src, statErr));
  else
    err = takeDestination(run, dest, S_ISDIR(info->mode), state, lock, recovered);
  if (err) {
  } else if (!keyFile.empty() && !S_ISDIR(info->mode)) {
    err = logged(pathError("verify", src, "not a signed release: not a directory"));
  } else if (S_ISLNK(info->mode)) {
    logHandle.line("copyType:lcopy");
    err = copyOne(run, src, dest, *info);
  } else if (S_ISDIR(info->mode)) {
    logHandle.line("copyType:dcopy");
    err = copyTree(run, src, dest, *info, keyFile);
  } else {
    logHandle.line("copyType:fcopy");
    err = copyOne(run, src, dest, *info);
  }
  // "Files copied." must mean that the update is on disk: staged, synced, journaled, renamed
  // into place and synced again. Otherwise the application is left as it was, or, where that
  // could not be, the journal leads the next run to finish the update.
  if (!err) {
    if (run.stage.empty())
      err = logged(syncWritten(run, dest));
    else
      err = logged(run.stage.commit([&] { return syncWritten(run, dest); }));
  }
  // The record of a release in place now gets the identities the commit left its files with.
  if (!err && run.release &&
      (run.stage.state() == Transaction::State::committed || run.release->refreshOnly))
    refreshRecord(*run.release);
  if (!err && run.release) holdReleaseNumber(*run.release, state, run.stage.key());
  const bool rolledBack = bool(err);
  if (rolledBack) run.stage.rollBack();
  const bool lent = !run.lent.empty();
  Error given = logged(giveBackLent(run));
  if (!err) err = given;
  // What the rollback removed and the modes given back on disk before the journal goes (a commit
  // ends with everything else it did synced): a cut after must not find the journal gone and that
  // not done.
  bool synced = true;
  if (run.stage.journaled() && (rolledBack || lent)) {
    if (Error late = syncWritten(run, dest)) {
      synced = false;
      logHandle.line(rolledBack ? "rollback:" : "commit:", dest,
                     rolledBack ? "what the rollback removed is not on disk yet; the journal stays:"
                                : "in place and on disk; what it replaced not yet:",
                     *late);
    }
  }
  run.stage.closeJournal(synced);
  using State = Transaction::State;
  // A release's record alone is no change to the application.
  report.changed =
      run.stage.state() == State::committed && !(run.release && run.release->recordOnly);
  report.whole = !recovered.partlyUpdated && run.stage.state() != State::partly &&
                 run.stage.state() != State::committing;
  report.recovered = recovered.what;
  // Only a release checked whole: a failed check leaves nothing of it to vouch for.
  report.verified = run.release && !keyFile.empty() && !err;
  if (run.sourceJudged && ::geteuid() == 0) {
    report.sourceRootsAlone = run.sourceFrom.nobody();
    report.stagedBy = run.sourceFrom.anyone ? std::string("any user")
                      : run.sourceFrom.owners.empty()
                          ? std::string()
                          : "uid " + std::to_string(run.sourceFrom.owners.front());
  }
  ::umask(run.mask);
  ::setrlimit(RLIMIT_NOFILE, &limit);
  return err;
}
