#include "util/copy.h"

#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <optional>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "util/beneath.h"
#include "util/copy_run.h"
#include "util/listing.h"
#include "util/logged.h"
#include "util/path.h"
#include "util/place.h"
#include "util/stop.h"
#include "util/top.h"

namespace {

constexpr mode_t kModeBits = 07777;
constexpr mode_t kOwnerFill = S_IRWXU;

// The mode a new directory ends with, and the one it has while it is filled: its owner may
// read, write and search it, so that a read-only source directory can be copied by its owner.
mode_t finalDirMode(mode_t mode, mode_t mask) { return mode & (S_ISVTX | 0777) & ~mask; }
mode_t fillDirMode(mode_t mode, mode_t mask) { return finalDirMode(mode, mask) | kOwnerFill; }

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
  mode_t mode = 0;     // the source directory's mode
};

// Takes the status st of in, just opened as shown, which must still be the entry seen when it
// was looked at (by the listing, or by the run's first look at the top): another entry under the
// same name since then fails. A swap for a link has failed on the open already.
Error checkOpened(const UniqueFd& in, const std::string& shown, const struct stat& seen, struct stat& st) {
  if (!in || ::fstat(in.get(), &st) != 0) return sysError("open", shown, errno);
  if (identityOf(st) != identityOf(seen)) return pathError("open", shown, "changed during the copy");
  return {};
}

// The entry of the source directory dir, opened for reading.
Error openSourceFile(int dir, const std::string& shown, const FileStatus& entry, UniqueFd& in, struct stat& st) {
  // Non-blocking, so that an entry swapped for a named pipe can't hang the run.
  in = openBeneath(dir, entry.name.c_str(), O_RDONLY | O_NONBLOCK | noAtimeFor(entry.sys));
  return checkOpened(in, shown, entry.sys, st);
}

// ---- one entry ----------------------------------------------------------------------------

Error copyFileEntry(CopyRun& run, Level& level, const FileStatus& entry, const Place& to, const std::string& cs) {
  if (!S_ISREG(entry.mode)) return placeNode(to, entry);
  UniqueFd in;
  struct stat inSt;
  if (auto err = openSourceFile(level.src.get(), cs, entry, in, inSt)) return logged(err);
  return placeFile(run, to, in.get(), cs, inSt, entry.mode & kModeBits);
}

Error copyLinkEntry(int srcDir, const FileStatus& entry, const Place& to, const std::string& cs) {
  std::string target;
  if (!readLinkAt(srcDir, entry.name.c_str(), target)) return logged(sysError("readlink", cs, errno));
  return placeLink(to, target);
}

// Enters the directory entry of level on both sides: the destination made or opened, then the
// source opened and listed. The new level is pushed even when the listing fails, so that a
// directory made here still gets its mode.
Error enterLevel(CopyRun& run, std::vector<Level>& levels, const FileStatus& entry, const std::string& cs,
                 const std::string& cd) {
  Level& parent = levels.back();
  Level child;
  child.srcShown = cs;
  child.destShown = cd;
  child.mode = entry.mode & kModeBits;
  const Place to{parent.dest.get(), entry.name.c_str(), cd, parent.fresh};
  if (auto err = enterDir(run, to, fillDirMode(child.mode, run.mask), child.dest, child.made)) return err;
  child.fresh = child.made;
  const int srcDir = parent.src.get();
  levels.push_back(std::move(child));
  Level& level = levels.back();

  level.src = openBeneath(srcDir, entry.name.c_str(), O_RDONLY | O_DIRECTORY);
  struct stat st;
  if (auto err = checkOpened(level.src, cs, entry.sys, st)) return logged(err);
  // A directory of the tree seen a second time is a mount of it inside itself: entering it again
  // would never end.
  if (!run.entered.insert(identityOf(st)).second)
    return logged(pathError("open", cs, "directory already copied in this run"));
  run.sourceDirs.insert(identityOf(st));
  return logged(listDir(level.src.get(), cs, level.entries, level.order));
}

// Leaves the deepest level: a directory this run made gets its final mode now that its contents
// are in, also after a failure inside it.
Error leaveLevel(const CopyRun& run, std::vector<Level>& levels) {
  Level& level = levels.back();
  Error err;
  if (level.made && levels.size() > 1) {
    err = settleDir(level.dest.get(), level.destShown, fillDirMode(level.mode, run.mask),
                    finalDirMode(level.mode, run.mask));
  }
  levels.pop_back();
  return err;
}

