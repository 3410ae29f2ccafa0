#include "util/copy/top.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <utility>

#include "util/base/log.h"
#include "util/base/path.h"
#include "util/copy/admit.h"
#include "util/copy/follow.h"
#include "util/copy/stage.h"
#include "util/fs/acl.h"
#include "util/fs/identities.h"

namespace {

// Opens the directory element of at: for reading, or as a handle where the run may search it but
// not read it. A link there is followed across safe transitions only: whoever owns the directory
// that holds it chooses where it leads. Empty with err set on failure; a refused link sets
// refused instead.
UniqueFd openElement(int at, const std::string& element, const std::string& shown, int& err,
                     Error& refused) {
  auto open = [](int dir, const char* name) {
    UniqueFd fd(::openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd && errno == EACCES)
      fd = UniqueFd(::openat(dir, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    return fd;
  };
  UniqueFd next = open(at, element.c_str());
  err = next ? 0 : errno;
  if (next || (err != ELOOP && err != ENOTDIR)) return next;
  struct stat st;
  if (::fstatat(at, element.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(st.st_mode))
    return next;
  UniqueFd endDir;
  std::string endName;
  struct stat end;
  if ((refused = followLink(at, element, shown, endDir, endName, end))) return {};
  if (!S_ISDIR(end.st_mode)) {
    err = ENOTDIR;
    return {};
  }
  next = open(endDir.get(), endName.c_str());
  struct stat opened;
  if (next && (::fstat(next.get(), &opened) != 0 || identityOf(opened) != identityOf(end))) {
    refused = pathError("open", shown, "changed during the copy");
    return {};
  }
  err = next ? 0 : errno;
  return next;
}

// The destination as seen from the directory that holds element: element, what path has after it
// (from its character from on), then suffix, with empty and "." elements left out.
std::string restFrom(const std::string& element, const std::string& path, size_t from,
                     const std::string& suffix) {
  std::string rest = element;
  for (size_t at = from; at < path.size();) {
    size_t end = path.find('/', at);
    if (end == std::string::npos) end = path.size();
    const std::string_view part(path.data() + at, end - at);
    if (!part.empty() && part != ".") rest.append("/").append(part);
    at = end + 1;
  }
  if (!suffix.empty()) rest.append("/").append(suffix);
  return rest;
}

// Walks path element by element from its start; a missing element is made with modes (when
// given) into top, else fails with op "open". For the destination (run and modes given), a
// journal that a cut run for it left in a directory on the way is finished first, and the first
// directory made under a temporary name has one written beside it before it is made; suffix is
// what the destination has below path.
Error resolve(CopyRun* run, const std::string& path, const DirModes* modes, TopDir& top,
              int start = -1, const std::string& suffix = {}) {
  const char* op = modes ? "mkdir" : "open";
  UniqueFd at =
      start >= 0 ? dupFd(start) : openFd(path.starts_with('/') ? "/" : ".", O_PATH | O_DIRECTORY);
  if (!at) return sysError(op, path, errno);
  top.fresh = false;
  std::string atShown = path.starts_with('/') ? "/" : ".";
  for (size_t start = 0; start < path.size();) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    const std::string element = path.substr(start, end - start);
    const std::string shown = path.substr(0, end);
    start = end + 1;
    if (element.empty() || element == ".") continue;
    std::string journal;
    if (run && modes && !top.fresh) {
      // A cut run that made this directory under a temporary name left its journal here.
      journal = journalName(restFrom(element, path, start, suffix));
      if (auto err = recoverInterrupted(at.get(), atShown, journal, false)) return err;
    }
    int err = 0;
    Error refused;
    UniqueFd next = openElement(at.get(), element, shown, err, refused);
    if (refused) return refused;
    const std::string parentShown = std::exchange(atShown, shown);
    if (next) {
      at = std::move(next);
      top.fresh = false;
      continue;
    }
    if (err == ENOENT && modes) {
      // Nothing is made inside the source, which its collection may not have seen whole: a
      // directory to be made in one that the run did not make is judged from its parent up.
      if (!top.fresh) {
        if (auto within = refuseWithinSource(*run, at.get(), path)) return within;
        top.madeUnderAcl = newModesMayDiffer(at.get());
      }
      // The first directory made in one that was there is made under a temporary name beside
      // where it goes: the commit renames it, with all it will hold, into place.
      // The first such directory has the run's journal beside it before it exists: a cut from
      // now on leads the next run for the destination to what was made.
      const bool journaled = !top.fresh && !run->stage.top;
      if (journaled) {
        Stage& stage = run->stage;
        stage.top = dupFd(at.get());
        stage.topShown = parentShown;
        stage.journal = journal;
        stage.wholeTree = false;
        if (!stage.top) return sysError("mkdir", shown, errno);
        // Where the journal can't be made for want of rights or room, the directory couldn't be
        // either: told as its failure; where it can't be written or made durable, as the
        // destination's. Anything else in its way is the journal's own failure.
        if (auto unwritten = startStaging(stage)) {
          const int why = stage.journalErrno;
          const std::string_view step = stage.journalOp;
          if (step == "open" &&
              (why == EACCES || why == EPERM || why == EROFS || why == ENOSPC || why == EDQUOT))
            return sysError("mkdir", shown, why);
          if (step == "write" || step == "sync") return sysError(stage.journalOp, shown, why);
          return unwritten;
        }
      }
      const std::string made = top.fresh ? element : stageName(run->stage);
      const timespec before = madeDirClock();
      if (::mkdirat(at.get(), made.c_str(), modes->filling) == 0) {
        next = UniqueFd(
            ::openat(at.get(), made.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next) {
          const int openErr = errno;
          if (!top.fresh) ::unlinkat(at.get(), made.c_str(), AT_REMOVEDIR);
          return sysError("mkdir", shown, openErr);
        }
        // Not the directory made: whatever took its name stays as it is.
        bool notOurs = false;
        if (auto swapped = checkMadeDir(next.get(), shown, modes->filling, before, notOurs)) {
          if (!notOurs && !top.fresh) ::unlinkat(at.get(), made.c_str(), AT_REMOVEDIR);
          return swapped;
        }
        if (!top.fresh) {
          struct stat madeSt;
          if (::fstat(next.get(), &madeSt) != 0) {
            const int statErr = errno;
            ::unlinkat(at.get(), made.c_str(), AT_REMOVEDIR);
            return sysError("mkdir", shown, statErr);
          }
          top.staged.push_back({dupFd(at.get()), made, element, identityOf(madeSt), journaled});
          if (journaled) {
            if (auto noted = noteStagedDir(run->stage, at.get(), identityOf(madeSt))) return noted;
          }
        }
        if (top.madeUnderAcl && ::fchmod(next.get(), modes->filling) != 0)
          return sysError("chmod", shown, errno);
        top.made.push_back({dupFd(next.get()), shown});
        at = std::move(next);
        top.fresh = true;
        continue;
      }
      err = errno;
    }
    struct stat st;
    if (modes && (err == EEXIST || err == ENOTDIR)) {
      if (::fstatat(at.get(), element.c_str(), &st, 0) == 0 && !S_ISDIR(st.st_mode)) err = ENOTDIR;
    }
    return sysError(op, shown, err);
  }
  // A path that went back up out of what it made (a ".." after a made directory) ends in a
  // directory that was there: that one keeps the run's journal, not the directory beside the
  // first made one.
  if (run && !top.fresh) {
    for (auto& chain : top.staged) {
      if (!chain.journaled) continue;
      chain.journaled = false;
      forgetJournal(run->stage);
    }
  }
  top.fd = std::move(at);
  return {};
}

}  // namespace

Error openTopDir(CopyRun& run, const std::string& path, const DirModes& modes, TopDir& top,
                 const std::string& below) {
  return logged(resolve(&run, path, &modes, top, -1, below));
}

Error openSourceParent(const std::string& parentPath, UniqueFd& parent) {
  TopDir top;
  if (auto err = resolve(nullptr, parentPath, nullptr, top)) return logged(err);
  parent = std::move(top.fd);
  return {};
}

Error openBelow(int top, const std::string& rel, UniqueFd& dir) {
  TopDir found;
  if (auto err = resolve(nullptr, rel, nullptr, found, top)) return err;
  dir = std::move(found.fd);
  return {};
}
