/*
 * Opens or builds the destination's top directory, and later gives the directories built on the
 * way their final mode. openTopDir walks the path one element at a time from "/" or "." and makes
 * each missing element with the fill mode. It records each made directory in made with a
 * descriptor of its own. settleMade runs settleDir over made in reverse, and splitLast is a
 * separate string helper.
 */
#include "util/top.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>

#include "util/logged.h"

Error openTopDir(const CopyRun& run, const std::string& path, mode_t fill, UniqueFd& out,
                 std::vector<MadeDir>& made, bool& fresh) {
  UniqueFd at = openFd(path.starts_with('/') ? "/" : ".", O_PATH | O_DIRECTORY);
  if (!at) return sysError("mkdir", path, errno);
  fresh = false;
  // Empty and "." elements, from doubled or trailing slashes, are skipped, so "a//b/" opens a,
  // then b; ".." is opened like any other name.
  for (size_t start = 0; start < path.size();) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    const std::string element = path.substr(start, end - start);
    const std::string shown = path.substr(0, end);
    start = end + 1;
    if (element.empty() || element == ".") continue;
    // Links in the given path are the caller's to choose: followed, as the kernel would.
    UniqueFd next(::openat(at.get(), element.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // O_PATH still opens a directory the caller may not read, which is enough to resolve the next
    // element below it.
    if (!next && errno == EACCES) next = UniqueFd(::openat(at.get(), element.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (next) {
      at = std::move(next);
      // fresh is cleared on each existing element, so it ends true only when the last element was
      // made.
      fresh = false;
      continue;
    }
    int err = errno;
    if (err == ENOENT) {
      // The source check runs only when something is about to be made, and gets the whole path for
      // its message.
      if (auto refused = refuseSourceDir(run, at.get(), path)) return logged(refused);
      if (::mkdirat(at.get(), element.c_str(), fill) == 0) {
        // No link is followed here, so a link placed at the new name between mkdirat and openat
        // fails instead of being entered.
        next = UniqueFd(::openat(at.get(), element.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next) return sysError("mkdir", shown, errno);
        made.push_back({dupFd(next.get()), shown});
        at = std::move(next);
        fresh = true;
        continue;
      }
      err = errno;
    }
    struct stat st;
    // EEXIST or ENOTDIR over something that is not a directory, such as a plain file named like an
    // element, is reported as ENOTDIR.
    if (err == EEXIST || err == ENOTDIR) {
      if (::fstatat(at.get(), element.c_str(), &st, 0) == 0 && !S_ISDIR(st.st_mode)) err = ENOTDIR;
    }
    return sysError("mkdir", shown, err);
  }
  out = std::move(at);
  return {};
}

std::pair<std::string, std::string> splitLast(const std::string& path) {
  size_t end = path.size();
  while (end > 1 && path[end - 1] == '/') --end;
  size_t start = end;
  while (start > 0 && path[start - 1] != '/') --start;
  std::string name = path.substr(start, end - start);
  size_t headEnd = start;
  while (headEnd > 1 && path[headEnd - 1] == '/') --headEnd;
  if (name.empty() || name == "/") name.assign(1, '.');
  return {headEnd == 0 ? std::string(".") : path.substr(0, headEnd), name};
}

Error settleDir(int dir, const std::string& shown, mode_t fill, mode_t final) {
  if (final == fill) return {};
  struct stat st;
  if (::fstat(dir, &st) != 0) return sysError("chmod", shown, errno);
  // fchmod with final alone would clear a set-group-ID bit the new directory took from its parent,
  // so that bit is read back and kept.
  if (::fchmod(dir, final | (st.st_mode & S_ISGID)) != 0) return sysError("chmod", shown, errno);
  return {};
}

Error settleMade(std::vector<MadeDir>& made, mode_t fill, mode_t final) {
  Error first;
  // Reverse order settles the deepest made directory first; a failure doesn't stop the others, and
  // only the first is returned.
  for (auto it = made.rbegin(); it != made.rend(); ++it) {
    Error err = settleDir(it->fd.get(), it->shown, fill, final);
    if (err && !first) first = err;
  }
  return first;
}
