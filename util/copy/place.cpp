#include "util/copy/place.h"

#include <fcntl.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>

#include "util/base/log.h"
#include "util/copy/admit.h"
#include "util/copy/dir_modes.h"
#include "util/copy/entry_states.h"
#include "util/copy/follow.h"
#include "util/copy/transaction.h"
#include "util/fs/acl.h"
#include "util/fs/beneath.h"
#include "util/fs/bytes.h"

namespace {

// What a new file's mode is not known to be: a default ACL may have changed the one asked for.
constexpr mode_t kModeUnknown = static_cast<mode_t>(-1);

using Digest = std::array<unsigned char, 32>;

Error contentDiffers(const std::string& src) {
  return logged(pathError("verify", src, "content differs from the manifest"));
}

// The mode that the copy of in (status inSt) into a file of status outSt gets for mode, into
// given. The set-ID rule takes away the bits that in's owner could not have given it; a release's
// file keeps what its manifest lists where the run's caller vouches for the release's key, and is
// refused otherwise: the manifest is the publisher's word, and a mode installed otherwise would be
// a silent change of it.
Error modeToGive(const CopyRun& run, mode_t mode, const struct stat& inSt, const struct stat& outSt,
                 const std::string& src, mode_t& given) {
  given = grantableMode(mode, inSt, outSt);
  if (given == mode || !run.expect) return {};
  if (run.setIdAsListed) {
    given = mode;
    return {};
  }
  char listed[8];
  std::snprintf(listed, sizeof listed, "%o", static_cast<unsigned>(mode & kModeBits));
  return logged(pathError("verify", src,
                          std::string("mode ") + listed +
                              " is listed, but its set-ID bits can't be given to a file that uid " +
                              std::to_string(inSt.st_uid) +
                              " staged without a policy that vouches for the release's key"));
}

// Gives out the mode, unless current shows it has it, and writes the bytes of in into it: for a
// release, through a hash of the very bytes written, which must be the manifest's digest.
Error writeContent(CopyRun& run, int in, const std::string& src, const struct stat& inSt, int out,
                   const std::string& dest, mode_t mode, mode_t current) {
  const Digest* expect = run.expect;
  HashQueue& hashes = run.hashes;
  const bool setId = (mode & (S_ISUID | S_ISGID)) != 0;
  if (setId) {
    struct stat outSt;
    if (::fstat(out, &outSt) != 0) return logged(sysError("chmod", dest, errno));
    if (auto err = modeToGive(run, mode, inSt, outSt, src, mode)) return err;
  }
  // Set-ID bits come last, once the bytes are written, checked and on disk: until then the file
  // holds what whoever staged it chose (an owner a filesystem mounted nosuid claims is anyone's
  // word), anyone may have it open, and a cut must never leave a set-ID file that holds less than
  // its bytes. So a release's set-ID file is hashed here, not by the queue's thread.
  const mode_t staged = mode & ~(S_ISUID | S_ISGID);
  if (current != staged && ::fchmod(out, staged) != 0)
    return logged(sysError("chmod", dest, errno));
  if (expect && holdable(inSt) && !setId) {
    // Hashed by the queue's thread while the walk goes on: the bytes held are the ones written.
    std::unique_ptr<char[]> data;
    size_t size = 0;
    if (auto err = copyHeldBytes(in, src, inSt, out, dest, data, size)) return logged(err);
    hashes.check(std::move(data), size, *expect, src);
  } else if (expect) {
    Sha256 hash;
    if (auto err = copyHashedBytes(in, src, inSt, out, dest, hash)) return logged(err);
    if (hash.final() != *expect) return contentDiffers(src);
  } else if (auto err = copyBytes(in, src, inSt, out, dest)) {
    return logged(err);
  }
  if ((mode & (S_ISUID | S_ISGID)) != 0) {
    if (::fdatasync(out) != 0) return logged(sysError("sync", dest, errno));
    if (::fchmod(out, mode) != 0) return logged(sysError("chmod", dest, errno));
  }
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
  return renamesRefusedIn(holder);
}

constexpr const char* kStickyRefusal =
    "not replaced: its directory is sticky and others may write it";

// Where a change is staged: the directory open as dir (identity id).
struct Spot {
  int dir;
  Identity id;
  const std::string& shown;
};

Spot spotOf(const Place& to) { return {to.dir, to.dirId, to.shown}; }

// Holds spot's directory for the stage, before anything is staged in it.
Error holdSpot(CopyRun& run, const Spot& spot, size_t& index) {
  return logged(run.stage.holdDir(spot.dir, spot.id, spot.shown, index));
}

// A fresh temporary name in the held directory, in the journal before anything is made under it.
Error tempIn(CopyRun& run, size_t held, std::string& temp) {
  return logged(run.stage.newTemp(held, temp));
}

// Records a change staged in the held directory.
Error record(CopyRun& run, const Spot& spot, size_t held, StagedChange::Kind kind, std::string temp,
             std::string name, const Identity& staged, mode_t mode = 0,
             const struct stat* source = nullptr, const struct stat* replaced = nullptr) {
  StagedChange change{};
  change.kind = kind;
  change.dir = held;
  change.shown = spot.shown;
  change.temp = std::move(temp);
  change.name = std::move(name);
  change.staged = staged;
  change.mode = mode;
  if (source) {
    change.sourceUid = source->st_uid;
    change.sourceGid = source->st_gid;
  }
  if (replaced) change.old = identityOf(*replaced);
  return logged(run.stage.addChange(std::move(change)));
}

// Stages the bytes of in, with mode, under a temporary name beside name in spot, to take its
// place at the commit (kind). A file it replaces (replaced) passes on its owner and group where
// the run may set them (as root), unless it may be another user's plant (a shared directory).
Error stageFile(CopyRun& run, const Spot& spot, const char* name, int in, const std::string& src,
                const struct stat& inSt, mode_t mode, StagedChange::Kind kind,
                const struct stat* replaced = nullptr, bool shared = false,
                const struct stat* displaced = nullptr) {
  if (!displaced) displaced = replaced;
  int holderErr;
  if (kind == StagedChange::replace && renamesRefused(spot.dir, holderErr)) {
    if (holderErr != 0) return logged(sysError("open", spot.shown, holderErr));
    return logged(pathError("open", spot.shown, kStickyRefusal));
  }
  if (auto err = checkRoomFirst(run)) return err;
  size_t held;
  if (auto err = holdSpot(run, spot, held)) return err;
  std::string temp;
  if (auto err = tempIn(run, held, temp)) return err;
  UniqueFd out = openBeneath(spot.dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
  struct stat made;
  if (out && ::fstat(out.get(), &made) != 0) {
    const int err = errno;
    ::unlinkat(spot.dir, temp.c_str(), 0);
    return logged(sysError("open", spot.shown, err));
  }
  if (out) {
    if (auto err = logged(run.stage.noteMade(held, temp, made))) {
      ::unlinkat(spot.dir, temp.c_str(), 0);
      return err;
    }
  }
  if (!out) {
    const int err = errno;
    // A directory of another owner that takes no new entries, over a file that the run may write:
    // that file alone is rewritten in place, at the commit. Not one with other names, which would
    // all see the new bytes (a hard-link snapshot of the application).
    // Not for a release: its bytes are checked as they are staged, and the rewrite reads them again
    // at the commit.
    if (err == EACCES && kind == StagedChange::replace && replaced && !run.expect) {
      UniqueFd probe = openBeneath(spot.dir, name, O_WRONLY | O_NONBLOCK);
      struct stat st;
      if (probe && ::fstat(probe.get(), &st) == 0 && identityOf(st) == identityOf(*replaced) &&
          st.st_nlink == 1) {
        if (auto failed = record(run, spot, held, StagedChange::rewrite, {}, name, identityOf(st),
                                 grantableMode(mode, inSt, st)))
          return failed;
        StagedChange& change = run.stage.lastChange();
        change.source = dupFd(in);
        change.sourceSt = inSt;
        change.sourceShown = src;
        return {};
      }
    }
    return logged(sysError("open", spot.shown, err));
  }
  // Not to an owner who could not read the source: a root-only file that whoever staged the tree
  // moved into it must not reach them as their own.
  // Nor a file that gets set-group-ID where the one replaced had not: its owner could write it
  // (through a mapping, which keeps the bits) once its bytes were checked, and so take a group
  // that was not theirs (root's, where only the owner was changed). It stays the run's own, and
  // the set-ID rule judges it so. Set-user-ID on a carried owner runs as that owner alone.
  const bool newGroupRights =
      (mode & S_ISGID) != 0 && replaced && (replaced->st_mode & S_ISGID) == 0;
  const bool carryOwner = replaced && !(shared && replaced->st_uid != ::geteuid()) &&
                          readableBy(inSt, replaced->st_uid, replaced->st_gid) && !newGroupRights;
  // Before the mode: a change of owner clears set-user-ID and set-group-ID, which then end on the
  // same owner as the file replaced. Refused to an ordinary user: then the new file is the user's
  // own, as any file it makes.
  if (carryOwner && (replaced->st_uid != ::geteuid() || replaced->st_gid != ::getegid()))
    (void)::fchown(out.get(), replaced->st_uid, replaced->st_gid);
  struct stat st;
  Error err = writeContent(run, in, src, inSt, out.get(), spot.shown, mode, kModeUnknown);
  if (!err && ::fstat(out.get(), &st) != 0) err = logged(sysError("open", spot.shown, errno));
  // Its filesystem is synced through it, where its directory can't serve (one its user may
  // search but not read).
  if (!err) noteWritten(run, out.get(), st.st_dev);
  if (!err) err = closeWritten(out, spot.shown);
  if (err) {
    ::unlinkat(spot.dir, temp.c_str(), 0);
    return err;
  }
  return record(run, spot, held, kind, temp, name, identityOf(st), 0, &inSt, displaced);
}

// Brings the regular file at name in spot, seen with status seen, to the bytes and mode of in:
// a file that holds them already is not written, and only its mode is recorded when it differs;
// any other is replaced by a staged one.
Error update(CopyRun& run, const Spot& spot, const char* name, const struct stat& seen, int in,
             const std::string& src, const struct stat& inSt, mode_t mode, bool shared) {
  // The source file itself, as with a staged tree that hard-links its unchanged files to the
  // installed ones: up to date.
  if (identityOf(seen) == identityOf(inSt)) {
    if (!run.expect) return {};
    Sha256 hash;
    if (auto err = hashBytes(in, src, inSt.st_size, hash)) return logged(err);
    return hash.final() == *run.expect ? Error{} : contentDiffers(src);
  }
  if (seen.st_size == inSt.st_size) {
    if (UniqueFd old = openBeneath(spot.dir, name, O_RDONLY | O_NONBLOCK | noAtimeFor(seen))) {
      bool same = false;
      Sha256 hash;
      if (auto err = run.expect ? sameHashedBytes(in, src, inSt, old.get(), seen, same, hash)
                                : sameBytes(in, src, inSt, old.get(), seen, same))
        return logged(err);
      if (same && run.expect && hash.final() != *run.expect) return contentDiffers(src);
      if (same) {
        mode_t wanted;
        if (auto err = modeToGive(run, mode, inSt, seen, src, wanted)) return err;
        if ((seen.st_mode & kModeBits) == wanted) return {};
        // A release's file that others may write could get other bytes between the check and the
        // mode (through a mapping, without a trace): only a fresh copy takes the mode then. So
        // too for a file that gets set-ID bits it had not where someone could write it who would
        // gain by it: its group or others (the owner's rights), or an owner who is not the run's
        // (a group that need not be theirs).
        const bool othersMayWrite =
            seen.st_uid != ::geteuid() || (seen.st_mode & (S_IWGRP | S_IWOTH)) != 0;
        const mode_t added = wanted & ~seen.st_mode & (S_ISUID | S_ISGID);
        const bool gain = added != 0 && ((seen.st_mode & (S_IWGRP | S_IWOTH)) != 0 ||
                                         ((added & S_ISGID) != 0 && seen.st_uid != ::geteuid()));
        // A mode given to a file with other names would reach them too: replace it instead.
        if (seen.st_nlink == 1 && !(run.expect && othersMayWrite) && !gain) {
          struct stat oldSt;
          if (::fstat(old.get(), &oldSt) == 0 && S_ISREG(oldSt.st_mode) &&
              identityOf(oldSt) == identityOf(seen)) {
            size_t held;
            if (auto err = holdSpot(run, spot, held)) return err;
            // The commit grants set-ID bits by the source's owner once more: where the manifest's
            // word stands (modeToGive), that owner is the publisher's, as root's own file is.
            struct stat vouched = inSt;
            if (run.setIdAsListed && run.expect) vouched.st_uid = vouched.st_gid = 0;
            if (auto err = record(run, spot, held, StagedChange::modeOnly, {}, name,
                                  identityOf(seen), wanted, &vouched))
              return err;
            // The file as it is now, so that no other file given its inode meanwhile gets it.
            run.stage.lastChange().stagedSize = oldSt.st_size;
            run.stage.lastChange().stagedMtime = mtimeOf(oldSt);
            return {};
          }
        }
      }
    }
  }
  return stageFile(run, spot, name, in, src, inSt, mode, StagedChange::replace, &seen, shared);
}

// The node, link or directory made with make(dir, name) -> errno: under its name in a directory
// made just now, else under a temporary name beside it, to be renamed there by the commit (over
// anything there but a directory). fail(errno, reason) builds the failure: of the errno, or, where
// the run refuses on its own, of the reason.

// Refuses the end of a link at to, of status end, the directory at being it or holding it, where
// it lies out of the destination and those who staged the entry do not own it (follow.h).
Error refuseStagedOut(const CopyRun& run, const Place& to, int at, const struct stat& end,
                      const struct stat* endHolder = nullptr) {
  // Only a root run writes where the one who staged the tree could not.
  if (!to.stagedBy || ::geteuid() != 0) return {};
  StagedBy by = *to.stagedBy;
  if (to.staged) by.add(*to.staged, ::geteuid());
  if (const char* refused = stagedRefusal(by, at, run.destTop, end, endHolder))
    return logged(pathError("open", to.shown, refused));
  return {};
}

template <class Make, class Fail>
Error stageMade(CopyRun& run, const Place& to, Make make, Fail fail) {
  if (to.fresh) {
    const int err = make(to.name);
    if (err == 0) return {};
    if (err != EEXIST) return fail(err, nullptr);
  }
  StagedChange::Kind kind = StagedChange::add;
  struct stat st {};
  if (::fstatat(to.dir, to.name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISDIR(st.st_mode)) return fail(EEXIST, nullptr);
    int holderErr;
    if (renamesRefused(to.dir, holderErr))
      return fail(holderErr, holderErr != 0 ? nullptr : kStickyRefusal);
    kind = StagedChange::replace;
  } else if (errno != ENOENT) {
    return fail(errno, nullptr);
  }
  if (auto err = checkRoomFirst(run)) return err;
  size_t held;
  if (auto err = holdSpot(run, spotOf(to), held)) return err;
  const struct stat replaced = st;
  std::string temp;
  if (auto err = tempIn(run, held, temp)) return err;
  if (const int err = make(temp.c_str())) {
    // Whatever was made under the run's temporary name before the failure goes again.
    ::unlinkat(to.dir, temp.c_str(), 0);
    return fail(err, nullptr);
  }
  if (::fstatat(to.dir, temp.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    const int err = errno;
    ::unlinkat(to.dir, temp.c_str(), 0);
    return fail(err, nullptr);
  }
  if (auto err = logged(run.stage.noteMade(held, temp, st))) {
    ::unlinkat(to.dir, temp.c_str(), 0);
    return err;
  }
  return record(run, spotOf(to), held, kind, temp, to.name, identityOf(st), 0, nullptr,
                kind == StagedChange::replace ? &replaced : nullptr);
}

// Gives the node just made at name in dir its mode through a handle of it, so that a name swapped
// meanwhile gets nothing. A node can't be opened for fchmod without opening the device or pipe
// itself, so the handle (O_PATH), once checked to be such a node, is changed through /proc.
// Returns 0 or an errno: ESTALE when what is at name is not the node made.
int setNodeMode(int dir, const char* name, const FileStatus& entry, mode_t mode) {
  UniqueFd node(::openat(dir, name, O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!node) return errno;
  struct stat st;
  if (::fstat(node.get(), &st) != 0) return errno;
  const mode_t kind = entry.mode & S_IFMT;
  if ((st.st_mode & S_IFMT) != kind ||
      ((S_ISCHR(kind) || S_ISBLK(kind)) && st.st_rdev != entry.sys.st_rdev))
    return ESTALE;
  if ((st.st_mode & kModeBits) == mode) return 0;
  if (const int err = chmodHandle(node.get(), mode)) {
    ::unlinkat(dir, name, 0);  // checked above to be the node made here
    return err;
  }
  return 0;
}

}  // namespace

Error placeFile(CopyRun& run, const Place& to, int in, const std::string& src,
                const struct stat& inSt, mode_t mode) {
  const mode_t current = to.modesMayDiffer ? kModeUnknown : mode & 0777;
  if (to.fresh) {
    // In a directory made just now nothing can be in the way, unless someone raced us there.
    UniqueFd out = openBeneath(to.dir, to.name, O_RDWR | O_CREAT | O_EXCL, mode & 0777);
    if (out) {
      if (auto err = writeContent(run, in, src, inSt, out.get(), to.shown, mode, current))
        return err;
      return closeWritten(out, to.shown);
    }
    if (errno != EEXIST) return logged(sysError("open", to.shown, errno));
  }
  const Spot spot = spotOf(to);
  struct stat st;
  if (::fstatat(to.dir, to.name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) return logged(sysError("open", to.shown, errno));
    return stageFile(run, spot, to.name, in, src, inSt, mode, StagedChange::add);
  }
  if (S_ISREG(st.st_mode)) return update(run, spot, to.name, st, in, src, inSt, mode, to.shared);
  if (S_ISDIR(st.st_mode)) return logged(sysError("open", to.shown, EISDIR));
  if (S_ISLNK(st.st_mode)) {
    UniqueFd endDir;
    std::string endName;
    struct stat end;
    if (auto err = followLink(to.dir, to.name, to.shown, endDir, endName, end)) return logged(err);
    if (S_ISDIR(end.st_mode)) return logged(sysError("open", to.shown, EISDIR));
    if (S_ISREG(end.st_mode)) {
      struct stat holder;
      if (::fstat(endDir.get(), &holder) != 0) return logged(sysError("open", to.shown, errno));
      if (auto err = refuseStagedOut(run, to, endDir.get(), end, &holder)) return err;
      dev_t dev;
      if (auto err = admitDestDir(run, endDir.get(), to.shown, dev)) return logged(err);
      if (auto err = refuseWithinSource(run, endDir.get(), to.shown)) return logged(err);
      const bool shared = (holder.st_mode & (S_IWGRP | S_IWOTH)) != 0;
      const Spot there{endDir.get(), identityOf(holder), to.shown};
      return update(run, there, endName.c_str(), end, in, src, inSt, mode, shared);
    }
    // A link to a node: the link gives way to the file, and the node is left alone.
  }
  return stageFile(run, spot, to.name, in, src, inSt, mode, StagedChange::replace, nullptr, false,
                   &st);
}

Error placeLink(CopyRun& run, const Place& to, const std::string& target) {
  // A link with this very target is in place already: made again, it would change nothing but
  // its inode, and make an update that changes nothing look like one.
  std::string there;
  if (!to.fresh && readLinkAt(to.dir, to.name, there) && there == target) return {};
  return stageMade(
      run, to,
      [&](const char* name) { return ::symlinkat(target.c_str(), to.dir, name) == 0 ? 0 : errno; },
      [&](int err, const char* reason) {
        if (reason) return logged(linkError(target, to.shown, reason));
        return logged(linkError(target, to.shown, err));
      });
}

Error placeNode(CopyRun& run, const Place& to, const FileStatus& entry, bool sourceNodev) {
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
  return stageMade(
      run, to,
      [&](const char* name) {
        if (::mknodat(to.dir, name, (entry.mode & S_IFMT) | mode, entry.sys.st_rdev) != 0)
          return errno;
        // Exactly the source's bits: a default ACL may have left some out.
        return setNodeMode(to.dir, name, entry, mode);
      },
      [&](int err, const char* reason) {
        if (reason) return logged(pathError("mknod", to.shown, reason));
        // The node made was not the one there when its mode was to be given.
        if (err == ESTALE) return logged(pathError("mknod", to.shown, "changed during the copy"));
        return logged(sysError("mknod", to.shown, err));
      });
}

Error takeDestDir(CopyRun& run, const std::string& shown, bool inheritsAcl, DestDir& out) {
  if (auto err = admitDestDir(run, out.fd.get(), shown, out.dev)) return err;
  struct stat st;
  if (::fstat(out.fd.get(), &st) != 0) return sysError("open", shown, errno);
  out.shared = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
  // A directory made here has its parent's default ACL; one that was there is asked.
  out.modesMayDiffer = out.made ? inheritsAcl : newModesMayDiffer(out.fd.get());
  out.mode = st.st_mode & kModeBits;
  out.id = identityOf(st);
  // Its mode comes back once the run has committed or rolled back: the renames need it writable.
  if (!out.made && lendDirWrite(out.fd.get(), st)) {
    run.lent.push_back({dupFd(out.fd.get()), out.mode, shown});
    // In the journal, so that a cut run's lent mode is given back too.
    size_t held;
    if (auto err = run.stage.holdDir(out.fd.get(), out.id, shown, held)) return err;
    if (auto err = run.stage.noteLent(held, out.mode, out.mode | S_IWUSR | S_IXUSR)) return err;
  }
  return {};
}

Error enterDir(CopyRun& run, const Place& to, mode_t filling, DestDir& out) {
  out = DestDir{};
  // A missing directory is made where nothing in the application sees it: under its name in a
  // directory made just now, else under a temporary name beside where it goes, to be renamed
  // there, with all it holds, by the commit.
  auto makeDir = [&]() -> Error {
    size_t held = 0;
    std::string made = to.name;
    if (!to.fresh) {
      if (auto err = checkRoomFirst(run)) return err;
      if (auto err = holdSpot(run, spotOf(to), held)) return err;
      // The journal first: a cut from the mkdir on leads the next run to what was made.
      if (auto err = tempIn(run, held, made)) return err;
    }
    const timespec before = madeDirClock();
    if (::mkdirat(to.dir, made.c_str(), filling) != 0)
      return logged(sysError("mkdir", to.shown, errno));
    // Until the stage has it, a failure takes the new directory (empty) away again here; in a
    // directory made just now, the rollback takes it with its parent.
    auto unmade = [&](Error err) {
      if (!to.fresh) ::unlinkat(to.dir, made.c_str(), AT_REMOVEDIR);
      return logged(err);
    };
    out.fd = openDirBeneath(to.dir, made.c_str());
    if (!out.fd) return unmade(sysError("mkdir", to.shown, errno));
    out.made = true;
    // Not the directory made: whatever took its name stays as it is.
    const MadeCheck check = checkMadeDir(out.fd.get(), filling, before);
    if (check == MadeCheck::another)
      return logged(pathError("open", to.shown, "changed during the copy"));
    if (check == MadeCheck::unknown) return unmade(sysError("open", to.shown, errno));
    if (!to.fresh) {
      struct stat st;
      if (::fstat(out.fd.get(), &st) != 0) return unmade(sysError("open", to.shown, errno));
      if (auto err = logged(run.stage.noteMade(held, made, st))) return unmade(err);
      if (auto err =
              record(run, spotOf(to), held, StagedChange::add, made, to.name, identityOf(st)))
        return err;
    }
    // A default ACL may have left bits out of the mode asked for: the owner must be able to fill
    // it.
    if (to.modesMayDiffer && ::fchmod(out.fd.get(), filling) != 0)
      return logged(sysError("chmod", to.shown, errno));
    return logged(takeDestDir(run, to.shown, to.modesMayDiffer, out));
  };
  if (to.fresh) return makeDir();
  out.fd = openDirBeneath(to.dir, to.name);
  if (!out.fd) {
    const int err = errno;
    if (err == ENOENT) return makeDir();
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
    if (auto e = refuseStagedOut(run, to, out.fd.get(), st)) return e;
    // Where a link leads, the walk has not come from the top: it may be inside the source.
    if (auto e = refuseWithinSource(run, out.fd.get(), to.shown)) return logged(e);
  }
  return logged(takeDestDir(run, to.shown, false, out));
}
