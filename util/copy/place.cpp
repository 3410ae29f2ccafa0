#include "util/copy/place.h"

#include <fcntl.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>

#include "util/base/log.h"
#include "util/copy/admit.h"
#include "util/copy/dir_modes.h"
#include "util/copy/follow.h"
#include "util/fs/acl.h"
#include "util/fs/beneath.h"
#include "util/fs/bytes.h"

mode_t grantableMode(mode_t mode, const struct stat& source, const struct stat& copy) {
  if (source.st_uid == 0) return mode;
  if (source.st_uid != copy.st_uid) mode &= ~S_ISUID;
  if (source.st_gid != copy.st_gid) mode &= ~S_ISGID;
  return mode;
}

namespace {

// A name for a temporary entry beside the one it is to replace: a rename within one directory
// replaces in one step.
std::string tempName(unsigned attempt) {
  char name[64];
  std::snprintf(name, sizeof name, ".refitter-%ld-%u", static_cast<long>(::getpid()), attempt);
  return name;
}

// What a new file's mode is not known to be: a default ACL may have changed the one asked for.
constexpr mode_t kModeUnknown = static_cast<mode_t>(-1);

// Gives out the mode, unless current shows it has it, and writes the bytes of in into it.
Error writeContent(int in, const std::string& src, const struct stat& inSt, int out,
                   const std::string& dest, mode_t mode, mode_t current) {
  if ((mode & (S_ISUID | S_ISGID)) != 0) {
    struct stat outSt;
    if (::fstat(out, &outSt) != 0) return logged(sysError("chmod", dest, errno));
    mode = grantableMode(mode, inSt, outSt);
  }
  if (current != mode && ::fchmod(out, mode) != 0) return logged(sysError("chmod", dest, errno));
  if (auto err = copyBytes(in, src, inSt, out, dest)) return logged(err);
  // Writing drops set-user-ID and set-group-ID for an unprivileged writer: apply them once more.
  if ((mode & (S_ISUID | S_ISGID)) != 0 && ::fchmod(out, mode) != 0)
    return logged(sysError("chmod", dest, errno));
  return {};
}

// The close of a written file is the last place a filesystem can report that the write failed.
Error closeWritten(UniqueFd& out, const std::string& dest) {
  if (int err = out.close()) return logged(sysError("write", dest, err));
  return {};
}

// In a sticky directory that others may write, a name may hold another user's entry by the time
// of a rename, which only the run could replace: nothing is renamed there.
bool renamesRefused(int dir, int& err) {
  struct stat holder;
  if (::fstat(dir, &holder) != 0) {
    err = errno;
    return true;
  }
  err = 0;
  return (holder.st_mode & S_ISVTX) != 0 && (holder.st_mode & (S_IWGRP | S_IWOTH)) != 0;
}

constexpr const char* kStickyRefusal =
    "not replaced: its directory is sticky and others may write it";

// Writes the file anew under a temporary name in dir and renames it over name, so that what is
// there (a running program, a node, a link) is replaced in one step and never opened. A file it
// replaces (replaced) passes on its owner and group where the run may set them (as root).
Error replaceBeside(int dir, const char* name, const std::string& shown, int in,
                    const std::string& src, const struct stat& inSt, mode_t mode,
                    const struct stat* replaced = nullptr) {
  int holderErr;
  if (renamesRefused(dir, holderErr)) {
    if (holderErr != 0) return logged(sysError("open", shown, holderErr));
    return logged(pathError("open", shown, kStickyRefusal));
  }
  std::string temp;
  UniqueFd out;
  for (unsigned attempt = 0; attempt < 100 && !out; ++attempt) {
    temp = tempName(attempt);
    out = openBeneath(dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (!out && errno != EEXIST) break;
  }
  if (!out) return logged(sysError("open", shown, errno));
  // Before the mode: a change of owner clears set-user-ID and set-group-ID, which then end on the
  // same owner as when the file is rewritten in place. Refused to an ordinary user: then the new
  // file is the user's own, as any file it makes.
  if (replaced && (replaced->st_uid != ::geteuid() || replaced->st_gid != ::getegid()))
    (void)::fchown(out.get(), replaced->st_uid, replaced->st_gid);
  Error err = writeContent(in, src, inSt, out.get(), shown, mode, kModeUnknown);
  // On disk before it takes the old one's place: after a crash the name holds the old file or
  // the whole new one, never an empty one.
  if (!err && ::fsync(out.get()) != 0) err = logged(sysError("sync", shown, errno));
  if (!err) err = closeWritten(out, shown);
  if (!err && ::renameat(dir, temp.c_str(), dir, name) != 0)
    err = logged(sysError("rename", shown, errno));
  if (err) ::unlinkat(dir, temp.c_str(), 0);
  return err;
}

// Rewrites the regular file at name in dir, which was seen with status seen.
Error overwrite(int dir, const char* name, const std::string& shown, const struct stat& seen,
                int in, const std::string& src, const struct stat& inSt, mode_t mode) {
  UniqueFd out = openBeneath(dir, name, O_RDWR);
  // A file of the user's own that an earlier run installed read-only: its owner may give itself
  // the write bit, and the old mode comes back if the rewrite fails.
  bool lent = false;
  if (!out && errno == EACCES && seen.st_uid == ::geteuid() && (seen.st_mode & S_IWUSR) == 0) {
    if (::fchmodat(dir, name, (seen.st_mode & kModeBits) | S_IWUSR, AT_SYMLINK_NOFOLLOW) == 0) {
      lent = true;
      out = openBeneath(dir, name, O_RDWR);  // a running program now says ETXTBSY
    } else {
      errno = EACCES;
    }
  }
  auto giveBack = [&](Error err) {
    if (err && lent) {
      if (out)
        (void)::fchmod(out.get(), seen.st_mode & kModeBits);
      else
        (void)::fchmodat(dir, name, seen.st_mode & kModeBits, AT_SYMLINK_NOFOLLOW);
    }
    return err;
  };
  if (!out) {
    if (errno == ETXTBSY)
      return giveBack(replaceBeside(dir, name, shown, in, src, inSt, mode, &seen));
    return giveBack(logged(sysError("open", shown, errno)));
  }
  struct stat outSt;
  if (::fstat(out.get(), &outSt) != 0) return giveBack(logged(sysError("open", shown, errno)));
  // Swapped since it was looked at: what is open now may be a node, which must take no bytes.
  // (No mode is given back here: the name now holds something else, and a chmod by name would
  // reach that.)
  if (!S_ISREG(outSt.st_mode) || identityOf(outSt) != identityOf(seen))
    return logged(pathError("open", shown, "changed during the copy"));
  // An empty file is left alone: on ext4, truncating a file to nothing makes its close flush it.
  if (outSt.st_size != 0 && ::ftruncate(out.get(), 0) != 0)
    return giveBack(logged(sysError("open", shown, errno)));
  if (auto err = writeContent(in, src, inSt, out.get(), shown, mode, outSt.st_mode & kModeBits))
    return giveBack(err);
  return closeWritten(out, shown);
}

// Brings the regular file at name in dir, seen with status seen, to the bytes and mode of in.
// A file that holds them already is not written: only its mode is set when it differs.
Error update(int dir, const char* name, const std::string& shown, const struct stat& seen, int in,
             const std::string& src, const struct stat& inSt, mode_t mode, bool shared) {
  // The source file itself, as with a staged tree that hard-links its unchanged files to the
  // installed ones: up to date.
  if (identityOf(seen) == identityOf(inSt)) return {};
  if (seen.st_size == inSt.st_size) {
    if (UniqueFd old = openBeneath(dir, name, O_RDONLY | O_NONBLOCK | noAtimeFor(seen))) {
      bool same = false;
      if (auto err = sameBytes(in, src, inSt, old.get(), seen, same)) return logged(err);
      if (same) {
        if ((seen.st_mode & kModeBits) == grantableMode(mode, inSt, seen)) return {};
        // A mode given to a file with other names would reach them too: replace it instead.
        if (seen.st_nlink > 1) return replaceBeside(dir, name, shown, in, src, inSt, mode, &seen);
        // The mode goes to the file that was compared, and only if it is the one looked at.
        struct stat oldSt;
        if (::fstat(old.get(), &oldSt) == 0 && S_ISREG(oldSt.st_mode) &&
            identityOf(oldSt) == identityOf(seen)) {
          if (::fchmod(old.get(), grantableMode(mode, inSt, oldSt)) != 0)
            return logged(sysError("chmod", shown, errno));
          return {};
        }
      }
    }
  }
  // A file with other names (hard links, perhaps into the source itself) is replaced, not written
  // through: its other names keep what they hold.
  if (seen.st_nlink > 1) return replaceBeside(dir, name, shown, in, src, inSt, mode, &seen);
  // Where others may write the directory, a file not of the run's own may have been planted under
  // the staged name: rewritten in place it would keep its planter as its owner. It is replaced
  // by the run's own file instead, which takes no owner from it.
  if (shared && seen.st_uid != ::geteuid())
    return replaceBeside(dir, name, shown, in, src, inSt, mode);
  // Whoever holds the file open keeps what the open gave: new bytes written in place would reach
  // a reader whom the new mode shuts out, or a writer of a file that becomes set-ID.
  const bool revokes =
      (seen.st_mode & 0077 & ~mode) != 0 || (mode & ~seen.st_mode & (S_ISUID | S_ISGID)) != 0;
  if (revokes) return replaceBeside(dir, name, shown, in, src, inSt, mode, &seen);
  return overwrite(dir, name, shown, seen, in, src, inSt, mode);
}

// Fills a file made just now: the copy runs under mask 0, so it has its permission bits already.
Error fillNew(UniqueFd& out, int in, const std::string& src, const struct stat& inSt,
              const Place& to, mode_t mode) {
  const mode_t current = to.modesMayDiffer ? kModeUnknown : mode & 0777;
  if (auto err = writeContent(in, src, inSt, out.get(), to.shown, mode, current)) return err;
  return closeWritten(out, to.shown);
}

Error create(const Place& to, int in, const std::string& src, const struct stat& inSt,
             mode_t mode) {
  UniqueFd out = openBeneath(to.dir, to.name, O_RDWR | O_CREAT | O_EXCL, mode & 0777);
  if (!out) return logged(sysError("open", to.shown, errno));
  return fillNew(out, in, src, inSt, to, mode);
}

// What makeOrReplace returns where renamesRefused.
constexpr int kRefusedSticky = -2;

// Makes an entry at to with make(name) -> errno. Anything there but a directory (a link is not
// followed) is replaced: the new entry is made under a temporary name beside it and renamed over
// it.
template <class Make>
int makeOrReplace(const Place& to, Make make) {
  int err = make(to.name);
  if (err != EEXIST) return err;
  struct stat st;
  if (::fstatat(to.dir, to.name, &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(st.st_mode))
    return EEXIST;
  int holderErr;
  if (renamesRefused(to.dir, holderErr)) return holderErr != 0 ? holderErr : kRefusedSticky;
  for (unsigned attempt = 0; attempt < 100; ++attempt) {
    const std::string temp = tempName(attempt);
    err = make(temp.c_str());
    if (err == EEXIST) continue;
    if (err != 0) return err;
    if (::renameat(to.dir, temp.c_str(), to.dir, to.name) != 0) {
      err = errno;
      ::unlinkat(to.dir, temp.c_str(), 0);
      return err;
    }
    return 0;
  }
  return EEXIST;
}

// Gives the node just made at name in dir its mode through a handle of it, so that a name swapped
// meanwhile gets nothing. A node can't be opened for fchmod without opening the device or pipe
// itself, so the handle (O_PATH), once checked to be such a node, is changed through /proc.
// Returns 0, an errno, or -1 when what is at name is not the node made.
int setNodeMode(int dir, const char* name, const FileStatus& entry, mode_t mode) {
  UniqueFd node(::openat(dir, name, O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!node) return errno;
  struct stat st;
  if (::fstat(node.get(), &st) != 0) return errno;
  const mode_t kind = entry.mode & S_IFMT;
  if ((st.st_mode & S_IFMT) != kind ||
      ((S_ISCHR(kind) || S_ISBLK(kind)) && st.st_rdev != entry.sys.st_rdev))
    return -1;
  if ((st.st_mode & kModeBits) == mode) return 0;
  char path[64];
  std::snprintf(path, sizeof path, "/proc/self/fd/%d", node.get());
  if (::chmod(path, mode) != 0) {
    const int err = errno;
    ::unlinkat(dir, name, 0);  // checked above to be the node made here
    return err;
  }
  return 0;
}

}  // namespace

Error placeFile(CopyRun& run, const Place& to, int in, const std::string& src,
                const struct stat& inSt, mode_t mode) {
  if (to.fresh) {
    // In a directory made just now nothing can be in the way, unless someone raced us there.
    UniqueFd out = openBeneath(to.dir, to.name, O_RDWR | O_CREAT | O_EXCL, mode & 0777);
    if (out) return fillNew(out, in, src, inSt, to, mode);
    if (errno != EEXIST) return logged(sysError("open", to.shown, errno));
  }
  struct stat st;
  if (::fstatat(to.dir, to.name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) return logged(sysError("open", to.shown, errno));
    return create(to, in, src, inSt, mode);
  }
  if (S_ISREG(st.st_mode))
    return update(to.dir, to.name, to.shown, st, in, src, inSt, mode, to.shared);
  if (S_ISDIR(st.st_mode)) return logged(sysError("open", to.shown, EISDIR));
  if (S_ISLNK(st.st_mode)) {
    UniqueFd endDir;
    std::string endName;
    struct stat end;
    if (auto err = followLink(to.dir, to.name, to.shown, endDir, endName, end)) return logged(err);
    if (S_ISDIR(end.st_mode)) return logged(sysError("open", to.shown, EISDIR));
    if (S_ISREG(end.st_mode)) {
      dev_t dev;
      bool noted;
      if (auto err = admitDestDir(run, endDir.get(), to.shown, dev, noted)) return logged(err);
      if (auto err = refuseWithinSource(run, endDir.get(), to.shown)) return logged(err);
      struct stat holder;
      if (::fstat(endDir.get(), &holder) != 0) return logged(sysError("open", to.shown, errno));
      const bool shared = (holder.st_mode & (S_IWGRP | S_IWOTH)) != 0;
      Error err = update(endDir.get(), endName.c_str(), to.shown, end, in, src, inSt, mode, shared);
      if (!err && !noted) noteThroughFile(run, endDir.get(), endName.c_str(), dev);
      return err;
    }
    // A link to a node: the link gives way to the file, and the node is left alone.
  }
  return replaceBeside(to.dir, to.name, to.shown, in, src, inSt, mode);
}

Error placeLink(const Place& to, const std::string& target) {
  int err = makeOrReplace(to, [&](const char* name) {
    return ::symlinkat(target.c_str(), to.dir, name) == 0 ? 0 : errno;
  });
  if (err == kRefusedSticky) return logged(linkError(target, to.shown, kStickyRefusal));
  if (err != 0) return logged(linkError(target, to.shown, err));
  return {};
}

Error placeNode(const Place& to, const FileStatus& entry, bool sourceNodev) {
  // Only root can make a device, but a user's own may come from a filesystem they control (a
  // share, a medium): a root run must not turn it into access to a device here. Nor may a medium
  // mounted to honour no devices, whoever it claims owns them.
  if (S_ISCHR(entry.mode) || S_ISBLK(entry.mode)) {
    if (entry.sys.st_uid != 0 && ::geteuid() == 0)
      return logged(
          pathError("mknod", to.shown, "not made: the source device's owner is not root"));
    if (sourceNodev)
      return logged(pathError("mknod", to.shown,
                              "not made: the source's filesystem is mounted without devices"));
  }
  struct stat mine {};
  mine.st_uid = ::geteuid();
  mine.st_gid = ::getegid();
  const mode_t mode = grantableMode(entry.mode & kModeBits, entry.sys, mine);
  int err = makeOrReplace(to, [&](const char* name) {
    if (::mknodat(to.dir, name, (entry.mode & S_IFMT) | mode, entry.sys.st_rdev) != 0) return errno;
    // Exactly the source's bits: a default ACL may have left some out.
    return setNodeMode(to.dir, name, entry, mode);
  });
  if (err == -1) return logged(pathError("mknod", to.shown, "changed during the copy"));
  if (err == kRefusedSticky) return logged(pathError("mknod", to.shown, kStickyRefusal));
  if (err != 0) return logged(sysError("mknod", to.shown, err));
  return {};
}

Error takeDestDir(CopyRun& run, const std::string& shown, bool inheritsAcl, DestDir& out) {
  if (auto err = admitDestDir(run, out.fd.get(), shown, out.dev, out.noted)) return err;
  struct stat st;
  if (::fstat(out.fd.get(), &st) != 0) return sysError("open", shown, errno);
  out.shared = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
  // A directory made here has its parent's default ACL; one that was there is asked.
  out.modesMayDiffer = out.made ? inheritsAcl : newModesMayDiffer(out.fd.get());
  out.mode = st.st_mode & kModeBits;
  out.lent = !out.made && lendDirWrite(out.fd.get(), st);
  return {};
}

Error giveBackDir(DestDir& dir, const std::string& shown) {
  if (!dir.lent) return {};
  dir.lent = false;
  if (::fchmod(dir.fd.get(), dir.mode) != 0) return sysError("chmod", shown, errno);
  return {};
}

Error enterDir(CopyRun& run, const Place& to, mode_t filling, DestDir& out) {
  out = DestDir{};
  const timespec before = madeDirClock();
  auto openMade = [&]() -> Error {
    out.fd = openDirBeneath(to.dir, to.name);
    if (!out.fd) return logged(sysError("mkdir", to.shown, errno));
    out.made = true;
    if (auto err = checkMadeDir(out.fd.get(), to.shown, filling, before)) return logged(err);
    // A default ACL may have left bits out of the mode asked for: the owner must be able to fill
    // it.
    if (to.modesMayDiffer && ::fchmod(out.fd.get(), filling) != 0)
      return logged(sysError("chmod", to.shown, errno));
    return logged(takeDestDir(run, to.shown, to.modesMayDiffer, out));
  };
  // In a directory made just now nothing can be in the way.
  if (to.fresh) {
    if (::mkdirat(to.dir, to.name, filling) == 0) return openMade();
    if (errno != EEXIST) return logged(sysError("mkdir", to.shown, errno));
  }
  out.fd = openDirBeneath(to.dir, to.name);
  if (!out.fd) {
    const int err = errno;
    if (err == ENOENT) {
      if (::mkdirat(to.dir, to.name, filling) != 0)
        return logged(sysError("mkdir", to.shown, errno));
      return openMade();
    }
    if (err != ELOOP) return logged(sysError("mkdir", to.shown, err));
    UniqueFd endDir;
    std::string endName;
    struct stat end;
    if (auto e = followLink(to.dir, to.name, to.shown, endDir, endName, end)) return logged(e);
    if (!S_ISDIR(end.st_mode)) return logged(sysError("mkdir", to.shown, ENOTDIR));
    out.fd = openDirBeneath(endDir.get(), endName.c_str());
    struct stat st;
    if (!out.fd || ::fstat(out.fd.get(), &st) != 0 || identityOf(st) != identityOf(end))
      return logged(pathError("open", to.shown, "changed during the copy"));
    // Where a link leads, the walk has not come from the top: it may be inside the source.
    if (auto e = refuseWithinSource(run, out.fd.get(), to.shown)) return logged(e);
  }
  return logged(takeDestDir(run, to.shown, false, out));
}
