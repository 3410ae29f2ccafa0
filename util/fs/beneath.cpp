#include "util/fs/beneath.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

// Set once openat2 is known to be missing (old kernels, user-mode emulators that don't know it).
bool g_noOpenat2 = false;

bool oneElement(const char* name) {
  return std::strchr(name, '/') == nullptr && std::strcmp(name, "..") != 0 && *name != '\0';
}

}  // namespace

UniqueFd openBeneath(int dir, const char* name, int flags, mode_t mode) {
  flags |= O_CLOEXEC;
  if (!g_noOpenat2) {
    // RESOLVE_NO_SYMLINKS refuses a link with ELOOP, also where O_DIRECTORY would say ENOTDIR.
    open_how how{};
    how.flags = static_cast<unsigned>(flags);
    how.mode = (flags & O_CREAT) ? mode : 0;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    for (;;) {
      long fd = ::syscall(SYS_openat2, dir, name, &how, sizeof how);
      if (fd >= 0) return UniqueFd(static_cast<int>(fd));
      if (errno != EINTR) break;
    }
    if (errno != ENOSYS) return {};
    g_noOpenat2 = true;
  }
  return openOneBeneath(dir, name, flags, mode);
}

UniqueFd openOneBeneath(int dir, const char* name, int flags, mode_t mode) {
  // With one element and O_NOFOLLOW, openat looks up nothing but name in dir and refuses a link
  // there, which is all that openat2's rules add for such a name.
  if (!oneElement(name)) {
    errno = EXDEV;
    return {};
  }
  flags |= O_CLOEXEC | O_NOFOLLOW;
  int fd;
  do fd = ::openat(dir, name, flags, mode);
  while (fd < 0 && errno == EINTR);
  if (fd < 0 && errno == ENOTDIR && (flags & O_DIRECTORY)) {
    // O_DIRECTORY wins over O_NOFOLLOW here; tell a link apart as openat2 does.
    struct stat st;
    errno = ::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode) ? ELOOP
                                                                                       : ENOTDIR;
  }
  return UniqueFd(fd);
}

UniqueFd openDirBeneath(int dir, const char* name) {
  UniqueFd fd = openBeneath(dir, name, O_RDONLY | O_DIRECTORY);
  if (!fd && errno == EACCES) fd = openBeneath(dir, name, O_PATH | O_DIRECTORY);
  return fd;
}

int noAtimeFor(const struct stat& st) {
  static const uid_t self = ::geteuid();
  return self == 0 || st.st_uid == self ? O_NOATIME : 0;
}

bool readLinkAt(int dir, const char* name, std::string& target) {
  target.resize(256);
  for (;;) {
    ssize_t n = ::readlinkat(dir, name, target.data(), target.size());
    if (n < 0) return false;
    if (static_cast<size_t>(n) < target.size()) {
      target.resize(static_cast<size_t>(n));
      return true;
    }
    target.resize(target.size() * 2);
  }
}

int chmodHandle(int fd, mode_t mode) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
  return ::chmod(path, mode) == 0 ? 0 : errno;
}
