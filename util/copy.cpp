#include "util/copy.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <vector>

#include "util/base/log.h"
#include "util/base/path.h"
#include "util/base/stop.h"
#include "util/copy/admit.h"
#include "util/copy/dir_modes.h"
#include "util/copy/place.h"
#include "util/copy/run_state.h"
#include "util/copy/top.h"
#include "util/fs/beneath.h"
#include "util/fs/listing.h"

namespace {

// One directory on the walk's current path: both sides open, the source's listing, and how far
// the walk has come through it.
struct Level {
  UniqueFd src, dest;
  std::string srcShown, destShown;
  std::vector<FileStatus> entries;
  std::vector<std::uint32_t> order;
  size_t next = 0;
  bool fresh = false;  // dest was made just now
  bool made = false;   // dest was made by this run and gets its final mode on leaving
  DirModes modes{};    // after the source directory's mode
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

// ---- one entry ----------------------------------------------------------------------------

Error copyFileEntry(CopyRun& run, const Level& level, const FileStatus& entry, const Place& to,
                    const std::string& srcShown) {
  if (!S_ISREG(entry.mode)) return placeNode(to, entry);
  // Non-blocking, so that an entry swapped for a named pipe can't hang the run.
  UniqueFd in = openBeneath(level.src.get(), entry.name.c_str(),
                            O_RDONLY | O_NONBLOCK | noAtimeFor(entry.sys));
  struct stat inSt;
  if (auto err = checkOpened(in, srcShown, entry.sys, inSt)) return logged(err);
  return placeFile(run, to, in.get(), srcShown, inSt, entry.mode & kModeBits);
}

Error copyLinkEntry(const Level& level, const FileStatus& entry, const Place& to,
                    const std::string& srcShown) {
  std::string target;
  if (!readLinkAt(level.src.get(), entry.name.c_str(), target))
    return logged(sysError("readlink", srcShown, errno));
  return placeLink(to, target);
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
  child.modes = dirModes(entry.mode & kModeBits, run.mask);
  const Place to{parent.dest.get(), entry.name.c_str(), destShown, parent.fresh};
  if (auto err = enterDir(run, to, child.modes.filling, child.dest, child.made)) return err;
  child.fresh = child.made;
  const int srcDir = parent.src.get();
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
  return logged(listDir(level.src.get(), srcShown, level.entries, level.order));
}

// Leaves the deepest level: a directory this run made gets its final mode now that its contents
// are in, also after a failure inside it. The top level's directories are settled by the top.
Error leaveLevel(std::vector<Level>& levels) {
  Level& level = levels.back();
  Error err;
  if (level.made && levels.size() > 1)
    err = settleDir(level.dest.get(), level.destShown, level.modes);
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
    // The Copy line and the copyType line that follows it go out in one write per sink.
    logHandle.holdNext();
    logHandle.line("Copy ", level.srcShown + "/" + entry.name,
                   " -> " + level.destShown + "/" + entry.name);
    const std::string srcShown = joinPath(level.srcShown, entry.name);
    const std::string destShown = joinPath(level.destShown, entry.name);
    const Place to{level.dest.get(), entry.name.c_str(), destShown, level.fresh};
    Error err;
    if (S_ISLNK(entry.mode)) {
      logHandle.line("copyType:lcopy");
      err = copyLinkEntry(level, entry, to, srcShown);
    } else if (S_ISDIR(entry.mode)) {
      logHandle.line("copyType:dcopy");
      const size_t depth = levels.size();
      err = enterLevel(run, levels, entry, srcShown, destShown);
      // A failure inside the new level itself is its own: it passes the levels above only.
      if (err && levels.size() > depth) (void)leaveLevel(levels);
    } else {
      logHandle.line("copyType:fcopy");
      err = copyFileEntry(run, level, entry, to, srcShown);
    }
    if (err) return unwind(levels, err);
  }
  return {};
}

// ---- the top ------------------------------------------------------------------------------

// The top level of a directory source: its destination admitted, its source listed.
Error openTopLevel(CopyRun& run, Level& level, const Identity& sourceTop) {
  struct stat st;
  if (::fstat(level.dest.get(), &st) != 0) return logged(sysError("open", level.destShown, errno));
  if (identityOf(st) == sourceTop)
    return logged(pathError("copy", level.destShown, "destination is the source directory"));
  if (auto err = admitDestDir(run, level.dest.get(), level.destShown)) return logged(err);
  run.entered.insert(sourceTop);
  return logged(listDir(level.src.get(), level.srcShown, level.entries, level.order));
}

// A directory source: the source's directories are known before anything is written, so that
// no destination inside the source, by whatever name or mount, is ever written to.
Error copyTree(CopyRun& run, const std::string& src, const std::string& dest,
               const FileStatus& info) {
  Level level;
  level.src = openFd(src.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  struct stat st;
  if (auto err = checkOpened(level.src, src, info.sys, st)) return logged(err);
  const Identity sourceTop = identityOf(st);
  collectDirs(level.src.get(), run.sourceDirs);

  level.srcShown = src;
  level.destShown = dest;
  level.modes = dirModes(info.mode & kModeBits, run.mask);
  TopDir top;
  Error err = openTopDir(run, dest, level.modes, top);
  if (!err) {
    level.dest = std::move(top.fd);
    level.fresh = top.fresh;
    err = openTopLevel(run, level, sourceTop);
    if (!err) {
      std::vector<Level> levels;
      levels.push_back(std::move(level));
      err = walk(run, levels);
    }
  }
  // The directories made for the top get their mode last, deepest first.
  Error settled = settleMade(top.made, level.modes);
  return err ? err : logged(settled);
}

// A file, node or link source: written to the destination path itself.
Error copyOne(CopyRun& run, const std::string& src, const std::string& dest,
              const FileStatus& info) {
  std::string target;
  UniqueFd in;
  struct stat inSt;
  if (S_ISLNK(info.mode)) {
    if (!readLinkAt(AT_FDCWD, src.c_str(), target)) return logged(sysError("readlink", src, errno));
  } else if (S_ISREG(info.mode)) {
    // Non-blocking, so that a source swapped for a named pipe can't hang the run.
    in = openFd(src.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
    if (auto err = checkOpened(in, src, info.sys, inSt)) return logged(err);
  }

  const auto [parentPath, name] = splitLast(dest);
  const DirModes modes = dirModes(0777, run.mask);
  TopDir parent;
  Error err = openTopDir(run, parentPath, modes, parent);
  if (!err) err = logged(admitDestDir(run, parent.fd.get(), parentPath));
  if (!err) {
    const Place to{parent.fd.get(), name.c_str(), dest, parent.fresh};
    if (S_ISLNK(info.mode))
      err = placeLink(to, target);
    else if (S_ISREG(info.mode))
      err = placeFile(run, to, in.get(), src, inSt, info.mode & kModeBits);
    else
      err = placeNode(to, info);
  }
  Error settled = settleMade(parent.made, modes);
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

}  // namespace

Error Copy(const std::string& src, const std::string& dest) {
  CopyRun run;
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
  if (!info) {
    err = logged(sysError("lstat", src, statErr));
  } else if (S_ISLNK(info->mode)) {
    logHandle.line("copyType:lcopy");
    err = copyOne(run, src, dest, *info);
  } else if (S_ISDIR(info->mode)) {
    logHandle.line("copyType:dcopy");
    err = copyTree(run, src, dest, *info);
  } else {
    logHandle.line("copyType:fcopy");
    err = copyOne(run, src, dest, *info);
  }
  // "Files copied." must mean that the update is on disk.
  if (!err) err = logged(syncWritten(run, dest));
  ::umask(run.mask);
  ::setrlimit(RLIMIT_NOFILE, &limit);
  return err;
}
