/*
 * Renames inside one directory descriptor, and finds or reopens where a directory lies. renameNew
 * and exchangeEntries first try renameat2 with a flag. When unsupported() accepts the errno, they
 * rebuild the flag's effect from fstatat, linkat and plain renameat. pathOf reads the descriptor's
 * /proc link and falls back to pathUpFrom, which climbs "..", when the path outgrows its buffer.
 * openResolvedPath walks a path from "/" through openDirBeneath, and openResolvedDir adds an inode
 * check.
 */
#include "util/fs/rename.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <vector>

#include "util/base/fd.h"
#include "util/fs/beneath.h"
#include "util/fs/listing.h"
#include "util/fs/status.h"

namespace {

// These errnos mean the kernel or filesystem lacks renameat2 or the flag; any other errno is a
// real failure and goes back to the caller.
bool unsupported(int err) { return err == EINVAL || err == ENOSYS || err == EOPNOTSUPP; }

}  // namespace

int renameNew(int dir, const char* from, const char* to) {
  if (::renameat2(dir, from, dir, to, RENAME_NOREPLACE) == 0) return 0;
  if (!unsupported(errno)) return errno;
  struct stat st;
  // Links are not followed here, so any entry at to, a dangling link included, gives EEXIST; only
  // a missing entry lets the plain rename go ahead.
  if (::fstatat(dir, to, &st, AT_SYMLINK_NOFOLLOW) == 0) return EEXIST;
  return ::renameat(dir, from, dir, to) == 0 ? 0 : errno;
}

std::string keptName(const std::string& a) { return a + "-old"; }

int exchangeEntries(int dir, const char* a, const char* b) {
  if (::renameat2(dir, a, dir, b, RENAME_EXCHANGE) == 0) return 0;
  if (!unsupported(errno)) return errno;
  const std::string kept = keptName(a);
  if (::linkat(dir, b, dir, kept.c_str(), 0) != 0) {
    // A second link to b already there is one a cut left at this step: made again.
    struct stat keptSt, bSt;
    // Matching device and inode shows the leftover is b's own link and not another file under that
    // name; any other entry, or any failed step, returns before a or b is touched.
    if (errno != EEXIST || ::fstatat(dir, kept.c_str(), &keptSt, AT_SYMLINK_NOFOLLOW) != 0 ||
        ::fstatat(dir, b, &bSt, AT_SYMLINK_NOFOLLOW) != 0 || keptSt.st_ino != bSt.st_ino ||
        keptSt.st_dev != bSt.st_dev || ::unlinkat(dir, kept.c_str(), 0) != 0 ||
        ::linkat(dir, b, dir, kept.c_str(), 0) != 0)
      return errno ? errno : EEXIST;
  }
  if (::renameat(dir, a, dir, b) != 0) {
    const int err = errno;
    ::unlinkat(dir, kept.c_str(), 0);
    return err;
  }
  // Once a has replaced b, b's old inode is held only by kept, which now takes the name a.
  return ::renameat(dir, kept.c_str(), dir, a) == 0 ? 0 : errno;
}

namespace {

// The path of the directory dir found by going up with ".." to the root, each element the name
// whose entry is the directory come from (through a mount on it, too): for a directory deeper than
// the kernel will name.
std::string pathUpFrom(int dir) {
  std::vector<std::string> names;
  UniqueFd at = dupFd(dir);
  struct stat root, here;
  if (!at || ::stat("/", &root) != 0) return {};
  // Each round names the current directory by scanning its parent for an entry with the same
  // device and inode, then moves up; names therefore collect deepest first.
  while (::fstat(at.get(), &here) == 0 && identityOf(here) != identityOf(root)) {
    UniqueFd up(::openat(at.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!up) return {};
    std::string found;
    (void)readEntries(up.get(), {}, [&](const char* name, unsigned char) -> Error {
      struct stat st;
      if (found.empty() && ::fstatat(up.get(), name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
          identityOf(st) == identityOf(here))
        found = name;
      return {};
    });
    if (found.empty()) {
      errno = ENOENT;
      return {};
    }
    names.push_back(std::move(found));
    at = std::move(up);
  }
  std::string path;
  // Reversed so the root's child comes first: names {"c","b","a"} give "/a/b/c", and no names give
  // "/".
  for (auto it = names.rbegin(); it != names.rend(); ++it) path.append("/").append(*it);
  return path.empty() ? "/" : path;
}

}  // namespace

std::string pathOf(int fd) {
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  std::string path(4096, '\0');
  const ssize_t n = ::readlink(link, path.data(), path.size());
  // A target longer than the 4096-byte buffer either fails with ENAMETOOLONG or fills it
  // completely (checked below); both cases go to pathUpFrom.
  if (n < 0 && errno == ENAMETOOLONG) return pathUpFrom(fd);
  // A target that is not absolute names no place in the tree, so it is reported as ENOENT.
  if (n <= 0 || path.front() != '/') {
    if (n > 0) errno = ENOENT;
    return {};
  }
  if (static_cast<size_t>(n) >= path.size()) return pathUpFrom(fd);
  path.resize(static_cast<size_t>(n));
  return path;
}

UniqueFd openResolvedDir(const std::string& path, unsigned long long ino) {
  UniqueFd at = openResolvedPath(path);
  struct stat st;
  if (!at || ::fstat(at.get(), &st) != 0) return {};
  if (!S_ISDIR(st.st_mode) || st.st_ino != ino) {
    errno = ESTALE;
    return {};
  }
  return at;
}

UniqueFd openResolvedPath(const std::string& path) {
  UniqueFd at = openFd("/", O_PATH | O_DIRECTORY);
  // start begins at 1 to skip the leading "/": "/a/b" opens "a" and then "b" below it, and "/"
  // alone gives the root itself.
  for (size_t start = 1; at && start < path.size();) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    const std::string element = path.substr(start, end - start);
    start = end + 1;
    UniqueFd next = openDirBeneath(at.get(), element.c_str());
    if (!next) return {};
    at = std::move(next);
  }
  return at;
}