// Copies the tree below the top level, depth first in byte order of the names, with a level per
// directory on the current path and memory, not the machine stack, as the limit of depth.
Error walk(CopyRun& run, std::vector<Level>& levels) {
  while (!levels.empty()) {
    Level& level = levels.back();
    if (level.next == level.order.size()) {
      if (auto err = leaveLevel(run, levels)) {
        logged(err);
        // The failure passes every level above on its way up, as any other.
        for (; !levels.empty(); (void)leaveLevel(run, levels)) logged(err);
        return err;
      }
      continue;
    }
    const FileStatus& entry = level.entries[level.order[level.next++]];
    Error err = stopRequested();
    if (!err) {
      // The Copy line and the copyType line that follows it go out in one write per sink.
      logHandle.holdNext();
      logHandle.line("Copy ", level.srcShown + "/" + entry.name, " -> " + level.destShown + "/" + entry.name);
      const std::string cs = joinPath(level.srcShown, entry.name);
      const std::string cd = joinPath(level.destShown, entry.name);
      const Place to{level.dest.get(), entry.name.c_str(), cd, level.fresh};
      if (S_ISLNK(entry.mode)) {
        logHandle.line("copyType:lcopy");
        err = copyLinkEntry(level.src.get(), entry, to, cs);
      } else if (S_ISDIR(entry.mode)) {
        logHandle.line("copyType:dcopy");
        const size_t depth = levels.size();
        err = enterLevel(run, levels, entry, cs, cd);
        // A failure inside the new level itself is its own: it passes the levels above only.
        if (err && levels.size() > depth) (void)leaveLevel(run, levels);
      } else {
        logHandle.line("copyType:fcopy");
        err = copyFileEntry(run, level, entry, to, cs);
      }
    }
    if (err) {
      for (; !levels.empty(); (void)leaveLevel(run, levels)) logged(err);
      return err;
    }
  }
  return {};
}

// ---- the top ------------------------------------------------------------------------------

// A directory source: the source's directories are known before anything is written, so that
// no destination inside the source, by whatever name or mount, is ever written to.
Error copyTree(CopyRun& run, const std::string& src, const std::string& dest, const FileStatus& info) {
  UniqueFd top = openFd(src.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  struct stat st;
  if (auto err = checkOpened(top, src, info.sys, st)) return logged(err);
  const Identity sourceTop = identityOf(st);
  collectDirs(top.get(), run.sourceDirs);

  const mode_t mode = info.mode & kModeBits;
  std::vector<MadeDir> made;
  Level level;
  if (auto err = openTopDir(run, dest, fillDirMode(mode, run.mask), level.dest, made, level.fresh)) {
    (void)settleMade(made, fillDirMode(mode, run.mask), finalDirMode(mode, run.mask));
    return err;
  }
  Error err;
  if (::fstat(level.dest.get(), &st) != 0) {
    err = logged(sysError("open", dest, errno));
  } else if (identityOf(st) == sourceTop) {
    err = logged(pathError("copy", dest, "destination is the source directory"));
  } else {
    err = logged(refuseSourceDir(run, level.dest.get(), dest));
  }
  if (!err) {
    noteWritten(run, level.dest.get(), st.st_dev);
    run.entered.insert(sourceTop);
    level.src = std::move(top);
    level.srcShown = src;
    level.destShown = dest;
    level.mode = mode;
    err = logged(listDir(level.src.get(), src, level.entries, level.order));
    if (!err) {
      std::vector<Level> levels;
      levels.push_back(std::move(level));
      err = walk(run, levels);
    }
  }
  // The directories made for the top get their mode last, deepest first.
  Error settled = settleMade(made, fillDirMode(mode, run.mask), finalDirMode(mode, run.mask));
  return err ? err : logged(settled);
}

// A file, node or link source: written to the destination path itself.
Error copyOne(CopyRun& run, const std::string& src, const std::string& dest, const FileStatus& info) {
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
  const mode_t fill = fillDirMode(0777, run.mask);
  std::vector<MadeDir> made;
  UniqueFd parent;
  bool fresh = false;
  Error err = openTopDir(run, parentPath, fill, parent, made, fresh);
  if (!err) {
    struct stat st;
    if (::fstat(parent.get(), &st) == 0) noteWritten(run, parent.get(), st.st_dev);
    const Place to{parent.get(), name.c_str(), dest, fresh};
    if (S_ISLNK(info.mode))
      err = placeLink(to, target);
    else if (S_ISREG(info.mode))
      err = placeFile(run, to, in.get(), src, inSt, info.mode & kModeBits);
    else
      err = placeNode(to, info);
  }
  Error settled = settleMade(made, fill, finalDirMode(0777, run.mask));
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
