#include "util/copy/top.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <optional>
#include <utility>

#include "util/base/log.h"
#include "util/base/path.h"
#include "util/copy/admit.h"
#include "util/copy/follow.h"
#include "util/copy/transaction.h"
#include "util/fs/acl.h"
#include "util/fs/identities.h"
#include "util/fs/rename.h"

namespace {

// Opens the directory element of at: for reading, or as a handle where the run may search it but
// not read it. A link there is followed across safe transitions only: whoever owns the directory
// that holds it chooses where it leads, and, where by is given, who could have staged the tree
// or made the way so far must own where it leads (follow.h). Empty with err set on failure; a
// refused link sets refused instead.
UniqueFd openElement(int at, const std::string& element, const std::string& shown,
                     const StagedBy* by, int& err, Error& refused) {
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
  if (const char* reason = by ? stagedRefusal(*by, endDir.get(), Identity{}, end) : nullptr) {
    refused = pathError("open", shown, reason);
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

// Walks path element by element from its start; a missing element is made with modes (when
// given) into top, else fails with op "open" (or, with missing given, stops there and leaves the
// elements that are not there in missing). For the destination (run and modes given), the first
// directory made in one that was there is made under a temporary name, staged in run's
// transaction.
Error resolve(CopyRun* run, const std::string& path, const DirModes* modes, TopDir& top,
              int start = -1, std::vector<std::string>* missing = nullptr) {
  const char* op = modes ? "mkdir" : "open";
  UniqueFd at =
      start >= 0 ? dupFd(start) : openFd(path.starts_with('/') ? "/" : ".", O_PATH | O_DIRECTORY);
  if (!at) return sysError(op, path, errno);
  top.fresh = false;
  std::string atShown = path.starts_with('/') ? "/" : ".";
  // A root run's destination path goes through a link only where whoever staged the tree, and
  // whoever owns a directory on the way there (who may rename a run's copy of their tree into
  // it), owns where the link leads: such a link may be one a root run made of their tree.
  std::optional<StagedBy> by;
  if (run && ::geteuid() == 0) {
    by = stagedAbove(at.get(), 0);
    by->add(run->sourceStagedBy);
  }
  for (size_t start = 0; start < path.size();) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    const std::string element = path.substr(start, end - start);
    const std::string shown = path.substr(0, end);
    start = end + 1;
    if (element.empty() || element == ".") continue;
    if (missing && !missing->empty()) {
      // Below what is not there, a path is only text.
      if (element != "..")
        missing->push_back(element);
      else
        missing->pop_back();
      continue;
    }
    int err = 0;
    Error refused;
    UniqueFd next = openElement(at.get(), element, shown, by ? &*by : nullptr, err, refused);
    // Where only the path's text is asked for, what can't be entered is taken as not there: the
    // run meets it itself, and tells it as its own failure.
    if (missing && (refused || !next)) {
      missing->push_back(element);
      continue;
    }
    if (refused) return refused;
    const std::string parentShown = std::exchange(atShown, shown);
    if (next) {
      at = std::move(next);
      top.fresh = false;
      struct stat atSt;
      if (by && ::fstat(at.get(), &atSt) == 0)
        by->add(atSt, 0);
      else if (by)
        by->anyone = true;  // not known: trust nothing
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
      // where it goes, in the journal before it exists: the commit renames it, with all it will
      // hold, into place.
      size_t held = 0;
      std::string made = element;
      if (!top.fresh) {
        struct stat atSt;
        if (::fstat(at.get(), &atSt) != 0) return sysError("mkdir", shown, errno);
        if (auto failed = run->stage.holdDir(at.get(), identityOf(atSt), parentShown, held))
          return failed;
        if (auto failed = run->stage.newTemp(held, made)) return failed;
      }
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
        const MadeCheck check = checkMadeDir(next.get(), modes->filling, before);
        if (check == MadeCheck::another) return pathError("open", shown, "changed during the copy");
        if (check == MadeCheck::unknown) {
          const int checkErr = errno;
          if (!top.fresh) ::unlinkat(at.get(), made.c_str(), AT_REMOVEDIR);
          return sysError("open", shown, checkErr);
        }
        if (!top.fresh) {
          struct stat madeSt;
          if (::fstat(next.get(), &madeSt) != 0) {
            const int statErr = errno;
            ::unlinkat(at.get(), made.c_str(), AT_REMOVEDIR);
            return sysError("mkdir", shown, statErr);
          }
          if (auto noted = run->stage.noteMade(held, made, madeSt)) {
            ::unlinkat(at.get(), made.c_str(), AT_REMOVEDIR);
            return noted;
          }
          top.staged.push_back({dupFd(at.get()), held, made, element, identityOf(madeSt)});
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
  top.fd = std::move(at);
  return {};
}

}  // namespace

Error openTopDir(CopyRun& run, const std::string& path, const DirModes& modes, TopDir& top) {
  return logged(resolve(&run, path, &modes, top));
}

Error destinationKey(const std::string& path, const std::string& below, std::string& key) {
  TopDir top;
  std::vector<std::string> missing;
  if (auto err = resolve(nullptr, path, nullptr, top, -1, &missing)) return logged(err);
  if (!top.fd) return logged(sysError("open", path, errno));
  key = pathOf(top.fd.get());
  if (key.empty()) return logged(sysError("open", path, errno));
  if (!below.empty()) missing.push_back(below);
  for (const auto& element : missing) {
    if (key != "/") key.push_back('/');
    key.append(element);
  }
  return {};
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
