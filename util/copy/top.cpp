#include "util/copy/top.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <cerrno>

#include "util/base/log.h"
#include "util/copy/admit.h"

Error openTopDir(const CopyRun& run, const std::string& path, const DirModes& modes, TopDir& top) {
  UniqueFd at = openFd(path.starts_with('/') ? "/" : ".", O_PATH | O_DIRECTORY);
  if (!at) return logged(sysError("mkdir", path, errno));
  top.fresh = false;
  for (size_t start = 0; start < path.size();) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    const std::string element = path.substr(start, end - start);
    const std::string shown = path.substr(0, end);
    start = end + 1;
    if (element.empty() || element == ".") continue;
    // Links in the given path are the caller's to choose: followed, as the kernel would.
    UniqueFd next(::openat(at.get(), element.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!next && errno == EACCES)
      next = UniqueFd(::openat(at.get(), element.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (next) {
      at = std::move(next);
      top.fresh = false;
      continue;
    }
    int err = errno;
    if (err == ENOENT) {
      struct stat parent;
      if (::fstat(at.get(), &parent) != 0) return logged(sysError("open", path, errno));
      if (auto refused = refuseSourceDir(run, parent, path)) return logged(refused);
      if (::mkdirat(at.get(), element.c_str(), modes.filling) == 0) {
        next = UniqueFd(
            ::openat(at.get(), element.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next) return logged(sysError("mkdir", shown, errno));
        top.made.push_back({dupFd(next.get()), shown});
        at = std::move(next);
        top.fresh = true;
        continue;
      }
      err = errno;
    }
    struct stat st;
    if (err == EEXIST || err == ENOTDIR) {
      if (::fstatat(at.get(), element.c_str(), &st, 0) == 0 && !S_ISDIR(st.st_mode)) err = ENOTDIR;
    }
    return logged(sysError("mkdir", shown, err));
  }
  top.fd = std::move(at);
  return {};
}
