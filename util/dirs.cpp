#include "util/dirs.h"

#include <cerrno>
#include <sys/stat.h>

namespace {

constexpr mode_t kOwnerFill = S_IWUSR | S_IXUSR;

// The mode mkdir gives for mode under mask (set-group-ID comes from the parent, not from mode).
mode_t madeMode(mode_t mode, mode_t mask) { return mode & (S_ISVTX | 0777) & ~mask; }

}  // namespace

Error makeDirs(const std::string& path, mode_t mode, mode_t mask, std::vector<std::string>& made,
               bool parentExists) {
  struct stat st;
  if (!parentExists) {
    if (::stat(path.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) return {};
      return sysError("mkdir", path, ENOTDIR);
    }
    size_t end = path.size();
    while (end > 0 && path[end - 1] == '/') --end;
    size_t start = end;
    while (start > 0 && path[start - 1] != '/') --start;
    if (start > 1) {
      if (auto err = makeDirs(path.substr(0, start - 1), mode, mask, made)) return err;
    }
  }

  const mode_t fill = madeMode(mode, mask) | kOwnerFill;
  if (::mkdir(path.c_str(), (mode | kOwnerFill) & (S_ISVTX | 0777)) != 0) {
    int err = errno;
    // Already there: fine if it is a directory, links followed; anything else is in the way.
    if (::stat(path.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) return {};
      if (err == EEXIST) return sysError("mkdir", path, ENOTDIR);
    }
    return sysError("mkdir", path, err);
  }
  made.push_back(path);
  // A mask that takes the owner's write or search bit would leave the new directory unfillable.
  if ((mask & kOwnerFill) != 0 && ::chmod(path.c_str(), fill) != 0) return sysError("chmod", path, errno);
  return {};
}

Error settleDirs(const std::vector<std::string>& made, mode_t mode, mode_t mask) {
  const mode_t final = madeMode(mode, mask);
  if ((final & kOwnerFill) == kOwnerFill) return {};  // made with its final mode already
  Error first;
  for (auto it = made.rbegin(); it != made.rend(); ++it) {
    struct stat st;
    if (::stat(it->c_str(), &st) != 0) {
      if (!first) first = sysError("chmod", *it, errno);
      continue;
    }
    // Keep a set-group-ID bit that the directory took from its parent.
    if (::chmod(it->c_str(), final | (st.st_mode & S_ISGID)) != 0 && !first)
      first = sysError("chmod", *it, errno);
  }
  return first;
}
